import { fakePage } from './harness.mjs';

// Answers for the page's commands, kept in memory: enough of the backend's
// behaviour for view tests that need exact data on screen.

export function fakeBackend(overrides = {}) {
  const state = {
    workspaces: [
      { id: 'a1b2c3d4', name: 'api', session: 'qm-api-a1b2', rows: 2, cols: 2, layout: 'tiled', cwd: '/home/me/src/api', preflight: true,
        panes: [{ agentId: 'claude' }, { agentId: 'claude' }, { agentId: 'codex' }, { agentId: 'gemini' }] },
      { id: 'e5f6g7h8', name: 'web front', session: 'qm-web-front-e5f6', rows: 1, cols: 2, layout: 'columns', cwd: null, preflight: false,
        panes: [{ agentId: 'claude-yolo' }, { agentId: 'bash' }] },
    ],
    windows: ['qm-api-a1b2'],
    owed: [
      { pane: '%4', kind: 'input', since: 0, age: 61, window: 'api', cwd: '/home/me/src/api', message: 'Should I also migrate the old tables?\nThey hold about 2 GB.', queued: true, verdict: 'NEEDS', why: 'asks whether to migrate the old tables' },
      { pane: '%9', kind: 'done', since: 0, age: 3725, window: 'web front', cwd: '/home/me/src/web', message: Array.from({ length: 10 }, (_, i) => `step ${i + 1} done`).join('\n'), queued: false, verdict: 'FYI', why: 'only reports progress' },
      { pane: '%11', kind: 'input', since: 0, age: 5, window: '', cwd: '', message: '', queued: false, verdict: '', why: '' },
    ],
    board: {
      rows: [
        { pane: '%1', ordinal: 1, kind: 'working', glyph: '●', since: 0, age: 40, colour: '', window: 'api', cwd: '/home/me/src/api', asking: null,
          progress: { tool: 'Edit', detail: null, cwd: null, ts: null, todos: { total: 4, done: 1, doing: 'write the tests', items: [
            { content: 'read the schema', status: 'completed' }, { content: 'write the tests', status: 'in_progress' },
            { content: 'migrate', status: 'pending' }, { content: 'ship <b>it</b>', status: 'pending' }] } } },
        { pane: '%2', ordinal: 2, kind: 'working', glyph: '●', since: 0, age: 12, colour: '', window: 'api', cwd: '/home/me/src/api', asking: null, progress: null },
        { pane: '%4', ordinal: 3, kind: 'input', glyph: '?', since: 0, age: 3725, colour: 'yellow', window: 'api', cwd: '/home/me/src/api', asking: 'Should I also migrate the old tables? <img src=x onerror=alert(1)>', progress: null },
        { pane: '%7', ordinal: 4, kind: 'unsent', glyph: '○', since: 0, age: 59, colour: 'colour208', window: 'web front', cwd: '/home/me/src/web', asking: null, progress: null },
      ],
      windows: [
        { window: 'qm-api-a1b2', name: 'api', cols: 200, rows: 50, panes: [
          { pane: '%1', left: 0, top: 0, width: 100, height: 25, cmd: 'claude', state: 'working', colour: '' },
          { pane: '%2', left: 101, top: 0, width: 99, height: 25, cmd: 'claude', state: 'working', colour: '' },
          { pane: '%3', left: 0, top: 26, width: 100, height: 24, cmd: 'codex', state: 'idle', colour: '' },
          { pane: '%4', left: 101, top: 26, width: 99, height: 24, cmd: 'gemini', state: 'waiting', colour: 'yellow' }] },
      ],
    },
    volume: 40,
    device: 'auto',
    devices: [{ uid: 'spk', name: 'Speakers', is_default: true }, { uid: 'hp', name: 'Headphones', is_default: false }],
    mute: 0,
    pin: null,
    judge: { backend: 'local', backends: [
      { name: 'local', label: 'This Mac', takes_key: false, key_set: false, active: true },
      { name: 'anthropic', label: 'Anthropic', takes_key: true, key_set: false, active: false },
      { name: 'openai', label: 'OpenAI', takes_key: true, key_set: true, active: false }] },
    setup: { state: 'current', installed: '0.1.0', bundled: '0.1.0', components: [] },
    dirs: {
      '/home/me': { dirs: ['.config', 'Documents', 'Downloads', 'src'], files: ['.bashrc', 'notes.txt'] },
      '/home/me/src': { dirs: ['api', 'web'], files: [] },
      '/home/me/src/api': { dirs: ['src', 'tests'], files: ['README.md', 'Makefile'] },
      '/home/me/src/web': { dirs: [], files: [] },
      '/home/me/Documents': { dirs: [], files: [] },
      '/home/me/Downloads': { dirs: [], files: [] },
    },
    pendingCreates: [],
    pendingLaunches: [],
    replies: [],
  };

  const resolvePath = (input, base) => {
    let p = input.trim();
    if (p === '~' || p.startsWith('~/')) p = `/home/me${p.slice(1)}`;
    else if (!p.startsWith('/')) p = `${base ?? '/home/me'}/${p}`;
    const parts = [];
    for (const seg of p.split('/')) {
      if (seg === '' || seg === '.') continue;
      if (seg === '..') parts.pop(); else parts.push(seg);
    }
    return `/${parts.join('/')}`;
  };

  const handlers = {
    setup_status: () => state.setup,
    setup_preview: () => ({
      need: state.setup, source: '/opt/quiltmark/scripts', checks: [], blocked: false, components: [],
      plan: null, error: 'no plan in this fake', launchd_skipped: false,
    }),
    list_workspaces: () => state.workspaces.map((w) => ({ ...w })),
    save_workspace: ({ workspace }) => {
      const w = { ...workspace, cwd: workspace.cwd ?? null };
      delete w.kind;
      const i = state.workspaces.findIndex((x) => x.id === w.id);
      if (i < 0) state.workspaces.push(w); else state.workspaces[i] = w;
      return null;
    },
    delete_workspace: ({ id }) => {
      const n = state.workspaces.length;
      state.workspaces = state.workspaces.filter((w) => w.id !== id);
      return state.workspaces.length !== n;
    },
    import_workspaces: ({ workspaces }) => { state.workspaces.push(...workspaces); return workspaces.length; },
    list_windows: () => [...state.windows],
    sync_window_names: () => null,
    take_pending_creates: () => state.pendingCreates.splice(0),
    take_pending_launches: () => state.pendingLaunches.splice(0),
    finish_create: () => null,
    finish_launch: () => null,
    run_project_preflight: ({ req }) => ({ cwd: req.cwd ?? '/home/me', steps: [], needs_remote: false, suggested_repo: '', remote_url: null }),
    launch_workspace: ({ workspaceId }) => {
      const w = state.workspaces.find((x) => x.id === workspaceId);
      if (!w) throw `get_workspace: no workspace ${workspaceId}`;
      if (!state.windows.includes(w.session)) state.windows.push(w.session);
      return null;
    },
    focus_terminal: () => null,
    kill_workspace: ({ session }) => { state.windows = state.windows.filter((s) => s !== session); return null; },
    attention_owed: () => state.owed,
    attention_board: () => state.board,
    attention_goto: () => null,
    attention_reply: ({ pane, text }) => { state.replies.push({ pane, text }); state.owed = state.owed.filter((o) => o.pane !== pane); return null; },
    attention_owed_dismiss: ({ pane }) => { state.owed = state.owed.filter((o) => o.pane !== pane); return null; },
    attention_volume: () => state.volume,
    attention_set_volume: ({ level }) => { state.volume = level; return null; },
    attention_device: () => state.device,
    attention_devices: () => state.devices,
    attention_set_device: ({ uid }) => { state.device = uid; return null; },
    attention_mute_remaining: () => state.mute,
    attention_set_mute: ({ minutes }) => { state.mute = minutes * 60; return null; },
    pin_status: () => state.pin,
    pin_set: ({ window }) => { state.pin = { window, name: window }; return null; },
    pin_clear: () => { state.pin = null; return null; },
    judge_status: () => state.judge,
    judge_set_backend: ({ backend }) => {
      state.judge = { backend, backends: state.judge.backends.map((b) => ({ ...b, active: b.name === backend })) };
      return state.judge;
    },
    judge_set_key: ({ backend }) => {
      state.judge = { ...state.judge, backends: state.judge.backends.map((b) => (b.name === backend ? { ...b, key_set: true } : b)) };
      return state.judge;
    },
    judge_clear_key: ({ backend }) => {
      state.judge = { ...state.judge, backends: state.judge.backends.map((b) => (b.name === backend ? { ...b, key_set: false } : b)) };
      return state.judge;
    },
    list_dir: ({ input, base }) => {
      const path = resolvePath(input, base);
      const d = state.dirs[path];
      if (!d) throw `${input}: No such file or directory`;
      return { path, dirs: d.dirs, files: d.files };
    },
    create_dir: ({ input, base }) => {
      const path = resolvePath(input, base);
      if (state.dirs[path]) throw `mkdir ${input}: File exists`;
      state.dirs[path] = { dirs: [], files: [] };
      const parent = path.slice(0, path.lastIndexOf('/')) || '/';
      state.dirs[parent]?.dirs.push(path.slice(path.lastIndexOf('/') + 1));
      return path;
    },
    create_project_remote: ({ req }) => `https://example.invalid/${req.repo}`,
    add_pane: ({ workspaceId, agentId }) => {
      const w = state.workspaces.find((x) => x.id === workspaceId);
      w.panes.push({ agentId });
      return { index: w.panes.length - 1, agentId, live: state.windows.includes(w.session), sizes: [] };
    },
    drop_pane: ({ workspaceId, index }) => {
      const w = state.workspaces.find((x) => x.id === workspaceId);
      const [p] = w.panes.splice(index, 1);
      return { index, agentId: p.agentId, live: state.windows.includes(w.session), sizes: [] };
    },
    ...overrides,
  };
  return { state, handlers };
}

// A page on a fresh fake backend: `setup` may change its state before the
// page loads. Answers fakePage's handles plus the backend's state.
export async function fakeApp(browser, overrides, setup) {
  const backend = fakeBackend(overrides);
  setup?.(backend.state);
  const p = await fakePage(browser, backend.handlers);
  return { ...p, state: backend.state };
}
