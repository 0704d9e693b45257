// The settings tab's texts and the small decisions behind them, kept apart
// from the views so they can be tested without a page.

import { words, machineStart } from './words.js';

export const WIZARD = {
  fresh: ['Set up Quiltmark', `Quiltmark needs a few things on ${words.machine} before its keys, hooks and notifications work. Nothing is installed until you press Install, and everything can be undone from settings.`],
  update: ['Quiltmark was updated', 'This version changes some of what Quiltmark installed. Review the changes, then install them. Running agents keep running.'],
  current: ['Review setup', `${machineStart} is set up. You can see what setup would change and add options here.`],
};

export const STEPS = ['Requirements', 'Changes', 'Install'];
export const STEP_IDS = ['check', 'plan', 'done'];

export const STALE_NOTICE = `Something on ${words.machine} changed since this plan was made. This is the plan now; review it and install again.`;

const ACTIONS = {
  bootout: 'Stop', remove: 'Remove', restore: 'Restore', relink: 'Relink', rmdir: 'Remove folder', note: 'Note',
};
export function actionLabel(action) {
  return ACTIONS[action] ?? action;
}

export function summaryText(need) {
  if (need?.state === 'current') return `Set up by Quiltmark ${need.installed ?? ''}.`;
  if (need?.state === 'update') {
    return `Set up by an earlier version${need.installed ? ` (${need.installed})` : ''}. This version has changes to install.`;
  }
  return `Not set up on ${words.machine} yet.`;
}

// A fix text as parts: {text}, {code} or {link, url}. A command is shown
// whole, a web address in it included: it is to be run, not opened.
export function fixParts(fix) {
  const text = fix ?? '';
  // The host's package manager reads as a command too ("sudo apt install xterm").
  const command = /^(brew |npm |xcode-select |curl )/.test(text) || (words.install && text.startsWith(`${words.install} `));
  if (command) return [{ text: 'Run ' }, { code: text }, { text: ' in a terminal' }];
  const m = /https?:\/\/\S*/.exec(text);
  if (m) {
    const parts = [];
    if (m.index > 0) parts.push({ text: text.slice(0, m.index) });
    parts.push({ link: m[0].replace(/^https?:\/\//, ''), url: m[0] });
    const rest = text.slice(m.index + m[0].length);
    if (rest) parts.push({ text: rest });
    return parts;
  }
  return [{ text }];
}

export function checkMark(check) {
  if (check.ok) return '✓';
  return check.required ? '✕' : '–';
}

// The plan's groups in the order shown; empty ones are left out.
export function planGroups(plan) {
  const yours = (c) => c.yours;
  const theirs = (c) => !c.yours;
  const groups = [
    { key: 'yours', title: 'Your files that change', rows: [...plan.changed.filter(yours), ...plan.created.filter(yours)],
      note: 'The exact lines added and removed. Uninstall takes them out again and keeps anything you edit later.' },
    { key: 'links', title: 'Links', rows: plan.links },
    { key: 'adds', title: 'Files Quiltmark adds', rows: [...plan.created.filter(theirs), ...plan.changed.filter(theirs)],
      note: 'Scripts the hooks and keys run, in folders Quiltmark owns.', folded: true },
    { key: 'services', title: 'Background jobs', rows: plan.services },
    { key: 'builds', title: 'Helpers', rows: plan.builds },
    { key: 'dirs', title: 'New folders', rows: plan.dirs, folded: true },
  ];
  return groups.filter((g) => g.rows.length > 0);
}

export function diffButton(change, open) {
  if (open) return 'Hide lines';
  const n = change.diff.length;
  return `Show ${n} ${n === 1 ? 'line' : 'lines'}`;
}

// A user's file changed in place with a short diff starts open.
export function diffStartsOpen(change) {
  return change.yours && change.action === 'modify' && change.diff.length > 0 && change.diff.length <= 40;
}

export function diffKind(sign) {
  if (sign === '+') return 'add';
  if (sign === '-') return 'del';
  return 'note';
}

export function primaryLabel(busy, plan) {
  if (busy) return 'Installing…';
  return plan?.empty ? 'Finish' : 'Install';
}

// The messages an outcome shows: no "skipped" lines, and no leading
// "warning" or "note" word (a whole word: "noteworthy" keeps its start).
export function outcomeMessages(messages) {
  return (messages ?? [])
    .filter((m) => !m.startsWith('skipped'))
    .map((m) => m.replace(/^(?:warning|note)(?:\s+|$)/, ''));
}

// Why an install did not finish, and whether everything was put back.
export function outcomeReason(outcome) {
  if (outcome.result === 'failed') {
    const f = outcome.failure;
    return { reason: f.rolled_back ? f.error : outcome.describe, undone: f.rolled_back };
  }
  return { reason: outcome.error ?? '', undone: false };
}

export function uninstallResult(result) {
  if (result.ok) return { text: 'Uninstalled.', error: false };
  return { text: `Some steps failed and the record is kept so you can retry: ${result.errors.join('; ')}`, error: true };
}

export function toggled(selection, name, on) {
  const rest = selection.filter((n) => n !== name);
  return on ? [...rest, name] : rest;
}
