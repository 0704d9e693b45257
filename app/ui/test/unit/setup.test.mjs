import { test } from 'node:test';
import assert from 'node:assert/strict';
import './host_words.mjs';
import {
  actionLabel, summaryText, fixParts, checkMark, planGroups, diffButton, diffStartsOpen, diffKind, primaryLabel,
  outcomeMessages, outcomeReason, uninstallResult, toggled,
} from '../../src/setup.js';

test('fix hints: a web address becomes a link, a command a code span', () => {
  assert.deepEqual(fixParts('install it from https://ghostty.example/download'), [
    { text: 'install it from ' }, { link: 'ghostty.example/download', url: 'https://ghostty.example/download' }]);
  // The words after the address stay.
  assert.deepEqual(fixParts('http://a.example then more'), [
    { link: 'a.example', url: 'http://a.example' }, { text: ' then more' }]);
  assert.deepEqual(fixParts('brew install jq'), [{ text: 'Run ' }, { code: 'brew install jq' }, { text: ' in a terminal' }]);
  assert.deepEqual(fixParts('xcode-select --install'), [{ text: 'Run ' }, { code: 'xcode-select --install' }, { text: ' in a terminal' }]);
  assert.deepEqual(fixParts('sudo apt install fd-find'), [{ text: 'Run ' }, { code: 'sudo apt install fd-find' }, { text: ' in a terminal' }]);
  assert.deepEqual(fixParts('install Murmur, then re-run qm install'), [{ text: 'install Murmur, then re-run qm install' }]);
  // A command that fetches from a web address is still a command, shown whole.
  const curl = 'curl -fsSL https://claude.ai/install.sh | bash';
  assert.deepEqual(fixParts(curl), [{ text: 'Run ' }, { code: curl }, { text: ' in a terminal' }]);
});

test('check marks', () => {
  assert.equal(checkMark({ ok: true, required: true }), '✓');
  assert.equal(checkMark({ ok: false, required: true }), '✕');
  assert.equal(checkMark({ ok: false, required: false }), '–');
});

test('summary texts', () => {
  assert.equal(summaryText({ state: 'current', installed: '0.1.0' }), 'Set up by Quiltmark 0.1.0.');
  assert.equal(summaryText({ state: 'update', installed: null }), 'Set up by an earlier version. This version has changes to install.');
  assert.equal(summaryText({ state: 'update', installed: '0.0.9' }), 'Set up by an earlier version (0.0.9). This version has changes to install.');
  assert.equal(summaryText(null), 'Not set up on this computer yet.');
});

test('plan groups keep their order and drop empty ones', () => {
  const c = (path, yours, action = 'create') => ({ path, yours, action, diff: [] });
  const plan = {
    created: [c('~/new-yours', true), c('~/.local/share/qm/a.sh', false)],
    changed: [c('~/.zprofile', true, 'modify'), c('~/owned', false, 'modify')],
    links: [], dirs: [c('~/.local/share/qm', false, 'mkdir')], services: [], builds: [],
  };
  const groups = planGroups(plan);
  assert.deepEqual(groups.map((g) => g.title), ['Your files that change', 'Files Quiltmark adds', 'New folders']);
  assert.deepEqual(groups[0].rows.map((r) => r.path), ['~/.zprofile', '~/new-yours']);
  assert.deepEqual(groups[1].rows.map((r) => r.path), ['~/.local/share/qm/a.sh', '~/owned']);
  assert.equal(groups[1].folded, true);
  assert.equal(groups[2].folded, true);
});

test('diff rows and buttons', () => {
  const rows = (n) => Array.from({ length: n }, (_, i) => ({ line: i, sign: '+', text: 'x' }));
  assert.equal(diffButton({ diff: rows(1) }, false), 'Show 1 line');
  assert.equal(diffButton({ diff: rows(3) }, false), 'Show 3 lines');
  assert.equal(diffButton({ diff: rows(3) }, true), 'Hide lines');
  assert.equal(diffStartsOpen({ yours: true, action: 'modify', diff: rows(40) }), true);
  assert.equal(diffStartsOpen({ yours: true, action: 'modify', diff: rows(41) }), false);
  assert.equal(diffStartsOpen({ yours: true, action: 'create', diff: rows(2) }), false);
  assert.equal(diffStartsOpen({ yours: false, action: 'modify', diff: rows(2) }), false);
  assert.deepEqual(['+', '-', '…', ' '].map(diffKind), ['add', 'del', 'note', 'note']);
});

test('primary button', () => {
  assert.equal(primaryLabel(true, { empty: true }), 'Installing…');
  assert.equal(primaryLabel(false, { empty: true }), 'Finish');
  assert.equal(primaryLabel(false, { empty: false }), 'Install');
});

test('outcome texts', () => {
  assert.deepEqual(outcomeMessages([
    'skipped  launchctl bootstrap x (HOME is not your login home)',
    'warning  QuiltmarkNotify.app build failed (e); banners fall back',
    'note     codex rejected the edited config; restored ~/.codex/config.toml',
    'plain',
    'noteworthy: kept whole',
    'warnings are words too',
    'note',
  ]), ['QuiltmarkNotify.app build failed (e); banners fall back', 'codex rejected the edited config; restored ~/.codex/config.toml', 'plain',
    'noteworthy: kept whole', 'warnings are words too', '']);
  const failed = (rolled) => ({ result: 'failed', failure: { error: 'E', rolled_back: rolled, rollback_errors: [], messages: [] }, describe: 'D' });
  assert.deepEqual(outcomeReason(failed(true)), { reason: 'E', undone: true });
  assert.deepEqual(outcomeReason(failed(false)), { reason: 'D', undone: false });
  assert.deepEqual(outcomeReason({ result: 'refused', error: 'R' }), { reason: 'R', undone: false });
});

test('uninstall texts', () => {
  assert.deepEqual(uninstallResult({ ok: true, messages: [], errors: [] }), { text: 'Uninstalled.', error: false });
  assert.deepEqual(uninstallResult({ ok: false, messages: [], errors: ['a: x', 'b: y'] }),
    { text: 'Some steps failed and the record is kept so you can retry: a: x; b: y', error: true });
  assert.deepEqual(['bootout', 'remove', 'restore', 'relink', 'rmdir', 'note', 'other'].map(actionLabel),
    ['Stop', 'Remove', 'Restore', 'Relink', 'Remove folder', 'Note', 'other']);
});

test('toggling options', () => {
  assert.deepEqual(toggled([], 'tick', true), ['tick']);
  assert.deepEqual(toggled(['tick', 'mcp'], 'tick', false), ['mcp']);
  assert.deepEqual(toggled(['tick'], 'tick', true), ['tick']);
});
