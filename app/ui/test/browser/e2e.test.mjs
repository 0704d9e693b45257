// The page on the real backend: the test server with its own HOME, state.db
// and private tmux server; agents are plain shells so panes really start.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { browserPerFile, startServer, until, shot, buildDir } from './harness.mjs';
import { hostScript } from '../host_words.mjs';

const browser = browserPerFile();

// The built qm tool: inside the bundle, else where its own target lands.
const qmTool = [join(buildDir, 'quiltmark.app/Contents/Resources/qm'), join(buildDir, 'tools/qm/qm')].find((p) => existsSync(p));

function dbPath(srv) {
  return join(srv.home, 'Library', 'Application Support', 'quiltmark', 'state.db');
}

function sql(srv, statement) {
  const r = spawnSync('sqlite3', ['-cmd', '.timeout 5000', dbPath(srv), statement], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`sqlite3: ${r.stderr}`);
  return r.stdout.trim();
}

// Pane ids of the workspace window named `session`, in the private tmux server.
function panesOf(srv, session) {
  const r = srv.tmux('list-panes', '-a', '-F', '#{window_name}\t#{pane_id}');
  if (r.status !== 0) return [];
  return r.stdout.split('\n').filter((l) => l.split('\t')[0] === session).map((l) => l.split('\t')[1]);
}

// Commands this build of the backend does not answer yet.
async function missing(srv, cmds) {
  const out = [];
  for (const cmd of cmds) {
    try {
      await srv.invoke(cmd, {});
    } catch (e) {
      if (e.message === `Command ${cmd} not found`) out.push(cmd);
    }
  }
  return out;
}

async function withServer(t, needs, fn) {
  const srv = await startServer([], qmTool ? { QM_ATTENTION_QM: qmTool } : {});
  const context = await browser.current.newContext({ viewport: { width: 1280, height: 860 }, reducedMotion: 'reduce' });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  try {
    const absent = await missing(srv, needs);
    if (absent.length > 0) {
      t.skip(`the backend does not answer ${absent.join(', ')} yet`);
      return;
    }
    await page.goto(srv.url);
    await until(async () => (await srv.invoke('list_workspaces')).length >= 1, 15000, 'registry loaded');
    await fn(srv, page);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await srv.stop();
  }
}

const registry = (srv) => srv.invoke('list_workspaces');

test('a workspace made on the page reaches the registry; the folder shell walks real folders', async (t) => {
  await withServer(t, [], async (srv, page) => {
    assert.deepEqual((await registry(srv)).map((w) => w.name), ['claude-grid'], 'the first start saves the default');
    mkdirSync(join(srv.home, 'proj', 'src'), { recursive: true });

    await page.click('[data-tab=workspaces]');
    await page.getByRole('button', { name: /\+ grid/ }).click();
    const ed = page.locator('.editor');
    await ed.waitFor();
    // The shell starts at home for a workspace without a folder, and says so.
    const prompt = ed.locator('.sh-prompt');
    await until(async () => (await prompt.textContent()) === `${srv.home} $`, 15000, 'shell at home');
    const input = ed.locator('.sh-input');
    await input.fill('cd pr');
    await input.press('Tab');
    await until(async () => (await input.inputValue()) === 'cd proj/', 15000, 'completion');
    await input.press('Enter');
    await until(async () => (await prompt.textContent()) === `${join(srv.home, 'proj')} $`, 15000, 'cd');
    await input.fill('mkdir notes');
    await input.press('Enter');
    await ed.locator('.sh-out').getByText(`created ${join(srv.home, 'proj', 'notes')}`).waitFor();
    assert.ok(existsSync(join(srv.home, 'proj', 'notes')));

    await ed.locator('input[name=name]').fill('e2e grid');
    await ed.locator('input[name=preflight]').uncheck();
    await ed.locator('select[name=panes]').selectOption('2');
    await ed.getByRole('button', { name: 'bash' }).click();
    const proj = join(srv.home, 'proj');
    await until(async () => (await registry(srv)).find((w) => w.name === 'e2e grid'
      && w.panes.length === 2 && w.panes.every((p) => p.agentId === 'bash') && w.cwd === proj && w.preflight === false),
    15000, 'edited workspace saved');
    await shot(page, 'e2e-editor');

    // A rename made elsewhere shows up through the merge once the editor is closed.
    await page.keyboard.press('Escape');
    const saved = (await registry(srv)).find((w) => w.name === 'e2e grid');
    await srv.invoke('save_workspace', { workspace: { ...saved, name: 'renamed elsewhere' } });
    await page.locator('.ws-name', { hasText: 'renamed elsewhere' }).waitFor({ timeout: 15000 });

    // Delete from the card.
    await page.locator('.ws-card', { hasText: 'renamed elsewhere' }).locator('.x').click();
    await until(async () => !(await registry(srv)).some((w) => w.id === saved.id), 15000, 'deleted');
  });
});

test('the page names the host\'s keys and programs, and Ctrl+N and Ctrl+K work', async (t) => {
  await withServer(t, [], async (srv, page) => {
    // The words come from the backend, the same the page-only suites are given.
    assert.equal(await (await fetch(`${srv.base}/host.js`)).text(), hostScript);

    await page.click('[data-tab=workspaces]');
    const grid = page.getByRole('button', { name: /\+ grid/ });
    const open = page.getByRole('button', { name: /open…/ });
    assert.deepEqual([await grid.locator('.kbd').textContent(), await grid.getAttribute('title')],
      ['Ctrl+N', 'new grid (Ctrl+N)']);
    assert.deepEqual([await open.locator('.kbd').textContent(), await open.getAttribute('title')],
      ['Ctrl+K', 'quick open — search and launch a workspace (Ctrl+K)']);

    // Ctrl+N from another tab opens a new workspace in the editor and saves it.
    await page.click('[data-tab=agents]');
    await page.keyboard.press('Control+n');
    const ed = page.locator('.editor');
    await ed.waitFor();
    assert.equal(await page.locator('[data-tab=workspaces]').getAttribute('aria-selected'), 'true');
    await ed.locator('.hint', { hasText: 'launches in the terminal and jumps you into the pane' }).waitFor();
    await until(async () => (await registry(srv)).some((w) => w.name === 'workspace 2'), 15000, 'new workspace saved');

    // Ctrl+K opens the palette over it, and closes it again.
    await page.keyboard.press('Control+k');
    const box = page.locator('.qo-box');
    await box.locator('.qo-title', { hasText: 'workspace 2' }).waitFor();
    await page.keyboard.press('Control+k');
    await until(async () => (await box.count()) === 0, 15000, 'palette closed');
  });
});

test('pending creates and launches inserted by another process are finished', async (t) => {
  await withServer(t, [], async (srv, page) => {
    const now = Math.floor(Date.now() / 1000);
    sql(srv, `INSERT INTO pending_creates (id, name, cwd, rows, cols, agent_id, launch, requested_at)
      VALUES ('pc-ok', 'queued grid', NULL, 1, 2, 'bash', 0, ${now}),
             ('pc-big', 'too big', NULL, 9, 9, 'bash', 1, ${now + 1});
      INSERT INTO pending_launches (id, workspace_id, requested_at) VALUES ('pl-x', 'no-such-id', ${now});`);
    await until(() => sql(srv, "SELECT count(*) FROM pending_creates WHERE status IN ('done','error')") === '2',
      20000, 'creates finished');
    const [status, error, wsId] = sql(srv, "SELECT status, ifnull(error,''), ifnull(workspace_id,'') FROM pending_creates WHERE id='pc-ok'").split('|');
    assert.deepEqual([status, error], ['done', '']);
    const made = (await registry(srv)).find((w) => w.name === 'queued grid');
    assert.ok(made, 'the created workspace reached the registry');
    assert.equal(made.id, wsId);
    assert.deepEqual([made.rows, made.cols, made.panes.map((p) => p.agentId)], [1, 2, ['bash', 'bash']]);
    assert.match(sql(srv, "SELECT status || '|' || error FROM pending_creates WHERE id='pc-big'"), /^error\|.*not a whole number from 1 to 64/);
    assert.equal((await registry(srv)).some((w) => w.name === 'too big'), false);
    await until(() => sql(srv, "SELECT status FROM pending_launches WHERE id='pl-x'") === 'error', 20000, 'launch finished');
    assert.equal(sql(srv, "SELECT error FROM pending_launches WHERE id='pl-x'"), 'workspace no-such-id is not in the registry');
    await page.click('[data-tab=workspaces]');
    await page.locator('.ws-name', { hasText: 'queued grid' }).waitFor();
  });
});

test('launch, grow, shrink and kill a workspace from the page', async (t) => {
  await withServer(t, ['launch_workspace', 'add_pane', 'drop_pane', 'kill_workspace', 'list_windows'], async (srv, page) => {
    const ws = {
      id: 'e2egrid1', name: 'e2e grid', session: 'qm-e2e-grid', rows: 1, cols: 2, layout: 'tiled',
      cwd: srv.home, preflight: false, panes: [{ agentId: 'bash' }, { agentId: 'bash' }],
    };
    await srv.invoke('save_workspace', { workspace: ws });
    await page.click('[data-tab=workspaces]');
    const card = page.locator('.ws-card', { hasText: 'e2e grid' });
    await card.getByRole('button', { name: 'launch' }).click();
    await until(() => panesOf(srv, ws.session).length === 2, 30000, 'two panes in tmux');
    await until(async () => (await card.locator('.dot').getAttribute('title')) === 'running', 15000, 'card shows running');

    // Grow by one pane through the palette.
    await page.keyboard.press('Control+k');
    const input = page.locator('.qo-input');
    await input.press('Enter');
    await input.fill('e2e');
    await input.press('Enter');
    await page.locator('.qo-row', { hasText: 'bash' }).click();
    await page.locator('.status').getByText('e2e grid: added bash as pane 2').waitFor({ timeout: 30000 });
    assert.equal(panesOf(srv, ws.session).length, 3);
    assert.equal((await registry(srv)).find((w) => w.id === ws.id).panes.length, 3);

    // Shrink it again: the pane step lists the last pane first.
    await page.keyboard.press('Control+k');
    await input.press('ArrowDown');
    await input.press('Enter');
    await input.fill('e2e');
    await input.press('Enter');
    assert.deepEqual(await page.locator('.qo-title').allTextContents(), ['pane 2', 'pane 1', 'pane 0']);
    await input.press('Enter');
    await page.locator('.status').getByText('e2e grid: dropped pane 2 (bash)').waitFor({ timeout: 30000 });
    await until(() => panesOf(srv, ws.session).length === 2, 15000, 'pane dropped in tmux');
    await shot(page, 'e2e-workspaces');

    // A launch request from another process is finished.
    const now = Math.floor(Date.now() / 1000);
    sql(srv, `INSERT INTO pending_launches (id, workspace_id, requested_at) VALUES ('pl-ok', '${ws.id}', ${now});`);
    await until(() => ['done', 'error'].includes(sql(srv, "SELECT status FROM pending_launches WHERE id='pl-ok'")), 60000, 'launch request finished');
    // It ends as the same launch asked for directly ends, its error text unchanged.
    const direct = await srv.invoke('launch_workspace', { workspaceId: ws.id, focus: true }).then(() => 'done:', (e) => `error:${e.message}`);
    assert.equal(sql(srv, "SELECT status || ':' || ifnull(error,'') FROM pending_launches WHERE id='pl-ok'"), direct);

    // The agents tab draws the running window as a map of its two panes.
    await page.click('[data-tab=agents]');
    const map = page.locator('.map', { hasText: 'e2e grid' });
    await map.waitFor({ timeout: 15000 });
    assert.equal(await map.locator('.map-pane').count(), 2);
    await shot(page, 'e2e-agents');
    await page.click('[data-tab=settings]');
    await shot(page, 'e2e-settings');

    await page.click('[data-tab=workspaces]');
    await card.getByRole('button', { name: 'kill' }).click();
    await page.locator('.status').getByText('killed e2e grid').waitFor();
    await until(() => panesOf(srv, ws.session).length === 0, 15000, 'window closed');
  });
});

test('a reply typed in the owed board reaches the pane', async (t) => {
  if (!qmTool) { t.skip('the qm tool has not been built'); return; }
  await withServer(t, ['launch_workspace', 'attention_owed', 'attention_reply'], async (srv, page) => {
    const ws = {
      id: 'owedtest', name: 'owed grid', session: 'qm-owed-grid', rows: 1, cols: 1, layout: 'tiled',
      cwd: srv.home, preflight: false, panes: [{ agentId: 'bash' }],
    };
    await srv.invoke('save_workspace', { workspace: ws });
    await srv.invoke('launch_workspace', { workspaceId: ws.id, focus: false }).catch(() => {});
    const [pane] = await until(() => { const p = panesOf(srv, ws.session); return p.length === 1 && p; }, 30000, 'pane up');

    // The agent's stop hook, as the qm tool records it.
    const hook = spawnSync(qmTool, ['attention', 'hook', 'stop', '--pane', pane], {
      env: srv.env, input: JSON.stringify({ last_assistant_message: 'Shall I run the migration now?' }), encoding: 'utf8',
    });
    assert.equal(hook.status, 0, hook.stderr);

    await page.click('[data-tab=owed]');
    const card = page.locator(`.owed-card[data-pane="${pane}"]`);
    await card.waitFor({ timeout: 15000 });
    assert.equal(await card.locator('.message').textContent(), 'Shall I run the migration now?');
    await shot(page, 'e2e-owed');
    await card.locator('textarea').fill('echo reply-from-the-board');
    await card.locator('textarea').press('Control+Enter');
    await until(() => {
      const r = srv.tmux('capture-pane', '-p', '-t', pane);
      return r.status === 0 && r.stdout.includes('reply-from-the-board');
    }, 15000, 'reply in the pane');
  });
});
