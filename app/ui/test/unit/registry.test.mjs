import { test } from 'node:test';
import assert from 'node:assert/strict';
import './host_words.mjs';
import { Controller, LS_LEGACY, LS_RETIRED, LS_IMPORTED } from '../../src/registry.js';
import { LS_DISMISSED } from '../../src/publish.js';
import { validCreateShape } from '../../src/requests.js';
import { normalizeWorkspace } from '../../src/model.js';

function memStorage(init = {}) {
  const m = new Map(Object.entries(init));
  return {
    map: m,
    getItem: (k) => (m.has(k) ? m.get(k) : null),
    setItem: (k, v) => m.set(k, String(v)),
    removeItem: (k) => m.delete(k),
  };
}

// A small stand-in for the command surface: a registry in memory, a log of
// calls, and hooks to hold a command until the test lets it go.
function fakeBackend(records = []) {
  const reg = new Map(records.map((r) => [r.id, { ...r }]));
  const calls = [];
  const holds = new Map();
  const answers = {};
  const wire = (w) => ({ ...w, cwd: w.cwd ?? null });
  const handlers = {
    list_workspaces: () => [...reg.values()].map(wire),
    save_workspace: ({ workspace }) => { reg.set(workspace.id, { ...workspace }); return null; },
    delete_workspace: ({ id }) => reg.delete(id),
    import_workspaces: ({ workspaces }) => { workspaces.forEach((w) => reg.set(w.id, { ...w })); return workspaces.length; },
    list_windows: () => [],
    sync_window_names: () => null,
    launch_workspace: () => null,
    focus_terminal: () => null,
    finish_create: () => null,
    finish_launch: () => null,
    run_project_preflight: ({ req }) => ({ cwd: req.cwd ?? '/home/x', steps: [], needs_remote: false, suggested_repo: 'x', remote_url: null }),
  };
  const invoke = async (cmd, args) => {
    calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
    const hold = holds.get(cmd);
    if (hold && hold.length) await hold.shift();
    if (answers[cmd]) return answers[cmd](args);
    if (!handlers[cmd]) throw new Error(`Command ${cmd} not found`);
    return handlers[cmd](args);
  };
  const holdNext = (cmd) => {
    let release;
    const p = new Promise((r) => { release = r; });
    if (!holds.has(cmd)) holds.set(cmd, []);
    holds.get(cmd).push(p);
    return release;
  };
  return { reg, calls, invoke, answers, holdNext, named: (cmd) => calls.filter((c) => c.cmd === cmd) };
}

function controller(backend, storage = memStorage()) {
  const timers = [];
  const c = new Controller({ invoke: backend.invoke, storage, setTimer: (fn, ms) => timers.push({ fn, ms }) });
  c.timers = timers;
  return c;
}

const rec = (id, name, extra = {}) => normalizeWorkspace({ id, name, session: `qm-${name}-${id.slice(0, 4)}`, rows: 1, cols: 1, ...extra });
const tick = () => new Promise((r) => setImmediate(r));

test('an empty registry without a legacy list starts with the default workspace and saves it', async () => {
  const b = fakeBackend();
  const c = controller(b);
  await c.start();
  await c.syncToRegistry();
  assert.equal(c.loaded, true);
  assert.deepEqual(c.list.map((w) => w.name), ['claude-grid']);
  assert.equal(b.named('save_workspace').length, 1);
  assert.equal(b.reg.size, 1);
  assert.equal(b.named('import_workspaces').length, 0);
});

test('a legacy list is imported once; orchestrated entries are set aside', async () => {
  const legacy = JSON.stringify([
    { id: 'aaaa0001', name: 'one', kind: 'grid' },
    { id: 'aaaa0002', name: 'orch', kind: 'orchestrated' },
    { id: 'aaaa0003', name: 'two' },
  ]);
  const storage = memStorage({ [LS_LEGACY]: legacy });
  const b = fakeBackend();
  const c = controller(b, storage);
  await c.start();
  await c.syncToRegistry();
  const imported = b.named('import_workspaces')[0].args.workspaces;
  assert.deepEqual(imported.map((w) => w.name), ['one', 'two']);
  assert.ok(imported.every((w) => w.kind === 'grid' && !('cwd' in w)));
  assert.deepEqual(JSON.parse(storage.getItem(LS_RETIRED)).map((e) => e.name), ['orch']);
  assert.equal(storage.getItem(LS_IMPORTED), legacy);
  assert.equal(storage.getItem(LS_LEGACY), null);
  assert.deepEqual(c.list.map((w) => w.name), ['one', 'two']);
  assert.equal(b.named('save_workspace').length, 0, 'nothing to save after a clean import');

  // An existing retired key is never overwritten.
  const s2 = memStorage({ [LS_LEGACY]: legacy, [LS_RETIRED]: '["kept"]' });
  await controller(fakeBackend(), s2).start();
  assert.equal(s2.getItem(LS_RETIRED), '["kept"]');

  // A legacy list without orchestrated entries still sets the key aside, empty.
  const s3 = memStorage({ [LS_LEGACY]: JSON.stringify([{ id: 'aaaa0004', name: 'three' }]) });
  await controller(fakeBackend(), s3).start();
  assert.equal(s3.getItem(LS_RETIRED), '[]');
});

test('a garbled legacy list reads as no entries', async () => {
  const storage = memStorage({ [LS_LEGACY]: '{not json' });
  const b = fakeBackend();
  const c = controller(b, storage);
  await c.start();
  assert.deepEqual(c.list.map((w) => w.name), ['claude-grid']);
  assert.equal(b.named('import_workspaces').length, 0);
});

test('a failed load says so, stays unloaded and never saves', async () => {
  const b = fakeBackend();
  b.answers.list_workspaces = () => { throw new Error('list_workspaces: disk I/O error'); };
  const c = controller(b);
  await c.start();
  assert.equal(c.loaded, false);
  assert.equal(c.status, 'registry failed to load — not saving over it: list_workspaces: disk I/O error');
  assert.equal(c.timers.length, 0, 'this message is not cleared on a timer');
  c.addNew();
  await c.syncToRegistry();
  await c.pollCreates();
  await c.pollLaunches();
  assert.equal(b.named('save_workspace').length, 0);
  assert.equal(b.named('take_pending_creates').length, 0);
  assert.equal(b.named('take_pending_launches').length, 0);
});

test('saves run one pass at a time and a delete made during a pass survives the next merge', async () => {
  const a = rec('aaaa1111', 'a');
  const b = fakeBackend([a]);
  const c = controller(b);
  await c.start();
  const release = b.holdNext('save_workspace');
  const w = c.addNew();                        // pass 1 starts and waits in save_workspace
  await tick();
  assert.equal(c.saving, true);
  c.remove(c.byId(a.id));                      // change during the pass
  await c.mergeRegistry();                     // skipped while saving
  assert.ok(!c.byId(a.id));
  release();
  await c.syncToRegistry();
  assert.equal(c.saving, false);
  assert.deepEqual([...b.reg.keys()], [w.id], 'the delete reached the registry');
  assert.equal(b.named('delete_workspace').length, 1);
  await c.mergeRegistry();
  assert.deepEqual(c.list.map((x) => x.id), [w.id], 'the merge did not bring it back');
  const inFlight = b.named('save_workspace').length;
  assert.equal(inFlight, 1, 'one save for the new record, none repeated');
});

test('a failed save stops the pass with its text', async () => {
  const b = fakeBackend();
  const c = controller(b);
  await c.start();
  await c.syncToRegistry();
  b.answers.save_workspace = () => { throw new Error('save_workspace: invalid session name'); };
  c.addNew();
  await c.syncToRegistry();
  assert.equal(c.status, 'save failed: save_workspace: invalid session name');
  assert.equal(c.timers.at(-1).ms, 2500);
  c.timers.at(-1).fn();
  assert.equal(c.status, '');
});

test('the clearing of an older status line never cuts a newer one short', () => {
  const c = controller(fakeBackend());
  c.setStatus('e2e grid: added bash as pane 2');
  c.setStatus('e2e grid: dropped pane 2 (bash)');
  c.timers[0].fn();
  assert.equal(c.status, 'e2e grid: dropped pane 2 (bash)');
  c.timers[1].fn();
  assert.equal(c.status, '');
});

test('a status line being read stays until the pointer leaves, and keeps its full text', () => {
  const c = controller(fakeBackend());
  const full = 'could not drop pane 4: tmux ["kill-pane", "-t", "=quiltmark:=s.4"] failed: can\'t find pane: 4\n';
  c.setStatus(full);
  assert.equal(c.status, "could not drop pane 4: tmux: can't find pane: 4");
  assert.equal(c.statusFull, full);
  c.holdStatus(true);
  c.timers[0].fn();
  assert.equal(c.status, "could not drop pane 4: tmux: can't find pane: 4", 'held under the pointer');
  c.holdStatus(false);
  assert.equal(c.timers.length, 2, 'leaving starts a fresh wait');
  assert.equal(c.timers[1].ms, 2500);
  c.timers[1].fn();
  assert.deepEqual([c.status, c.statusFull], ['', '']);
  // Hovering a line whose time has not come changes nothing.
  c.setStatus('killed api');
  c.holdStatus(true);
  c.holdStatus(false);
  assert.equal(c.timers.length, 3);
});

test('mergeRegistry keeps unsaved and edited records, takes remote changes and additions, drops remote deletes', async () => {
  const [a, bb, e, d] = [rec('aaaa0001', 'a'), rec('bbbb0002', 'b'), rec('eeee0003', 'e'), rec('dddd0004', 'd')];
  const b = fakeBackend([a, bb, e, d]);
  const c = controller(b);
  await c.start();
  c.editingId = e.id;
  // Someone else renames a, b and e, deletes d and adds f.
  b.reg.set(a.id, { ...a, name: 'a-remote' });
  b.reg.set(bb.id, { ...bb, name: 'b-remote' });
  b.reg.set(e.id, { ...e, name: 'e-remote' });
  b.reg.delete(d.id);
  const f = rec('ffff0005', 'f');
  b.reg.set(f.id, f);
  // A local edit of b not yet saved; a brand-new local record never saved.
  c.list = c.list.map((w) => (w.id === bb.id ? { ...w, name: 'b-local' } : w));
  const fresh = rec('gggg0006', 'g');
  c.list = [...c.list, fresh];
  await c.mergeRegistry();
  assert.deepEqual(c.list.map((w) => w.name), ['a-remote', 'b-local', 'e', 'g', 'f']);
  assert.equal(c.baseline.get(a.id).name, 'a-remote');
  assert.ok(!c.baseline.has(d.id));
  assert.ok(c.baseline.has(f.id));
});

test('launchFlow runs the preflight, launches and reports', async () => {
  const b = fakeBackend();
  const storage = memStorage();
  const c = controller(b, storage);
  const w = rec('aaaa0001', 'web', { cwd: '/src/web' });

  assert.equal(await c.launchFlow(w, true), null);
  assert.deepEqual(b.named('run_project_preflight')[0].args, { req: { cwd: '/src/web', name: 'web', spec_folder: null } });
  assert.deepEqual(b.named('launch_workspace')[0].args, { workspaceId: w.id, focus: true });
  assert.equal(c.status, 'launched web in the terminal');
  assert.equal(b.named('focus_terminal').length, 1);

  b.answers.run_project_preflight = () => ({
    cwd: '/src/web', needs_remote: true, suggested_repo: 'me/web', remote_url: null,
    steps: [{ step: 'git', outcome: 'failed', detail: 'no git' }, { step: 'scaffold', outcome: 'done', detail: '' },
      { step: 'commit', outcome: 'failed', detail: 'nothing' }],
  });
  await c.launchFlow(w, false);
  assert.equal(c.status, 'preflight: git — no git; commit — nothing');
  assert.deepEqual(c.publishOffer, { workspaceId: w.id, name: 'web', cwd: '/src/web', repo: 'me/web' });
  c.dismissPublish();
  assert.deepEqual(JSON.parse(storage.getItem(LS_DISMISSED)), { [w.id]: true });
  await c.launchFlow(w, false);
  assert.equal(c.publishOffer, null, 'no offer after "not now"');

  b.answers.run_project_preflight = () => { throw new Error('boom'); };
  await c.launchFlow(w, false);
  assert.equal(c.status, 'preflight error: boom');

  b.answers.launch_workspace = () => { throw new Error('spawn lock: held by qm'); };
  assert.equal(await c.launchFlow(w, false), 'spawn lock: held by qm');
  assert.equal(c.status, 'error: spawn lock: held by qm');

  const before = b.named('run_project_preflight').length;
  await c.launchFlow({ ...w, preflight: false }, false);
  assert.equal(b.named('run_project_preflight').length, before, 'no preflight when switched off');
  assert.equal(b.named('run_project_preflight')[0].args.req.cwd, '/src/web');
  await c.launchFlow({ ...w, cwd: undefined, preflight: true }, false);
  assert.equal(b.named('run_project_preflight').at(-1).args.req.cwd, null);
});

test('pending launches: unknown ids finish with an error, known ones launch with focus', async () => {
  const a = rec('aaaa0001', 'a', { preflight: false });
  const b = fakeBackend([a]);
  b.answers.take_pending_launches = () => [{ id: 'L1', workspaceId: 'nope' }, { id: 'L2', workspaceId: a.id }];
  const c = controller(b);
  await c.pollLaunches();
  assert.equal(b.named('take_pending_launches').length, 0, 'nothing before the registry loads');
  await c.start();
  await c.pollLaunches();
  assert.deepEqual(b.named('finish_launch').map((x) => x.args), [
    { id: 'L1', error: 'workspace nope is not in the registry' },
    { id: 'L2', error: null },
  ]);
  assert.deepEqual(b.named('launch_workspace')[0].args, { workspaceId: a.id, focus: true });
});

test('pending creates: saved before launch, shape checked, launch off just creates', async () => {
  const b = fakeBackend([rec('aaaa0001', 'a')]);
  b.answers.take_pending_creates = () => [
    { id: 'C1', name: 'api', cwd: '/src/api', rows: 2, cols: 2, agentId: 'codex', launch: true },
    { id: 'C2', name: 'quiet', cwd: null, rows: 1, cols: 1, agentId: 'claude', launch: false },
    { id: 'C3', name: 'huge', cwd: null, rows: 9, cols: 9, agentId: 'claude', launch: true },
    { id: 'C4', name: 'none', cwd: null, rows: 0, cols: 5, agentId: 'claude', launch: true },
    { id: 'C5', name: 'neg', cwd: null, rows: -2, cols: -2, agentId: 'claude', launch: false },
  ];
  b.answers.launch_workspace = ({ workspaceId }) => {
    if (!b.reg.has(workspaceId)) throw new Error(`get_workspace: ${workspaceId} not found`);
    return null;
  };
  const c = controller(b);
  await c.start();
  await c.pollCreates();
  const fin = b.named('finish_create').map((x) => x.args);
  assert.equal(fin.length, 5);
  const api = c.list.find((w) => w.name === 'api');
  assert.deepEqual(fin[0], { id: 'C1', workspaceId: api.id, error: null });
  assert.deepEqual([api.cwd, api.rows, api.cols, api.panes.length, api.panes[0].agentId], ['/src/api', 2, 2, 4, 'codex']);
  const quiet = c.list.find((w) => w.name === 'quiet');
  assert.deepEqual(fin[1], { id: 'C2', workspaceId: quiet.id, error: null });
  assert.equal('cwd' in quiet, false);
  for (const [i, id] of [[2, 'C3'], [3, 'C4'], [4, 'C5']]) {
    assert.equal(fin[i].id, id);
    assert.equal(fin[i].workspaceId, null);
    assert.match(fin[i].error, /not a whole number from 1 to 64/);
  }
  assert.deepEqual(c.list.map((w) => w.name), ['a', 'api', 'quiet']);
  assert.equal(b.named('launch_workspace').length, 1);
  await c.syncToRegistry();
  assert.ok(b.reg.has(quiet.id));
  assert.deepEqual(
    [[1, 1], [8, 8], [1, 64], [8, 9], [0, 1], [1.5, 2], ['2', 2]].map(([r, k]) => validCreateShape(r, k)),
    [true, true, true, false, false, false, false],
  );
});

test('the window tick names running windows and tolerates failures', async () => {
  const a = rec('aaaa0001', 'a');
  const d = rec('dddd0002', 'd');
  const b = fakeBackend([a, d]);
  const c = controller(b);
  await c.start();
  b.answers.list_windows = () => [a.session, 'other'];
  await c.windowTick();
  assert.deepEqual([...c.running], [a.session, 'other']);
  assert.deepEqual(b.named('sync_window_names')[0].args, { entries: [{ session: a.session, name: 'a' }] });
  b.answers.list_windows = () => { throw new Error('tmux down'); };
  await c.windowTick();
  assert.deepEqual([...c.running], [a.session, 'other'], 'kept on failure');
  b.answers.list_windows = () => [];
  await c.windowTick();
  assert.equal(b.named('sync_window_names').length, 1, 'no call without running workspaces');
});

test('delete kills a running workspace; clone lands after its source and opens in the editor', async () => {
  const a = rec('aaaa0001', 'a');
  const z = rec('zzzz0002', 'z');
  const b = fakeBackend([a, z]);
  const c = controller(b);
  await c.start();
  const copy = c.clone(a);
  assert.deepEqual(c.list.map((w) => w.name), ['a', 'a (copy)', 'z']);
  assert.equal(c.editingId, copy.id);
  c.running = new Set([a.session]);
  c.editingId = a.id;
  c.remove(a);
  assert.equal(c.editingId, null);
  assert.deepEqual(b.named('kill_workspace').map((x) => x.args), [{ session: a.session }]);
  c.remove(z);
  assert.equal(b.named('kill_workspace').length, 1, 'a stopped workspace is not killed');
  await c.syncToRegistry();
  assert.deepEqual([...b.reg.keys()], [copy.id]);
});

test('palette pane actions report their outcome', async () => {
  const a = rec('aaaa0001', 'a');
  const b = fakeBackend([a]);
  const c = controller(b);
  await c.start();
  b.answers.add_pane = () => ({ index: 1, agentId: 'codex', live: true, sizes: [] });
  await c.addPane(a, 'codex');
  assert.equal(c.status, 'a: added Codex (yolo) as pane 1');
  b.answers.add_pane = () => ({ index: 2, agentId: 'codex', live: false, sizes: [] });
  await c.addPane(a, 'codex');
  assert.equal(c.status, 'a: pane 2 added — it appears on next launch');
  b.answers.add_pane = () => { throw new Error('too many panes'); };
  await c.addPane(a, 'codex');
  assert.equal(c.status, 'could not add a pane: too many panes');
  b.answers.drop_pane = () => ({ index: 0, agentId: 'gemini', live: true, sizes: [] });
  await c.dropPane(a, 0);
  assert.equal(c.status, 'a: dropped pane 0 (Gemini)');
  b.answers.drop_pane = () => { throw new Error('no such pane'); };
  await c.dropPane(a, 4);
  assert.equal(c.status, 'could not drop pane 4: no such pane');
});

test('the owed poll keeps its last error, redraws only on change and re-polls after an action', async () => {
  const b = fakeBackend();
  const rows = [{ pane: '%1', verdict: 'NEEDS' }];
  b.answers.attention_owed = () => rows;
  let draws = 0;
  const c = new Controller({ invoke: b.invoke, storage: memStorage(), setTimer: () => {}, onChange: () => { draws++; } });
  await c.pollOwed();
  assert.deepEqual([c.owed, c.owedError, draws], [rows, null, 1]);
  await c.pollOwed();
  assert.equal(draws, 1, 'the same answer draws nothing');
  b.answers.attention_owed = () => { throw new Error('door closed'); };
  await c.pollOwed();
  assert.deepEqual([c.owed, c.owedError], [rows, 'door closed'], 'last good rows stay');
  const answers = [rows, []];
  b.answers.attention_owed = () => answers.shift();
  const release = b.holdNext('attention_owed');
  const running = c.pollOwed();
  await tick();
  await c.refreshOwed();          // a reply sent while a poll runs
  release();
  await running;
  assert.deepEqual(c.owed, [], 'a second poll ran right after the first');
  assert.equal(b.named('attention_owed').length, 5);
});

test('a launch from the page waits for the save of a fresh edit', async () => {
  const b = fakeBackend();
  b.answers.launch_workspace = ({ workspaceId }) => {
    if (!b.reg.has(workspaceId)) throw new Error(`get_workspace: ${workspaceId} not found`);
    return null;
  };
  const c = controller(b);
  await c.start();
  await c.syncToRegistry();
  const release = b.holdNext('save_workspace');
  const w = c.addNew();
  c.replace({ ...w, name: 'renamed', preflight: false });
  const launched = c.launch(w, true);
  release();
  assert.equal(await launched, null);
  assert.equal(c.status, 'launched renamed in the terminal');
  assert.equal(b.reg.get(w.id).name, 'renamed');
});
