// The page on the real backend: the test server with its own HOME, state.db
// and private tmux server; agents are plain shells so panes really start.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, startServer, until, shot, buildDir } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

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

// The built qm tool: inside the bundle, else where its own target lands.
const qmTool = [join(buildDir, 'quiltmark.app/Contents/Resources/qm'), join(buildDir, 'tools/qm/qm')].find((p) => existsSync(p));

async function withServer(fn) {
  const srv = await startServer([], qmTool ? { QM_ATTENTION_QM: qmTool } : {});
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, reducedMotion: 'reduce' });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  try {
    await page.goto(srv.url);
    await fn(srv, page);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await srv.stop();
  }
}

const registry = (srv) => srv.invoke('list_workspaces');

test('create, launch, grow, shrink and kill a workspace from the page', async () => {
  await withServer(async (srv, page) => {
    // The first start saves the default workspace.
    await until(async () => (await registry(srv)).length === 1, 15000, 'default workspace saved');
    assert.equal((await registry(srv))[0].name, 'claude-grid');

    await page.click('[data-tab=workspaces]');
    await page.getByRole('button', { name: /\+ grid/ }).click();
    const ed = page.locator('.editor');
    await ed.waitFor();
    const proj = join(srv.home, 'proj');
    mkdirSync(proj);
    await ed.locator('input[name=name]').fill('e2e grid');
    await ed.locator('input[name=cwd]').fill(proj);
    await ed.locator('input[name=preflight]').uncheck();
    await ed.locator('select[name=panes]').selectOption('2');
    await ed.getByRole('button', { name: 'bash' }).click();
    const saved = await until(async () => (await registry(srv)).find((w) => w.name === 'e2e grid'
      && w.panes.length === 2 && w.panes.every((p) => p.agentId === 'bash') && w.cwd === proj && w.preflight === false),
    15000, 'edited workspace saved');

    await ed.getByRole('button', { name: /^launch/ }).click();
    await until(() => panesOf(srv, saved.session).length === 2, 30000, 'two panes in tmux');
    await until(async () => (await page.locator('.ws-card', { hasText: 'e2e grid' }).locator('.dot').getAttribute('title')) === 'running',
      15000, 'card shows running');
    await page.keyboard.press('Escape');

    // Grow by one pane through the palette.
    await page.keyboard.press('Control+k');
    const input = page.locator('.qo-input');
    await input.press('Enter');
    await input.fill('e2e');
    await input.press('Enter');
    await page.locator('.qo-row', { hasText: 'bash' }).click();
    await page.locator('.status').getByText('e2e grid: added bash as pane 2').waitFor({ timeout: 30000 });
    assert.equal(panesOf(srv, saved.session).length, 3);
    assert.equal((await registry(srv)).find((w) => w.id === saved.id).panes.length, 3);

    // Shrink it again: the pane step lists the last pane first.
    await page.keyboard.press('Control+k');
    await input.press('ArrowDown');
    await input.press('Enter');
    await input.fill('e2e');
    await input.press('Enter');
    assert.deepEqual(await page.locator('.qo-title').allTextContents(), ['pane 2', 'pane 1', 'pane 0']);
    await input.press('Enter');
    await page.locator('.status').getByText('e2e grid: dropped pane 2 (bash)').waitFor({ timeout: 30000 });
    await until(() => panesOf(srv, saved.session).length === 2, 15000, 'pane dropped in tmux');
    await shot(page, 'e2e-workspaces');

    await page.locator('.ws-card', { hasText: 'e2e grid' }).getByRole('button', { name: 'kill' }).click();
    await page.locator('.status').getByText('killed e2e grid').waitFor();
    await until(() => panesOf(srv, saved.session).length === 0, 15000, 'window closed');

    for (const tab of ['agents', 'owed', 'settings']) {
      await page.click(`[data-tab=${tab}]`);
      await page.waitForTimeout(300);
      await shot(page, `e2e-${tab}`);
    }
  });
});

test('pending creates and launches inserted by another process are carried out', async () => {
  await withServer(async (srv, page) => {
    await until(async () => (await registry(srv)).length === 1, 15000, 'registry loaded');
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
    const big = sql(srv, "SELECT status || '|' || error FROM pending_creates WHERE id='pc-big'");
    assert.match(big, /^error\|.*not a whole number from 1 to 64/);
    assert.equal((await registry(srv)).some((w) => w.name === 'too big'), false);
    await until(() => sql(srv, "SELECT status FROM pending_launches WHERE id='pl-x'") === 'error', 20000, 'launch finished');
    assert.equal(sql(srv, "SELECT error FROM pending_launches WHERE id='pl-x'"), 'workspace no-such-id is not in the registry');

    // A launch request for the new workspace starts its panes.
    sql(srv, `UPDATE workspaces SET preflight = 0 WHERE id = '${made.id}';
      INSERT INTO pending_launches (id, workspace_id, requested_at) VALUES ('pl-ok', '${made.id}', ${now + 2});`);
    await until(() => sql(srv, "SELECT status FROM pending_launches WHERE id='pl-ok'") !== 'pending'
      && sql(srv, "SELECT status FROM pending_launches WHERE id='pl-ok'") !== 'claimed', 60000, 'launch request finished');
    await until(() => panesOf(srv, made.session).length === 2, 15000, 'panes of the queued workspace');
  });
});

test('a reply typed in the owed board reaches the pane', { skip: qmTool ? false : 'the qm tool has not been built' }, async () => {
  await withServer(async (srv, page) => {
    await until(async () => (await registry(srv)).length === 1, 15000, 'registry loaded');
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
