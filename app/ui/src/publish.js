// The offer to publish a project that has no remote yet, and the per-workspace
// choice not to be asked again.
// Methods of the Controller in registry.js, free of the view library like it.

import { errText } from './bridge.js';

export const LS_DISMISSED = 'qm.preflight.remoteDismissed';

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

export const publishMethods = {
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
  },

  dismissPublish() {
    const offer = this.publishOffer;
    if (!offer) return;
    setDismissed(this.storage, offer.workspaceId, true);
    this.publishOffer = null;
    this.emit();
  },
};
