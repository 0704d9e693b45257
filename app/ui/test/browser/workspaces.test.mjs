// Workspace cards, the editor and its folder shell, the palette and the
// window-wide shortcuts, with the page's commands answered in memory.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserPerFile, named, callsOf, shot, until } from './harness.mjs';
import { fakeApp, fakeBackend } from './fixtures.mjs';

const browser = browserPerFile();

async function open(overrides, setup) {
  const p = await fakeApp(browser.current, overrides, setup);
  await p.page.goto(p.url);
  await p.page.click('[data-tab=workspaces]');
  await p.page.locator('.ws-card').first().waitFor();
  return p;
}

const shellLines = (page) => page.locator('.shell-out > div').allTextContents();

test('cards show shape, agents and running state', async () => {
  const { page, close } = await open();
  const cards = page.locator('.ws-card');
  assert.equal(await cards.nth(0).locator('.grid-badge').textContent(), '2 × 2');
  assert.equal(await cards.nth(1).locator('.grid-badge').count(), 0, 'a 2-pane columns workspace has no badge');
  assert.deepEqual(await cards.nth(0).locator('.ws-meta > span').last().textContent(), '4 panes');
  assert.deepEqual(await cards.nth(0).locator('.chip').allTextContents(), ['Claude Code ×2', 'Codex (yolo) ×1', 'Gemini ×1']);
  assert.equal(await cards.nth(0).locator('.dot').getAttribute('title'), 'running');
  assert.equal(await cards.nth(1).locator('.dot').getAttribute('title'), 'stopped');
  assert.deepEqual(await cards.nth(0).locator('.ws-buttons button').allTextContents(), ['reattach', 'kill', 'edit', 'clone']);
  assert.deepEqual(await cards.nth(1).locator('.ws-buttons button').allTextContents(), ['launch', 'edit', 'clone']);
  await close();
});

test('launch, clone, delete and new grid reach the registry', async () => {
  const { page, calls, state, close } = await open();
  const cards = page.locator('.ws-card');
  await cards.nth(1).getByText('launch').click();
  await page.locator('.status').getByText('launched web front in the terminal').waitFor();
  // In a narrow window the header keeps every button on one line; the status gives way.
  await page.setViewportSize({ width: 760, height: 860 });
  const heights = await page.locator('header .btn').evaluateAll((bs) => bs.map((b) => b.getBoundingClientRect().height));
  assert.ok(heights.every((h) => h < 30), `header buttons are one line high: ${heights}`);
  assert.equal(await page.locator('.status').getAttribute('title'), 'launched web front in the terminal', 'a cut status reads in full on hover');
  await page.setViewportSize({ width: 1280, height: 860 });
  assert.deepEqual((await callsOf(calls, 'launch_workspace', 1))[0].args, { workspaceId: 'e5f6g7h8', focus: false });
  assert.equal(named(calls, 'run_project_preflight').length, 0, 'preflight is off for this one');
  await callsOf(calls, 'focus_terminal', 1);

  await cards.nth(0).getByText('clone').click();
  await page.locator('.editor .ed-title').getByText('edit: api (copy)').waitFor();
  assert.deepEqual(await page.locator('.ws-name').allTextContents(), ['api', 'api (copy)', 'web front']);
  await until(() => state.workspaces.some((w) => w.name === 'api (copy)'), 5000, 'clone saved');
  assert.ok((await page.locator('.ws-card').nth(1).getAttribute('class')).includes('editing'));

  await page.locator('.ws-card').nth(1).locator('.x').click();
  await until(() => !state.workspaces.some((w) => w.name === 'api (copy)'), 5000, 'clone deleted');
  assert.equal(await page.locator('.editor').count(), 0, 'the editor closed with it');

  // Ctrl+N: a new workspace, opened in the editor with its name selected.
  await page.click('[data-tab=agents]');
  await page.keyboard.press('Control+n');
  await page.locator('.editor').waitFor();
  assert.equal(await page.locator('[data-tab=workspaces]').getAttribute('aria-selected'), 'true');
  const name = page.locator('.editor input[name=name]');
  assert.equal(await name.inputValue(), 'workspace 3');
  assert.equal(await page.evaluate(() => document.activeElement.name), 'name');
  await page.keyboard.type('my service');
  await until(() => state.workspaces.some((w) => w.name === 'my service'), 5000, 'rename saved');
  const saved = state.workspaces.find((w) => w.name === 'my service');
  assert.equal(saved.kind, undefined);
  assert.deepEqual([saved.rows, saved.cols, saved.panes.length], [1, 1, 1]);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.editor').count(), 0);
  await close();
});

test('editor: fields, pane count, agents and Enter to launch', async () => {
  const { page, calls, state, close } = await open({}, (s) => {
    s.workspaces[1].panes = Array.from({ length: 20 }, () => ({ agentId: 'bash' }));
    s.workspaces[1].rows = 4;
    s.workspaces[1].cols = 5;
  });
  await page.locator('.ws-card').nth(1).getByText('edit').click();
  const ed = page.locator('.editor');
  await ed.waitFor();
  const choices = await ed.locator('select[name=panes] option').allTextContents();
  assert.deepEqual(choices, [...Array.from({ length: 16 }, (_, i) => String(i + 1)), '20']);

  // No working directory: opening the editor fills in the home folder.
  await until(() => state.workspaces[1].cwd === '/home/me', 5000, 'home folder saved as cwd');
  assert.equal(await ed.locator('input[name=cwd]').inputValue(), '/home/me');

  await ed.locator('select[name=panes]').selectOption('6');
  await until(() => state.workspaces[1].panes.length === 6, 5000, 'resize saved');
  assert.deepEqual([state.workspaces[1].rows, state.workspaces[1].cols], [2, 3]);
  assert.equal(await ed.locator('.pane-row').count(), 1, 'columns layout: one row of six');
  assert.equal(await ed.locator('.pane-row select').count(), 6);
  await ed.getByRole('button', { name: 'Gemini' }).click();
  await until(() => state.workspaces[1].panes.every((p) => p.agentId === 'gemini'), 5000, 'set all');
  await ed.locator('select[name=pane-2]').selectOption('zsh');
  await until(() => state.workspaces[1].panes[2].agentId === 'zsh', 5000, 'one pane');

  // The preflight box: ticking it forgets a declined publish offer.
  await page.evaluate(() => localStorage.setItem('qm.preflight.remoteDismissed', JSON.stringify({ e5f6g7h8: true, other: true })));
  await ed.locator('input[name=preflight]').check();
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('qm.preflight.remoteDismissed'))), { other: true });

  // Enter in a field launches with focus; in a button it does not.
  await ed.locator('input[name=name]').press('Enter');
  const launch = await callsOf(calls, 'launch_workspace', 1);
  assert.deepEqual(launch[0].args, { workspaceId: 'e5f6g7h8', focus: true });
  assert.deepEqual((await callsOf(calls, 'run_project_preflight', 1))[0].args,
    { req: { cwd: '/home/me', name: 'web front', spec_folder: null } });
  await shot(page, 'workspaces');
  await ed.getByRole('button', { name: 'Browse…' }).press('Enter');
  await page.waitForTimeout(100);
  assert.equal(named(calls, 'launch_workspace').length, 1);
  await close();
});

test('editing the panes of a running workspace says its window keeps them until relaunched', async () => {
  const { page, url, state, close, stopClock, frame } = await fakeApp(browser.current);
  await stopClock();
  await page.goto(url);
  await frame();
  await page.click('[data-tab=workspaces]');
  await page.locator('.ws-card').first().waitFor();
  const status = page.locator('.status');
  const cleared = async () => {
    await page.clock.runFor(2600);
    await page.waitForFunction(() => document.querySelector('.status').textContent === '');
  };
  const notice = 'api: saved — the running window keeps its panes until you kill and launch it again';
  await page.locator('.ws-card').nth(0).getByText('edit').click();
  const ed = page.locator('.editor');
  await ed.waitFor();
  await ed.locator('input[name=name]').fill('api');
  assert.equal(await status.textContent(), '', 'a rename says nothing');
  for (const act of [
    () => ed.locator('select[name=panes]').selectOption('5'),
    () => ed.locator('select[name=pane-4]').selectOption('codex'),
    () => ed.getByRole('button', { name: 'bash' }).click(),
  ]) {
    await act();
    await status.getByText(notice).waitFor();
    await cleared();
  }
  await until(() => state.workspaces[0].panes.length === 5 && state.workspaces[0].panes.every((p) => p.agentId === 'bash'),
    5000, 'the record is saved all the same');
  await ed.getByRole('button', { name: 'close' }).click();

  // A stopped workspace has no window to keep: nothing to say.
  await page.locator('.ws-card').nth(1).getByText('edit').click();
  await ed.waitFor();
  await ed.locator('select[name=panes]').selectOption('3');
  await until(() => state.workspaces[1].panes.length === 3, 5000, 'resize saved');
  assert.equal(await status.textContent(), '');
  await close();
});

test('editor: Browse picks a folder through the shell', async () => {
  const { page, state, close } = await open({ 'shell:pick_folder': () => '/home/me/src/web' });
  await page.locator('.ws-card').nth(0).getByText('edit').click();
  await page.getByRole('button', { name: 'Browse…' }).click();
  await until(() => state.workspaces[0].cwd === '/home/me/src/web', 5000, 'picked folder saved');
  await close();
});

test('folder shell: commands, listing, errors, history and completion', async () => {
  const { page, state, close } = await open();
  await page.locator('.ws-card').nth(0).getByText('edit').click();
  const shell = page.locator('.shell');
  await shell.locator('.sh-list').first().waitFor();
  assert.equal(await shell.locator('.sh-prompt').textContent(), '/home/me/src/api $');
  assert.deepEqual(await shell.locator('.sh-list span').allTextContents(), ['src/', 'tests/', 'README.md', 'Makefile']);
  const input = shell.locator('.sh-input');
  assert.equal(await input.getAttribute('placeholder'), 'cd, ls, pwd, mkdir — Tab to complete, ↑ history');

  // A shell command typed into the directory field moves to the shell.
  const cwd = page.locator('.editor input[name=cwd]');
  await cwd.fill('cd ~/src');
  assert.equal(await cwd.inputValue(), '');
  await until(async () => (await input.inputValue()) === 'cd ~/src', 5000, 'the shell takes the command');
  assert.equal(await page.evaluate(() => document.activeElement.className), 'sh-input');
  const before = (await shellLines(page)).length;
  assert.equal(before, 1, 'nothing listed before Enter');
  await input.press('Enter');
  await shell.locator('.sh-prompt').getByText('/home/me/src $').waitFor();
  await until(() => state.workspaces[0].cwd === '/home/me/src', 5000, 'cd reported as picked');

  const run = async (text) => {
    const n = (await shellLines(page)).length;
    await input.fill(text);
    await input.press('Enter');
    await until(async () => (await shellLines(page)).length > n + (text.trim() === '' ? 0 : 1) - 1, 5000, text);
    await page.waitForTimeout(30);
    return (await shellLines(page)).slice(n);
  };
  assert.deepEqual(await run('pwd'), ['/home/me/src $ pwd', '/home/me/src']);
  assert.deepEqual(await run('mkdir'), ['/home/me/src $ mkdir', 'mkdir: missing operand']);
  assert.deepEqual(await run('frob x'), ['/home/me/src $ frob x', 'unknown command: frob  (try: cd, ls, pwd, mkdir)']);
  assert.deepEqual(await run('cd nowhere'), ['/home/me/src $ cd nowhere', 'nowhere: No such file or directory']);
  assert.equal(await shell.locator('.sh-prompt').textContent(), '/home/me/src $', 'a failed cd keeps the directory');
  assert.deepEqual(await run('mkdir new'), ['/home/me/src $ mkdir new', 'created /home/me/src/new', 'api/web/new/']);
  assert.deepEqual(await run('cd web'), ['/home/me/src $ cd web', '(empty)']);
  assert.deepEqual(await run('cd'), ['/home/me/src/web $ cd', 'Documents/Downloads/src/notes.txt']);
  assert.equal(await shell.locator('.sh-prompt').textContent(), '/home/me $', 'cd alone goes home');

  // Tab completion.
  await input.fill('cd Do');
  await input.press('Tab');
  await page.waitForTimeout(50);
  assert.equal(await input.inputValue(), 'cd Do', 'common start is what was typed');
  assert.equal((await shellLines(page)).at(-1), 'Documents/Downloads/');
  await input.fill('cd Doc');
  await input.press('Tab');
  await until(async () => (await input.inputValue()) === 'cd Documents/', 5000, 'completed');
  await input.fill('ls .');
  await input.press('Tab');
  await until(async () => (await shellLines(page)).at(-1) === '.config/.bashrc', 5000, 'hidden names offered');

  // History: last first; down past the end empties.
  await input.fill('');
  await input.press('ArrowUp');
  assert.equal(await input.inputValue(), 'cd');
  await input.press('ArrowUp');
  assert.equal(await input.inputValue(), 'cd web');
  await input.press('ArrowDown');
  assert.equal(await input.inputValue(), 'cd');
  await input.press('ArrowDown');
  assert.equal(await input.inputValue(), '');
  await close();
});

test('a command typed into the directory field while the shell is hidden shows it as it was', async () => {
  const { page, calls, state, close } = await open();
  await page.locator('.ws-card').nth(1).getByText('edit').click();
  const shell = page.locator('.shell');
  await shell.locator('.sh-list').first().waitFor();
  await until(() => state.workspaces[1].cwd === '/home/me', 5000, 'home folder saved as cwd');
  await page.getByRole('button', { name: 'hide' }).click();
  assert.equal(await shell.isVisible(), false);
  const listed = named(calls, 'list_dir').length;

  const cwd = page.locator('.editor input[name=cwd]');
  await cwd.fill('cd ~/src');
  const input = shell.locator('.sh-input');
  await until(async () => (await input.inputValue()) === 'cd ~/src', 5000, 'the shell takes the command');
  assert.equal(await shell.isVisible(), true);
  await page.waitForTimeout(100);
  assert.equal(await cwd.inputValue(), '', 'the field stays empty');
  assert.equal(named(calls, 'list_dir').length, listed, 'nothing listed until Enter');
  assert.equal((await shellLines(page)).length, 1, 'the earlier output is still there');
  await input.press('Enter');
  await until(() => state.workspaces[1].cwd === '/home/me/src', 5000, 'cd reported as picked');
  await close();
});

test('a folder that cannot be listed shows home without changing the saved folder', async () => {
  const { page, calls, state, close } = await open({}, (s) => { s.workspaces[0].cwd = '/gone/away'; });
  await page.locator('.ws-card').nth(0).getByText('edit').click();
  const shell = page.locator('.shell');
  await shell.locator('.sh-list').waitFor();
  assert.deepEqual(await shellLines(page), ['/gone/away: No such file or directory', 'Documents/Downloads/src/notes.txt']);
  assert.equal(await shell.locator('.sh-prompt').textContent(), '/home/me $');
  await page.waitForTimeout(300);
  assert.equal(state.workspaces[0].cwd, '/gone/away');
  assert.equal(named(calls, 'save_workspace').length, 0);
  await close();
});

test('a shell left without a directory completes from the home folder, like its commands', async () => {
  const plain = fakeBackend().handlers.list_dir;
  let refusals = 2; // the start folder and the home folder
  const { page, calls, close } = await open({
    list_dir: (args) => { if (refusals > 0) { refusals--; throw `${args.input}: Permission denied`; } return plain(args); },
  });
  await page.locator('.ws-card').nth(0).getByText('edit').click();
  const shell = page.locator('.shell');
  await shell.locator('.sh-err').getByText('~: Permission denied').waitFor();
  const input = shell.locator('.sh-input');
  await input.fill('cd Doc');
  await input.press('Tab');
  await until(async () => (await input.inputValue()) === 'cd Documents/', 5000, 'completed from home');
  assert.deepEqual(named(calls, 'list_dir').at(-1).args, { input: '.', base: null });
  await close();
});

test('quick-open palette: ranking, keys and pane steps', async () => {
  const { page, calls, state, close } = await open();
  await page.keyboard.press('Control+k');
  const box = page.locator('.qo-box');
  const input = box.locator('.qo-input');
  await input.waitFor();
  assert.equal(await input.getAttribute('placeholder'), 'type to filter — a workspace, or “add a pane”');
  const titles = () => box.locator('.qo-title').allTextContents();
  assert.deepEqual(await titles(), ['add a pane', 'drop a pane', 'api', 'web front']);
  assert.equal(await box.locator('.qo-row.active .qo-action').textContent(), 'pick…');
  assert.deepEqual(await box.locator('.qo-foot').textContent(), '⏎ launch or pick⇧⏎ edit↑↓ moveesc close');

  await input.fill('a');
  await shot(page, 'palette');
  await input.fill('api');
  assert.deepEqual(await titles(), ['api']);
  assert.equal(await box.locator('.qo-row.active .hit').textContent(), 'api');
  assert.equal(await box.locator('.qo-row.active .qo-action').textContent(), 'reattach');
  await input.fill('zzz');
  assert.equal(await box.locator('.qo-none').textContent(), 'nothing matches “zzz”');
  await input.fill('   ');
  assert.deepEqual(await titles(), ['add a pane', 'drop a pane', 'api', 'web front']);
  await input.fill('front-e5');
  assert.deepEqual(await titles(), ['web front'], 'matched by its session');
  assert.equal(await box.locator('.hit').count(), 0);

  // Ctrl+P moves up (wrapping) and keeps the palette; ⌘K closes it.
  await input.fill('');
  await input.press('Control+p');
  assert.equal(await box.locator('.qo-row.active .qo-title').textContent(), 'web front');
  await input.press('ArrowDown');
  assert.equal(await box.locator('.qo-row.active .qo-title').textContent(), 'add a pane');
  await input.press('Control+n');
  assert.equal(await box.locator('.qo-row.active .qo-title').textContent(), 'drop a pane');
  await input.press('Meta+k');
  assert.equal(await page.locator('.qo-box').count(), 0);

  // Drop a pane: the pane step lists the last pane first.
  await page.getByRole('button', { name: /open…/ }).click();
  await input.press('ArrowDown');
  await input.press('Enter');
  assert.equal(await input.getAttribute('placeholder'), 'which workspace to shrink?');
  assert.deepEqual(await box.locator('.qo-foot').textContent(), '⏎ choose↑↓ moveesc back');
  await input.fill('web');
  await input.press('Enter');
  assert.equal(await input.getAttribute('placeholder'), 'which pane of web front? this kills what is running in it');
  assert.deepEqual(await titles(), ['pane 1', 'pane 0']);
  assert.deepEqual(await box.locator('.qo-sub').allTextContents(), ['bash', 'Claude (skip perms)']);
  await input.press('Escape');
  assert.equal(await input.getAttribute('placeholder'), 'type to filter — a workspace, or “add a pane”');
  await input.press('ArrowDown');
  await input.press('Enter');
  await input.fill('web');
  await input.press('Enter');
  await input.press('Enter');
  await page.locator('.status').getByText('web front: dropped pane 1 (bash)').waitFor();
  assert.deepEqual(named(calls, 'drop_pane')[0].args, { workspaceId: 'e5f6g7h8', index: 1 });
  await until(async () => (await page.locator('.ws-card').nth(1).locator('.ws-meta').textContent()) === '1 pane', 5000, 'merged');

  // Add a pane to a stopped workspace: it appears on the next launch.
  await page.keyboard.press('Control+k');
  await input.press('Enter');
  await input.fill('web');
  await input.press('Enter');
  assert.equal(await input.getAttribute('placeholder'), 'what should the new pane in web front run?');
  assert.deepEqual(await box.locator('.qo-sub').allTextContents(), ['claude', 'claude', 'codex', 'gemini', 'bash', 'zsh']);
  await box.locator('.qo-row').nth(2).hover();
  await box.locator('.qo-row').nth(2).click();
  await page.locator('.status').getByText('web front: pane 1 added — it appears on next launch').waitFor();
  assert.deepEqual(named(calls, 'add_pane')[0].args, { workspaceId: 'e5f6g7h8', agentId: 'codex' });

  // Shift+Enter opens a workspace in the editor; Enter launches it with focus.
  await page.keyboard.press('Control+k');
  await input.fill('api');
  await input.press('Shift+Enter');
  await page.locator('.editor .ed-title').getByText('edit: api').waitFor();
  await page.keyboard.press('Control+k');
  await input.fill('api');
  await input.press('Enter');
  await until(() => named(calls, 'launch_workspace').length === 1, 5000, 'launch');
  assert.deepEqual(named(calls, 'launch_workspace')[0].args, { workspaceId: 'a1b2c3d4', focus: true });
  assert.equal(await page.locator('.qo-box').count(), 0);

  // A press outside closes it.
  await page.keyboard.press('Control+k');
  await until(() => page.evaluate(() => document.activeElement?.className === 'qo-input'), 5000, 'palette ready');
  await page.mouse.click(5, 800);
  assert.equal(await page.locator('.qo-box').count(), 0);
  assert.ok(state.workspaces.length === 2);
  await close();
});

// Which pixels of an element's screenshot differ from its top-left corner
// (the row behind the mark): rows of booleans.
async function inkOf(page, locator) {
  const png = (await locator.screenshot()).toString('base64');
  return page.evaluate(async (b64) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.width;
    c.height = img.height;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    const at = (x, y) => [...d.slice((y * c.width + x) * 4, (y * c.width + x) * 4 + 3)];
    const bg = at(0, 0);
    const rows = [];
    for (let y = 0; y < c.height; y++) {
      const row = [];
      for (let x = 0; x < c.width; x++) row.push(at(x, y).reduce((s, v, i) => s + Math.abs(v - bg[i]), 0) > 90);
      rows.push(row);
    }
    return rows;
  }, png);
}

// The box around the ink, and whether there is ink near a point (a stroke's
// antialiasing may leave its middle a pixel off).
function shapeOf(ink) {
  let x0 = Infinity, y0 = Infinity, x1 = -1, y1 = -1;
  ink.forEach((row, y) => row.forEach((on, x) => {
    if (on) { x0 = Math.min(x0, x); y0 = Math.min(y0, y); x1 = Math.max(x1, x); y1 = Math.max(y1, y); }
  }));
  const near = (x, y) => [-1, 0, 1].some((dy) => [-1, 0, 1].some((dx) => ink[y + dy]?.[x + dx]));
  return { x0, y0, x1, y1, w: x1 - x0 + 1, h: y1 - y0 + 1, near, cx: Math.round((x0 + x1) / 2), cy: Math.round((y0 + y1) / 2) };
}

// Fonts of a stock Linux desktop have no fullwidth plus and minus; left to
// them, the marks show as empty boxes (or nothing). A drawn plus is a cross:
// ink through its middle and none in its corners; a minus is a flat bar.
test('the palette marks show as a plus and a minus, not as missing-glyph boxes', async () => {
  const { page, close } = await open();
  await page.keyboard.press('Control+k');
  const box = page.locator('.qo-box');
  await box.locator('.qo-row').first().waitFor();
  assert.deepEqual(await box.locator('.qo-title').evaluateAll((ts) => ts.slice(0, 2).map((t) => t.textContent)),
    ['add a pane', 'drop a pane']);
  for (const [i, mark] of [[0, '＋'], [1, '－']]) {
    const markBox = box.locator('.qo-row').nth(i).locator('.qo-mark');
    assert.equal(await markBox.getByRole('img', { name: mark }).count(), 1, `${mark} is still its name`);
    const s = shapeOf(await inkOf(page, markBox));
    assert.ok(s.x1 >= 0, `${mark}: nothing drawn`);
    assert.ok(s.w >= 5, `${mark}: ${s.w} px wide`);
    assert.ok(s.near(s.cx, s.cy), `${mark}: no ink in its middle, as in an empty box`);
    if (mark === '＋') {
      assert.ok(s.h >= 5 && s.near(s.cx, s.y0 + 1) && s.near(s.x0 + 1, s.cy), '＋: both bars');
      for (const [x, y] of [[s.x0, s.y0], [s.x1, s.y0], [s.x0, s.y1], [s.x1, s.y1]])
        assert.ok(!s.near(x, y), `＋: ink in a corner at ${x},${y}, as in a box`);
    } else {
      assert.ok(s.h * 2 <= s.w, `－: ${s.w}×${s.h}, not a flat bar`);
    }
  }
  await close();
});

test('in a long palette list, keys move the selection even under a resting pointer', async () => {
  const { page, close } = await open({}, (s) => {
    for (let i = 0; i < 20; i++) s.workspaces.push({ ...s.workspaces[1], id: `zz${i}`, name: `ws ${i}`, session: `qm-ws-${i}` });
  });
  await page.keyboard.press('Control+k');
  const rows = page.locator('.qo-row');
  await rows.nth(3).hover();
  const frames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const active = () => rows.evaluateAll((rs) => rs.findIndex((r) => r.classList.contains('active')));
  assert.equal(await active(), 3, 'hovering a row makes it active');
  for (let i = 0; i < 15; i++) {
    await page.keyboard.press('ArrowDown');
    await frames();
  }
  assert.equal(await active(), 18, 'the list scrolled under the pointer without taking the selection');
  await rows.nth(17).hover();
  assert.equal(await active(), 17);
  await close();
});

test('the publish bar offers once and remembers "not now"', async () => {
  const { page, calls, close } = await open({
    run_project_preflight: ({ req }) => ({
      cwd: req.cwd, needs_remote: true, suggested_repo: 'me/api', remote_url: null,
      steps: [{ step: 'git init', outcome: 'done', detail: '' }, { step: 'first commit', outcome: 'failed', detail: 'no author' }],
    }),
  });
  await page.locator('.ws-card').nth(0).getByText('reattach').click();
  const bar = page.locator('.publish');
  await bar.waitFor();
  assert.equal(await bar.locator('span').first().textContent(), 'api is a local-only repo. Create a private GitHub repo me/api and push?');
  await page.locator('.status').getByText('preflight: first commit — no author').waitFor();
  await bar.getByText('create & push').click();
  await page.locator('.status').getByText('published me/api → https://example.invalid/me/api').waitFor();
  assert.deepEqual(named(calls, 'create_project_remote')[0].args, { req: { cwd: '/home/me/src/api', repo: 'me/api', public: false } });
  assert.equal(await bar.count(), 0);

  await page.locator('.ws-card').nth(0).getByText('reattach').click();
  await bar.waitFor();
  await bar.getByText('not now').click();
  assert.equal(await bar.count(), 0);
  await page.locator('.ws-card').nth(0).getByText('reattach').click();
  await callsOf(calls, 'launch_workspace', 3);
  await page.waitForTimeout(100);
  assert.equal(await bar.count(), 0, 'no offer after "not now"');
  await close();
});
