// The launch flow: the optional project preflight, the launch itself and the
// status line that reports it.
// Methods of the Controller in registry.js, free of the view library like it.

import { errText } from './bridge.js';
import { dismissedSet } from './publish.js';
import { words } from './words.js';

export const launchMethods = {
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
    this.setStatus(message ?? `launched ${w.name} in ${words.terminal}`);
    this.invoke('focus_terminal', {}).catch(() => {});
    return null;
  },

  // A launch from the page: the backend launches the saved record, so a save
  // still on its way lands first, and the record is taken as it stands now.
  async launch(w, focus) {
    await this.syncToRegistry();
    return this.launchFlow(this.byId(w.id) ?? w, focus);
  },
};
