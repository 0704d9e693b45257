// The owed board's poll: the finished panes still owed a reply, redrawn only
// when what is on screen changes.
// Methods of the Controller in registry.js, free of the view library like it.

import { errText } from './bridge.js';

export const OWED_POLL_MS = 3000;

export const owedMethods = {
  // After a user action: poll now, or right after the poll that is running.
  async refreshOwed() {
    if (this.owedBusy) { this.owedAgain = true; return; }
    await this.pollOwed();
  },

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
  },
};
