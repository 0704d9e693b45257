// Shared set-up of the browser suites: headless Chromium through
// playwright-core, either against the real test server (temp HOME, private
// tmux server) or with the page's calls answered by a table in the test.
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, existsSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname, extname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { hostScript } from '../host_words.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const uiRoot = resolve(here, '../..');
export const repoRoot = resolve(uiRoot, '../..');
export const buildDir = process.env.QM_BUILD
  ?? (process.env.BUILD ? resolve(repoRoot, process.env.BUILD) : join(repoRoot, 'build'));
export const testServer = join(buildDir, 'quiltmark-testserver');
export const shotsDir = process.env.QM_SHOTS ?? join(tmpdir(), 'quiltmark-ui-shots');

const FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export async function launchBrowser() {
  // playwright-core gives every launch a fresh temporary profile directory;
  // what Chromium keeps beside it (crash reports, settings) goes to a temp
  // HOME, removed with the browser, never the user's.
  const home = mkdtempSync(join(tmpdir(), 'qmbh-'));
  const env = { ...process.env, HOME: home, GSETTINGS_BACKEND: 'memory' };
  for (const v of ['XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_DATA_HOME', 'XDG_STATE_HOME']) delete env[v];
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: FLAGS, env });
  browser.on('disconnected', () => rmSync(home, { recursive: true, force: true }));
  return browser;
}

// One browser for every test of the calling file: answers a holder whose
// `current` is the browser once the file's tests run.
export function browserPerFile() {
  const holder = { current: null };
  before(async () => { holder.current = await launchBrowser(); });
  after(async () => { await holder.current?.close(); });
  return holder;
}

const FRAME_MS = 50;

const MIME = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

// A page whose assets come from dist/ and whose commands go to `handlers`
// (name -> function(args) answering a value or throwing the error text).
// Answers the page, and the log of calls {cmd, args}.
export async function fakePage(browser, handlers, { viewport = { width: 1280, height: 860 } } = {}) {
  const context = await browser.newContext({ viewport, reducedMotion: 'reduce' });
  const page = await context.newPage();
  const calls = [];
  let inflight = 0;
  await page.route('http://qm.test/**', async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    if (url.pathname === '/invoke' && req.method() === 'POST') {
      const { cmd, args } = JSON.parse(req.postData());
      calls.push({ cmd, args });
      inflight++;
      const h = handlers[cmd];
      let body;
      try {
        if (!h) throw `Command ${cmd} not found`;
        body = { ok: true, value: (await h(args)) ?? null };
      } catch (e) {
        body = { ok: false, error: e instanceof Error ? e.message : String(e) };
      }
      try {
        return await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
      } finally {
        inflight--;
      }
    }
    // The backend makes host.js; without one, the page gets the same words here.
    if (url.pathname === '/host.js') return route.fulfill({ status: 200, contentType: MIME['.js'], body: hostScript });
    const file = join(uiRoot, 'dist', url.pathname === '/' ? 'index.html' : url.pathname.slice(1));
    if (!existsSync(file)) return route.fulfill({ status: 404, body: '' });
    return route.fulfill({ status: 200, contentType: MIME[extname(file)] ?? 'application/octet-stream', body: readFileSync(file) });
  });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  // Lets every call the page has made come back and the page act on it.
  const settle = async () => {
    for (let quiet = 0; quiet < 3;) {
      await page.evaluate(() => 0).catch(() => {});
      await new Promise((r) => setTimeout(r, 15));
      quiet = inflight === 0 ? quiet + 1 : 0;
    }
  };
  // Moves the page's clock on in steps, letting calls settle in between.
  const advance = async (ms, step = 500) => {
    for (let t = 0; t < ms; t += step) {
      await page.clock.runFor(Math.min(step, ms - t));
      await settle();
    }
  };
  // Installs the page's clock stopped at `time`, before the page loads: it
  // then moves only when the test moves it. An installed clock left running
  // also follows real time, so a busy machine would fire timers the test
  // never moved to. Installed a minute early, as pausing moves a clock
  // forward only and real time passes between the two calls.
  const stopClock = async (time = Date.parse('2026-01-01T00:00:00Z')) => {
    await page.clock.install({ time: time - 60000 });
    await page.clock.pauseAt(time);
  };
  // Views run their effects after the next animation frame (the view
  // library's fallback timer is 35 ms); on a stopped clock the test lets one pass.
  const frame = () => advance(FRAME_MS, FRAME_MS);
  // Closes the page; a script error the page raised fails the test here.
  const close = async () => {
    await context.close();
    if (errors.length > 0) throw errors[0];
  };
  return { page, context, calls, errors, settle, advance, stopClock, frame, close, url: 'http://qm.test/#t=00' };
}

// Waits until the page has made `n` calls of cmd (a wait, not a timing check).
export async function callsOf(calls, cmd, n) {
  await until(() => calls.filter((c) => c.cmd === cmd).length >= n, 15000, `${n} × ${cmd}`);
  return calls.filter((c) => c.cmd === cmd);
}

export function named(calls, cmd) {
  return calls.filter((c) => c.cmd === cmd);
}

export async function shot(page, name) {
  mkdirSync(shotsDir, { recursive: true });
  const path = join(shotsDir, `${name}.png`);
  await page.screenshot({ path, fullPage: true });
  return path;
}

// The real backend: a test server with its own HOME, state.db and tmux server.
export async function startServer(extraArgs = [], extraEnv = {}) {
  const root = mkdtempSync(join(tmpdir(), 'qmui-'));
  const home = join(root, 'home');
  const tmuxDir = join(root, 't');
  mkdirSync(home);
  mkdirSync(tmuxDir);
  const env = { ...process.env, HOME: home, TMUX_TMPDIR: tmuxDir, ...extraEnv };
  delete env.TMUX;
  delete env.TMUX_PANE;
  // No terminal windows: terminal control answers its no-display text instead.
  delete env.DISPLAY;
  const child = spawn(testServer, extraArgs, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const url = await new Promise((res, rej) => {
    const rl = createInterface({ input: child.stdout });
    const timer = setTimeout(() => rej(new Error(`test server printed no URL: ${stderr}`)), 20000);
    rl.on('line', (line) => {
      const m = /^QM_UI_URL=(\S+)$/.exec(line);
      if (m) { clearTimeout(timer); res(m[1]); }
    });
    child.on('exit', (code) => { clearTimeout(timer); rej(new Error(`test server exited ${code}: ${stderr}`)); });
  });
  const token = /#t=([0-9a-f]+)/.exec(url)[1];
  const base = url.replace(/\/#.*$/, '');
  const tmux = (...args) => spawnSync('tmux', ['-L', 'quiltmark', ...args], { env, encoding: 'utf8' });
  return {
    url, base, token, env, home, root, tmux,
    invoke: async (cmd, args = {}) => {
      const r = await fetch(`${base}/invoke`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-QM-Token': token },
        body: JSON.stringify({ cmd, args }),
      });
      const a = await r.json();
      if (!a.ok) throw new Error(a.error);
      return a.value;
    },
    stop: async () => {
      child.kill('SIGTERM');
      await new Promise((r) => (child.exitCode !== null ? r() : child.on('exit', r)));
      tmux('kill-server');
      // Shells in the panes may still be writing their history as they exit.
      for (let i = 0; i < 50; i++) {
        try {
          rmSync(root, { recursive: true, force: true });
          break;
        } catch {
          await new Promise((r) => setTimeout(r, 100));
        }
      }
    },
  };
}

// Waits until fn() answers a truthy value, polling; fails after `ms`.
export async function until(fn, ms = 15000, what = 'condition') {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
