import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  runAge, owedAge, pathText, messageTail, isLive, isShellCommand, completionParts, completionCandidates,
  paneColour, stateText, needsYou,
  commonStart, visibleListing, statusText,
} from '../../src/texts.js';

test('age texts', () => {
  for (const [s, run, owed] of [
    [0, '0s', '0s'], [59, '59s', '59s'], [60, '1m 0s', '1m'], [61, '1m 1s', '1m'],
    [3599, '59m 59s', '59m'], [3600, '1h 0m', '1h 0m'], [3725, '1h 2m', '1h 2m'], [90061, '25h 1m', '25h 1m'],
  ]) {
    assert.equal(runAge(s), run, `run ${s}`);
    assert.equal(owedAge(s), owed, `owed ${s}`);
  }
});

test('path texts', () => {
  for (const [cwd, pane, want] of [
    ['/Users/me/src/api', '%3', 'api'], ['relative', '%3', 'relative'], ['', '%7', '%7'], ['/', '%1', ''],
  ]) assert.equal(pathText(cwd, pane), want);
});

test('a long message shows its last eight lines behind an ellipsis', () => {
  const ten = Array.from({ length: 10 }, (_, i) => `line ${i + 1}`).join('\n');
  assert.deepEqual(messageTail(`  ${ten}\n\n`), { text: `…\n${ten.split('\n').slice(2).join('\n')}`, folded: true });
  const eight = ten.split('\n').slice(0, 8).join('\n');
  assert.deepEqual(messageTail(eight), { text: eight, folded: false });
});

test('the live row is the youngest working row', () => {
  assert.equal(isLive([{ kind: 'working', age: 40 }, { kind: 'working', age: 12 }]), 1);
  assert.equal(isLive([{ kind: 'input', age: 1 }, { kind: 'working', age: 5 }, { kind: 'working', age: 5 }]), 1);
  assert.equal(isLive([{ kind: 'input', age: 1 }]), -1);
});

test('shell-like words in the directory field', () => {
  for (const [text, want] of [
    ['cd ~/src', true], ['  ls', true], ['ls', true], ['open .', true], ['lsx', false], ['~/src', false],
    ['/abs/cd x', false], ['', false], ['mkdir\tfoo', true],
  ]) assert.equal(isShellCommand(text), want, JSON.stringify(text));
});

test('tab completion parts and candidates', () => {
  assert.deepEqual(completionParts('cd Do'), { cmd: 'cd', gap: ' ', folder: '', name: 'Do' });
  assert.deepEqual(completionParts('  ls  src/de'), { cmd: 'ls', gap: '  ', folder: 'src/', name: 'de' });
  assert.deepEqual(completionParts('mkdir ~/a/'), { cmd: 'mkdir', gap: ' ', folder: '~/a/', name: '' });
  assert.equal(completionParts('cd'), null);
  assert.equal(completionParts('pwd x'), null);

  const listing = { path: '/h', dirs: ['Documents', 'Downloads', '.config', 'src'], files: ['Doc.txt', '.bashrc'] };
  assert.deepEqual(completionCandidates(listing, 'Do'), ['Documents/', 'Downloads/', 'Doc.txt']);
  assert.deepEqual(completionCandidates(listing, 'do'), [], 'case counts');
  assert.deepEqual(completionCandidates(listing, '.'), ['.config/', '.bashrc']);
  assert.deepEqual(completionCandidates(listing, ''), ['Documents/', 'Downloads/', 'src/', 'Doc.txt']);
  assert.equal(commonStart(['Documents/', 'Downloads/']), 'Do');
  assert.equal(commonStart(['Documents/', 'Doc.txt']), 'Doc');
  assert.deepEqual(visibleListing(listing).map((x) => x.name), ['Documents/', 'Downloads/', 'src/', 'Doc.txt']);
});

test('map pane colours, run-card state words and owed need', () => {
  for (const [state, colour, want] of [
    ['waiting', 'green', '#4ade80'], ['waiting', 'yellow', '#e5c04a'], ['waiting', 'colour208', '#e08c3a'],
    ['waiting', 'red', '#f87171'], ['waiting', '', '#e5c04a'], ['waiting', 'blue', '#e5c04a'],
    ['working', 'red', '#8ab4ff'], ['idle', 'green', '#262626'], ['', '', '#262626'],
  ]) assert.equal(paneColour(state, colour), want, `${state}/${colour}`);
  for (const [kind, live, want] of [
    ['working', true, 'Editing'], ['working', false, 'Working'], ['unsent', false, 'Never sent'],
    ['input', false, 'Needs you'], ['stop', false, 'Done'], ['', false, 'Done'],
  ]) assert.equal(stateText(kind, live), want);
  for (const [verdict, kind, want] of [
    ['NEEDS', 'stop', true], ['', 'input', true], ['', 'stop', false], ['FYI', 'input', false],
  ]) assert.equal(needsYou({ verdict, kind }), want, `${verdict}/${kind}`);
});

test('status texts show what tmux said, not what it was asked', () => {
  for (const [text, want] of [
    ['could not drop pane 4: tmux ["kill-pane", "-t", "=quiltmark:=qm-a.4"] failed: can\'t find pane: 4\n',
      "could not drop pane 4: tmux: can't find pane: 4"],
    ['could not add a pane: could not add a pane to s1: tmux ["split-window", "-d", "bash -c \\"a\\"; x"] failed: no space for new pane',
      'could not add a pane: could not add a pane to s1: tmux: no space for new pane'],
    ['error: tmux ["new-session"]: No such file or directory', 'error: tmux: No such file or directory'],
    ['error: two\nlines  of\ttext ', 'error: two lines of text'],
    ['launched api in Ghostty', 'launched api in Ghostty'],
    ['error: tmux [unquoted] failed: x', 'error: tmux [unquoted] failed: x'],
  ]) assert.equal(statusText(text), want, text);
});
