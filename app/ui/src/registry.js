// The workspace list and everything that keeps it in step with the backend:
// load (with the one-time legacy import), save, merge, the window tick, the
// pending create and launch runners and the launch flow. Kept free of the view
// library so the same code runs under node's test runner with a fake bridge.

import {
  normalizeWorkspace, defaultWorkspace, newWorkspace, cloneWorkspace, sameWorkspace,
  toWire, agentOf, MAX_PANES,
} from './model.js';
import { errText } from './bridge.js';

export const LS_LEGACY = 'quiltmark:workspaces';
export const LS_RETIRED = 'quiltmark:workspaces:retired-orchestrated';
export const LS_IMPORTED = 'quiltmark:workspaces:imported-to-sqlite';
export const LS_DISMISSED = 'qm.preflight.remoteDismissed';

export const STATUS_CLEAR_MS = 2500;
export const WINDOW_TICK_MS = 2000;
export const QUEUE_POLL_MS = 2000;
export const OWED_POLL_MS = 3000;

function readJson(storage, key, fallback) {
  try {
    const text = storage.getItem(key);
    return text === null ? fallback : JSON.parse(text);
  } catch {
    return fallback;
  }
}

export function dismissedSet(storage) {
  const v = readJson(storage, LS_DISMISSED, {});
  return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
}

export function setDismissed(storage, id, on) {
  const v = dismissedSet(storage);
  if (on) v[id] = true; else delete v[id];
  try { storage.setItem(LS_DISMISSED, JSON.stringify(v)); } catch { /* storage full or off */ }
}

// A create request's shape must give 1 to 64 panes.
export function validCreateShape(rows, cols) {
  return Number.isInteger(rows) && Number.isInteger(cols) && rows >= 1 && cols >= 1
    && rows * cols <= MAX_PANES;
}

export class Controller {
  constructor({ invoke, storage, setTimer = (fn, ms) => setTimeout(fn, ms), onChange = () => {} }) {
    this.invoke = invoke;
    this.storage = storage;
    this.setTimer = setTimer;
    this.onChange = onChange;
    this.list = [];
    this.baseline = new Map();
    this.loaded = false;
    this.saving = false;
    this.saveAgain = false;
    this.saveChain = null;
    this.editingId = null;
    this.running = new Set();
    this.status = '';
    this.publishOffer = null;
    this.owed = [];
    this.owedText = '[]';
    this.owedError = null;
    this.owedBusy = false;
    this.owedAgain = false;
    this.tickBusy = false;
  }

  emit() { this.onChange(); }

  setStatus(text) {
    this.status = text;
    this.emit();
    this.setTimer(() => { this.status = ''; this.emit(); }, STATUS_CLEAR_MS);
  }

  byId(id) { return this.list.find((w) => w.id === id); }

  // Every change of the list goes through here; once loaded, it is saved.
  setList(list) {
    this.list = list;
    this.emit();
    if (this.loaded) this.syncToRegistry();
  }

  async loadRegistry() {
    const first = await this.invoke('list_workspaces', {});
    if (first.length > 0) return first.map(normalizeWorkspace);
    let legacyText = null;
    let entries = [];
    try {
      legacyText = this.storage.getItem(LS_LEGACY);
      const parsed = legacyText === null ? null : JSON.parse(legacyText);
      if (Array.isArray(parsed)) {
        const retired = parsed.filter((e) => e && e.kind === 'orchestrated');
        if (this.storage.getItem(LS_RETIRED) === null) {
          this.storage.setItem(LS_RETIRED, JSON.stringify(retired));
        }
        entries = parsed.filter((e) => !(e && e.kind === 'orchestrated')).map(normalizeWorkspace);
      }
    } catch {
      entries = [];
    }
    if (entries.length === 0) return [defaultWorkspace()];
    await this.invoke('import_workspaces', { workspaces: entries.map(toWire) });
    try {
      this.storage.setItem(LS_IMPORTED, legacyText ?? '[]');
      this.storage.removeItem(LS_LEGACY);
    } catch { /* storage failures do not stop the import */ }
    const again = await this.invoke('list_workspaces', {});
    return again.length > 0 ? again.map(normalizeWorkspace) : [defaultWorkspace()];
  }

  async start() {
    let list;
    try {
      list = await this.loadRegistry();
    } catch (e) {
      // Stays until the next status message; nothing is ever saved this run.
      this.status = `registry failed to load — not saving over it: ${errText(e)}`;
      this.emit();
      return;
    }
    let fresh = [];
    try { fresh = await this.invoke('list_workspaces', {}); } catch { fresh = []; }
    this.baseline = new Map(fresh.map((r) => { const w = normalizeWorkspace(r); return [w.id, w]; }));
    this.loaded = true;
    this.setList(list);
  }

  // One save pass at a time. A change during a pass asks for one more pass on
  // the latest list, so a delete made meanwhile is carried out before any merge.
  syncToRegistry() {
    if (!this.loaded) return Promise.resolve();
    if (this.saveChain) {
      this.saveAgain = true;
      return this.saveChain;
    }
    this.saveChain = (async () => {
      try {
        do {
          this.saveAgain = false;
          await this.savePass();
        } while (this.saveAgain);
      } finally {
        this.saving = false;
        this.saveChain = null;
        this.emit();
      }
    })();
    return this.saveChain;
  }

  async savePass() {
    const list = this.list;
    const ids = new Set(list.map((w) => w.id));
    const changed = list.filter((w) => !sameWorkspace(w, this.baseline.get(w.id)));
    const gone = [...this.baseline.keys()].filter((id) => !ids.has(id));
    if (changed.length === 0 && gone.length === 0) return;
    this.saving = true;
    try {
      for (const w of changed) {
        if (!this.byId(w.id)) continue; // deleted meanwhile; the next pass removes it
        await this.invoke('save_workspace', { workspace: toWire(w) });
        this.baseline.set(w.id, w);
      }
      for (const id of gone) {
        if (this.byId(id)) continue;
        await this.invoke('delete_workspace', { id });
        this.baseline.delete(id);
      }
    } catch (e) {
      this.setStatus(`save failed: ${errText(e)}`);
    }
  }

  async mergeRegistry() {
    if (!this.loaded || this.saving || this.saveChain) return;
    let remote;
    try { remote = (await this.invoke('list_workspaces', {})).map(normalizeWorkspace); } catch { return; }
    if (this.saving || this.saveChain) return;
    const byRemote = new Map(remote.map((w) => [w.id, w]));
    let changed = false;
    const next = [];
    for (const local of this.list) {
      const r = byRemote.get(local.id);
      const base = this.baseline.get(local.id);
      if (!r) {
        if (base) { this.baseline.delete(local.id); changed = true; } else next.push(local);
        continue;
      }
      if (!sameWorkspace(local, base) || local.id === this.editingId) { next.push(local); continue; }
      if (!sameWorkspace(local, r)) changed = true;
      next.push(r);
      this.baseline.set(r.id, r);
    }
    const have = new Set(this.list.map((w) => w.id));
    for (const r of remote) {
      if (!have.has(r.id)) { next.push(r); this.baseline.set(r.id, r); changed = true; }
    }
    if (changed) { this.list = next; this.emit(); }
  }

  async windowTick() {
    if (this.tickBusy) return;
    this.tickBusy = true;
    try {
      if (this.loaded) await this.mergeRegistry();
      let names;
      try { names = await this.invoke('list_windows', {}); } catch { return; }
      const running = new Set(names);
      if (running.size !== this.running.size || [...running].some((n) => !this.running.has(n))) {
        this.running = running;
        this.emit();
      }
      const entries = this.list.filter((w) => running.has(w.session)).map((w) => ({ session: w.session, name: w.name }));
      if (entries.length > 0) {
        try { await this.invoke('sync_window_names', { entries }); } catch { /* cosmetic */ }
      }
    } finally {
      this.tickBusy = false;
    }
  }

  async launchFlow(w, focus) {
    let message = null;
    if (w.preflight) {
      try {
        const report = await this.invoke('run_project_preflight', {
          req: { cwd: w.cwd || null, name: w.name, spec_folder: null },
        });
        if (report.needs_remote && !dismissedSet(this.storage)[w.id]) {
          this.publishOffer = { workspaceId: w.id, name: w.name, cwd: report.cwd, repo: report.suggested_repo };
          this.emit();
        }
        const failed = (report.steps ?? []).filter((s) => s.outcome === 'failed');
        if (failed.length > 0) message = `preflight: ${failed.map((s) => `${s.step} — ${s.detail}`).join('; ')}`;
      } catch (e) {
        message = `preflight error: ${errText(e)}`;
      }
    }
    try {
      await this.invoke('launch_workspace', { workspaceId: w.id, focus });
    } catch (e) {
      const text = errText(e);
      this.setStatus(`error: ${text}`);
      return text;
    }
    this.setStatus(message ?? `launched ${w.name} in Ghostty`);
    this.invoke('focus_terminal', {}).catch(() => {});
    return null;
  }

  // A launch from the page: the backend launches the saved record, so a save
  // still on its way lands first, and the record is taken as it stands now.
  async launch(w, focus) {
    await this.syncToRegistry();
    return this.launchFlow(this.byId(w.id) ?? w, focus);
  }

  async pollLaunches() {
    if (!this.loaded) return;
    let reqs;
    try { reqs = await this.invoke('take_pending_launches', {}); } catch { return; }
    for (const req of reqs) {
      const w = this.byId(req.workspaceId);
      const error = w ? await this.launchFlow(w, true) : `workspace ${req.workspaceId} is not in the registry`;
      try { await this.invoke('finish_launch', { id: req.id, error }); } catch { /* row stays claimed */ }
    }
  }

  async pollCreates() {
    if (!this.loaded) return;
    let reqs;
    try { reqs = await this.invoke('take_pending_creates', {}); } catch { return; }
    for (const req of reqs) {
      let workspaceId = null;
      let error = null;
      try {
        if (!validCreateShape(req.rows, req.cols)) {
          error = `cannot create ${req.name}: ${req.rows} × ${req.cols} panes is not a whole number from 1 to ${MAX_PANES}`;
        } else {
          const w = newWorkspace(req.name, { rows: req.rows, cols: req.cols, agentId: req.agentId, cwd: req.cwd ?? undefined });
          workspaceId = w.id;
          this.setList([...this.list, w]);
          if (req.launch) {
            await this.syncToRegistry();
            error = await this.launchFlow(this.byId(w.id) ?? w, true);
          } else {
            this.setStatus(`created ${w.name}`);
          }
        }
      } catch (e) {
        error = errText(e);
      }
      try { await this.invoke('finish_create', { id: req.id, workspaceId, error }); } catch { /* row stays claimed */ }
    }
  }

  // After a user action: poll now, or right after the poll that is running.
  async refreshOwed() {
    if (this.owedBusy) { this.owedAgain = true; return; }
    await this.pollOwed();
  }

  async pollOwed() {
    if (this.owedBusy) return;
    this.owedBusy = true;
    const before = [this.owedText, this.owedError];
    try {
      const rows = await this.invoke('attention_owed', {});
      const text = JSON.stringify(rows);
      if (text !== this.owedText) { this.owed = rows; this.owedText = text; }
      this.owedError = null;
    } catch (e) {
      this.owedError = errText(e);
    } finally {
      this.owedBusy = false;
      // Redraw only when something on screen changes.
      if (before[0] !== this.owedText || before[1] !== this.owedError) this.emit();
    }
    if (this.owedAgain) {
      this.owedAgain = false;
      await this.pollOwed();
    }
  }

  // User actions on the list.

  addNew() {
    const w = newWorkspace(`workspace ${this.list.length + 1}`);
    this.editingId = w.id;
    this.setList([...this.list, w]);
    return w;
  }

  replace(w) {
    this.setList(this.list.map((x) => (x.id === w.id ? w : x)));
  }

  async kill(w) {
    try { await this.invoke('kill_workspace', { session: w.session }); } catch { /* already gone */ }
    this.setStatus(`killed ${w.name}`);
  }

  remove(w) {
    if (this.running.has(w.session)) this.invoke('kill_workspace', { session: w.session }).catch(() => {});
    if (this.editingId === w.id) this.editingId = null;
    this.setList(this.list.filter((x) => x.id !== w.id));
  }

  clone(w) {
    const copy = cloneWorkspace(w, this.list.map((x) => x.name));
    const i = this.list.findIndex((x) => x.id === w.id);
    const next = [...this.list];
    next.splice(i < 0 ? next.length : i + 1, 0, copy);
    this.editingId = copy.id;
    this.setList(next);
    return copy;
  }

  setEditing(id) {
    this.editingId = id;
    this.emit();
  }

  async addPane(w, agentId) {
    try {
      const change = await this.invoke('add_pane', { workspaceId: w.id, agentId });
      await this.mergeRegistry();
      this.setStatus(change.live
        ? `${w.name}: added ${agentOf(agentId).label} as pane ${change.index}`
        : `${w.name}: pane ${change.index} added — it appears on next launch`);
    } catch (e) {
      this.setStatus(`could not add a pane: ${errText(e)}`);
    }
  }

  async dropPane(w, index) {
    try {
      const change = await this.invoke('drop_pane', { workspaceId: w.id, index });
      await this.mergeRegistry();
      this.setStatus(`${w.name}: dropped pane ${index} (${agentOf(change.agentId).label})`);
    } catch (e) {
      this.setStatus(`could not drop pane ${index}: ${errText(e)}`);
    }
  }

  async publish() {
    const offer = this.publishOffer;
    if (!offer) return;
    try {
      const url = await this.invoke('create_project_remote', { req: { cwd: offer.cwd, repo: offer.repo, public: false } });
      this.publishOffer = null;
      this.setStatus(`published ${offer.repo} → ${url}`);
    } catch (e) {
      this.setStatus(`publish failed: ${errText(e)}`);
    }
  }

  dismissPublish() {
    const offer = this.publishOffer;
    if (!offer) return;
    setDismissed(this.storage, offer.workspaceId, true);
    this.publishOffer = null;
    this.emit();
  }
}
