// The workspace list and what keeps it in step with the backend: load (with
// the one-time legacy import), save, merge, and the user's actions on it. The
// controller's other jobs live beside it, one file each: the window tick
// (window_tick.js), the pending create and launch requests (requests.js), the
// launch flow (launch.js), the publish offer (publish.js) and the owed poll
// (owed_poll.js). Kept free of the view library so the same code runs under
// node's test runner with a fake bridge.

import {
  normalizeWorkspace, defaultWorkspace, newWorkspace, cloneWorkspace, sameWorkspace,
  toWire, agentOf,
} from './model.js';
import { errText } from './bridge.js';
import { statusText } from './texts.js';
import { windowTick } from './window_tick.js';
import { requestMethods } from './requests.js';
import { launchMethods } from './launch.js';
import { publishMethods } from './publish.js';
import { owedMethods } from './owed_poll.js';

export const LS_LEGACY = 'quiltmark:workspaces';
export const LS_RETIRED = 'quiltmark:workspaces:retired-orchestrated';
export const LS_IMPORTED = 'quiltmark:workspaces:imported-to-sqlite';

export const STATUS_CLEAR_MS = 2500;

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
    this.statusFull = '';
    this.statusSeq = 0;
    this.statusHeld = false;
    this.statusDue = false;
    this.publishOffer = null;
    this.owed = [];
    this.owedText = '[]';
    this.owedError = null;
    this.owedBusy = false;
    this.owedAgain = false;
    this.tickBusy = false;
  }

  emit() { this.onChange(); }

  // The status line shows the text as a sentence; `statusFull` keeps it as it
  // came, for the hover.
  get status() { return statusText(this.statusFull); }

  // A status line shows for STATUS_CLEAR_MS; the clearing of an older one
  // must not cut a newer one short.
  setStatus(text) {
    this.statusFull = String(text);
    this.statusDue = false;
    this.emit();
    this.clearStatusLater(++this.statusSeq);
  }

  clearStatusLater(shown) {
    this.setTimer(() => {
      if (this.statusSeq !== shown) return;
      // Someone is reading it: it goes once the pointer leaves.
      if (this.statusHeld) { this.statusDue = true; return; }
      this.statusFull = '';
      this.emit();
    }, STATUS_CLEAR_MS);
  }

  holdStatus(held) {
    this.statusHeld = held;
    if (!held && this.statusDue) {
      this.statusDue = false;
      this.clearStatusLater(this.statusSeq);
    }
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
      this.statusFull = `registry failed to load — not saving over it: ${errText(e)}`;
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
}

Object.assign(Controller.prototype, { windowTick }, requestMethods, launchMethods, publishMethods, owedMethods);
