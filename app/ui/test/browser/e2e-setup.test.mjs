// The set-up wizard and the uninstall view on the real backend: the test
// server installs into its own temp HOME from the bundle's shipped sources,
// with a recording stand-in for the host's agent controller (launchctl, or
// systemctl on Linux); the companion apps are copied from the bundle.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  mkdtempSync, mkdirSync, writeFileSync, readFileSync, existsSync, rmSync, copyFileSync, chmodSync, lstatSync,
  readdirSync, readlinkSync,
} from 'node:fs';
import { spawnSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { browserPerFile, startServer, until, shot, buildDir, repoRoot } from './harness.mjs';

const browser = browserPerFile();
const resources = join(buildDir, 'quiltmark.app/Contents/Resources');

// Every entry under a folder with its kind, mode and bytes or link target,
// but for the app's own state database, which the running app keeps writing.
function snapshot(root) {
  const out = {};
  const walk = (rel) => {
    for (const name of readdirSync(join(root, rel))) {
      const path = rel ? `${rel}/${name}` : name;
      if (/(^|\/)state\.db(-wal|-shm|-journal)?$/.test(path)) continue;
      const st = lstatSync(join(root, path));
      const mode = (st.mode & 0o7777).toString(8);
      if (st.isSymbolicLink()) out[path] = `link ${readlinkSync(join(root, path))}`;
      else if (st.isDirectory()) { out[path] = `dir ${mode}`; walk(path); }
      else out[path] = `file ${mode} ${readFileSync(join(root, path)).toString('base64')}`;
    }
  };
  walk('');
  return out;
}

test('preview, a stale plan, install and uninstall through the settings tab', async (t) => {
  if (!existsSync(join(resources, 'scripts'))) { t.skip('the bundle has not been built'); return; }
  const side = mkdtempSync(join(tmpdir(), 'qmsetup-'));
  mkdirSync(join(side, 'state'));
  const mac = process.platform === 'darwin';
  const ctl = join(side, 'ctl-fake');
  copyFileSync(join(repoRoot, mac ? 'tests/fixtures/bin/fake-launchctl' : 'tests/fixtures/bin/fake-systemctl'), ctl);
  chmodSync(ctl, 0o755);
  // The settings tab lists sound devices through the installed notify app:
  // the sound client keeps its files here, not in the home under test.
  mkdirSync(join(side, 'run'), { mode: 0o700 });
  writeFileSync(join(side, 'client.conf'), 'autospawn = no\n');
  const srv = await startServer([], {
    QM_INSTALL_SOURCE: join(resources, 'scripts'),
    QM_INSTALL_SKILLS: join(resources, 'skills'),
    QM_INSTALL_QM: join(resources, 'qm'),
    [mac ? 'QM_INSTALL_LAUNCHCTL' : 'QM_INSTALL_SYSTEMCTL']: ctl,
    QM_FAKE_STATE: join(side, 'state'),
    QM_FAKE_LOG: join(side, 'ctl.log'),
    SHELL: '/bin/zsh',
    XDG_RUNTIME_DIR: join(side, 'run'),
    PULSE_CLIENTCONFIG: join(side, 'client.conf'),
    PULSE_COOKIE: join(side, 'cookie'),
  });
  const context = await browser.current.newContext({ viewport: { width: 1280, height: 900 }, reducedMotion: 'reduce' });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  const manifest = join(srv.home, 'Library/Application Support/quiltmark/install-manifest.json');
  const zprofile = join(srv.home, '.zprofile');
  try {
    writeFileSync(zprofile, 'export EDITOR=vi\n');
    // A fresh Mac: the wizard opens by itself on the requirements step.
    await page.goto(srv.url);
    const wizard = page.locator('.wizard');
    await wizard.locator('h2').getByText('Set up Quiltmark').waitFor();
    // The terminal the app opens passes on its own: no stand-in Applications folder.
    await wizard.locator('.checks li.ok', { hasText: 'a terminal (x-terminal-emulator or xterm)' }).waitFor();
    await shot(page, 'setup-requirements');
    await wizard.getByRole('button', { name: 'Continue' }).click();

    // The changes step; ticking an option asks for the plan with it.
    await wizard.locator('.group[data-group=yours]', { hasText: '~/.zprofile' }).waitFor();
    await wizard.locator('[data-option=tick] input').click();
    await wizard.locator('.group[data-group=services]').waitFor();
    await wizard.locator('[data-option=notify] input').click();
    await wizard.locator('.group[data-group=builds]', { hasText: 'QuiltmarkPill.app' }).waitFor();
    await shot(page, 'setup-changes');

    // The home changes under the plan on screen: "stale", nothing written.
    writeFileSync(zprofile, 'export EDITOR=vi\nexport PAGER=less\n');
    const original = snapshot(srv.home);
    await wizard.getByRole('button', { name: 'Install' }).click();
    await wizard.locator('.stale').getByText('Something on this computer changed since this plan was made.', { exact: false }).waitFor();
    assert.equal(existsSync(manifest), false);

    // The fresh plan installs.
    await wizard.getByRole('button', { name: 'Install' }).click();
    await wizard.getByText('Quiltmark is set up.', { exact: true }).waitFor();
    await shot(page, 'setup-done');
    assert.ok(existsSync(manifest));
    assert.match(readFileSync(join(side, 'ctl.log'), 'utf8'),
      mac ? /bootstrap gui\/\d+ .*attention-tick\.plist/ : /--user enable --now com\.quiltmark\.attention-tick\.timer/);
    // Both companion apps are in the application data folder; a hook's run
    // of the notify app makes its banner store there (no bus answers here).
    const appData = join(srv.home, 'Library/Application Support/quiltmark');
    for (const app of ['QuiltmarkNotify', 'QuiltmarkPill']) assert.ok(existsSync(join(appData, `${app}.app/Contents/MacOS/${app}`)), app);
    spawnSync(join(appData, 'QuiltmarkNotify.app/Contents/MacOS/QuiltmarkNotify'), ['--title', 't', '--body', 'b'],
      { env: { ...srv.env, DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(side, 'no-bus')}` } });
    if (process.platform === 'linux') assert.ok(existsSync(join(appData, 'notify-banners')));
    await wizard.getByRole('button', { name: 'Done' }).click();
    await until(async () => (await page.locator('[data-tab=agents]').getAttribute('aria-selected')) === 'true', 15000, 'agents tab');

    // The summary now reads the install, and uninstall takes it out again.
    await page.click('[data-tab=settings]');
    const summary = page.locator('.summary');
    await summary.getByText('Set up by Quiltmark 0.1.0.').waitFor();
    await summary.getByText('Options installed: notify, tick.').waitFor();
    writeFileSync(zprofile, `${readFileSync(zprofile, 'utf8')}alias g=git\n`);
    await summary.getByRole('button', { name: 'Uninstall…' }).click();
    await summary.locator('h3').getByText('Uninstall will').waitFor();
    await summary.locator('.undo-steps li', { hasText: 'Stop' }).first().waitFor();
    await shot(page, 'setup-uninstall');
    await summary.getByRole('button', { name: 'Uninstall', exact: true }).click();
    await summary.getByText('Uninstalled.').waitFor();
    await summary.getByText('Not set up on this computer yet.').waitFor();
    assert.equal(existsSync(manifest), false);
    assert.equal(readFileSync(zprofile, 'utf8'), 'export EDITOR=vi\nexport PAGER=less\nalias g=git\n');
    // Everything else in the home is as it was, the companion apps and the
    // banner store gone with the rest.
    assert.deepEqual(snapshot(srv.home), { ...original, '.zprofile': snapshot(srv.home)['.zprofile'] });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await srv.stop();
    rmSync(side, { recursive: true, force: true });
  }
});
