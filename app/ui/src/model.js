// The interface's model of a workspace: pure functions only.

export const AGENTS = [
  { id: 'claude', label: 'Claude Code', command: 'claude', args: [] },
  { id: 'claude-yolo', label: 'Claude (skip perms)', command: 'claude', args: ['--dangerously-skip-permissions'] },
  { id: 'codex', label: 'Codex (yolo)', command: 'codex', args: ['--dangerously-bypass-approvals-and-sandbox'] },
  { id: 'gemini', label: 'Gemini', command: 'gemini', args: [] },
  { id: 'bash', label: 'bash', command: 'bash', args: ['-l'] },
  { id: 'zsh', label: 'zsh', command: 'zsh', args: ['-l'] },
];

// An id that is not in the table is shown as the first row.
export function agentOf(id) {
  return AGENTS.find((a) => a.id === id) ?? AGENTS[0];
}

export const MAX_PANES = 64;

export function randomId() {
  return Math.random().toString(36).slice(2, 10);
}

export function slugify(name) {
  const s = String(name ?? '')
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 40);
  return s || 'workspace';
}

export function gridShape(layout, n) {
  n = Math.max(1, n);
  if (layout === 'columns') return { rows: 1, cols: n };
  if (layout === 'rows') return { rows: n, cols: 1 };
  const rows = Math.ceil(Math.sqrt(n));
  return { rows, cols: Math.ceil(n / rows) };
}

export function rowSplit(layout, n) {
  n = Math.max(1, n);
  const { rows, cols } = gridShape(layout, n);
  const out = [];
  let left = n;
  for (let r = 0; r < rows && left > 0; r++) {
    const k = Math.min(left, cols);
    out.push(k);
    left -= k;
  }
  return out;
}

const pane = (agentId = 'claude') => ({ agentId });
const sessionFor = (name, id) => `qm-${slugify(name)}-${String(id).slice(0, 4)}`;

export function normalizeWorkspace(raw) {
  raw = raw ?? {};
  const name = raw.name || 'workspace';
  const id = raw.id || randomId();
  const rows = raw.rows || 2;
  const cols = raw.cols || 2;
  const panes = Array.isArray(raw.panes) && raw.panes.length > 0
    ? raw.panes.map((p) => ({ agentId: p?.agentId }))
    : Array.from({ length: Math.max(0, rows * cols) }, () => pane());
  const w = {
    id,
    name,
    session: raw.session || sessionFor(name, id),
    rows,
    cols,
    layout: raw.layout === 'columns' || raw.layout === 'rows' ? raw.layout : 'tiled',
    panes,
    preflight: raw.preflight ?? true,
    kind: 'grid',
  };
  if (raw.cwd !== undefined && raw.cwd !== null) w.cwd = raw.cwd;
  return w;
}

export function defaultWorkspace() {
  const name = 'claude-grid';
  return {
    id: randomId(), name, session: `qm-${slugify(name)}`, rows: 1, cols: 1,
    layout: 'tiled', panes: [pane()], preflight: true, kind: 'grid',
  };
}

export function newWorkspace(name, opts = {}) {
  const rows = opts.rows ?? 1;
  const cols = opts.cols ?? 1;
  const agentId = opts.agentId ?? 'claude';
  const w = {
    id: randomId(),
    name,
    session: sessionFor(name, randomId()),
    rows,
    cols,
    layout: opts.layout ?? 'tiled',
    panes: Array.from({ length: Math.max(0, rows * cols) }, () => pane(agentId)),
    preflight: true,
    kind: 'grid',
  };
  if (opts.cwd !== undefined && opts.cwd !== null) w.cwd = opts.cwd;
  return w;
}

export function cloneWorkspace(w, namesInUse) {
  const used = new Set(namesInUse);
  const base = w.name.replace(/\s*\(copy(?: \d+)?\)$/i, '');
  let name = `${base} (copy)`;
  for (let k = 2; used.has(name); k++) name = `${base} (copy ${k})`;
  const id = randomId();
  return { ...w, id, name, session: sessionFor(name, id), panes: w.panes.map((p) => ({ ...p })) };
}

export function resizeWorkspace(w, n) {
  n = Math.floor(Number(n));
  if (!Number.isFinite(n)) n = 1;
  n = Math.max(1, Math.min(MAX_PANES, n));
  const panes = w.panes.slice(0, n).map((p) => ({ ...p }));
  while (panes.length < n) panes.push(pane());
  let rows = 1;
  for (let d = Math.floor(Math.sqrt(n)); d >= 1; d--) {
    if (n % d === 0) { rows = d; break; }
  }
  return { ...w, panes, rows, cols: n / rows };
}

export function sameWorkspace(a, b) {
  if (!a || !b) return false;
  if (a.id !== b.id || a.name !== b.name || a.session !== b.session) return false;
  if (a.rows !== b.rows || a.cols !== b.cols || a.layout !== b.layout) return false;
  if ((a.cwd ?? '') !== (b.cwd ?? '') || a.preflight !== b.preflight) return false;
  if (a.panes.length !== b.panes.length) return false;
  return a.panes.every((p, i) => p.agentId === b.panes[i].agentId);
}

// The record as the backend's save and import read it: an absent cwd is not sent.
export function toWire(w) {
  const out = {
    id: w.id, name: w.name, session: w.session, rows: w.rows, cols: w.cols,
    layout: w.layout, preflight: w.preflight, panes: w.panes.map((p) => ({ agentId: p.agentId })),
    kind: 'grid',
  };
  if (w.cwd !== undefined && w.cwd !== null) out.cwd = w.cwd;
  return out;
}

export function paneCountText(n) {
  return n === 1 ? '1 pane' : `${n} panes`;
}
