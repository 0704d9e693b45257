// The window tick: which workspace windows run, the list merged with what
// other processes saved, and window names kept in line with the registry.
// Methods of the Controller in registry.js, free of the view library like it.

export const WINDOW_TICK_MS = 2000;

export async function windowTick() {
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
