// The pending create and launch requests other processes queue (the qm tool,
// the attention door): each is carried out here and finished with its error.
// Methods of the Controller in registry.js, free of the view library like it.

import { newWorkspace, MAX_PANES } from './model.js';
import { errText } from './bridge.js';

export const QUEUE_POLL_MS = 2000;

// A create request's shape must give 1 to 64 panes.
export function validCreateShape(rows, cols) {
  return Number.isInteger(rows) && Number.isInteger(cols) && rows >= 1 && cols >= 1
    && rows * cols <= MAX_PANES;
}

export const requestMethods = {
  async pollLaunches() {
    if (!this.loaded) return;
    let reqs;
    try { reqs = await this.invoke('take_pending_launches', {}); } catch { return; }
    for (const req of reqs) {
      const w = this.byId(req.workspaceId);
      const error = w ? await this.launchFlow(w, true) : `workspace ${req.workspaceId} is not in the registry`;
      try { await this.invoke('finish_launch', { id: req.id, error }); } catch { /* row stays claimed */ }
    }
  },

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
  },
};
