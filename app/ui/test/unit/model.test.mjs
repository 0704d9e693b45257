import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  randomId, slugify, gridShape, rowSplit, normalizeWorkspace, defaultWorkspace, newWorkspace,
  cloneWorkspace, resizeWorkspace, sameWorkspace, agentOf, toWire,
} from '../../src/model.js';

test('randomId is up to 8 base-36 characters', () => {
  for (let i = 0; i < 200; i++) assert.match(randomId(), /^[0-9a-z]{1,8}$/);
});

test('slugify', () => {
  for (const [name, want] of [
    ['My Project!', 'my-project'],
    ['!!!', 'workspace'],
    ['', 'workspace'],
    ['  api__server  ', 'api-server'],
    ['Ünïcode name', 'n-code-name'],
    ['a'.repeat(50), 'a'.repeat(40)],
  ]) assert.equal(slugify(name), want, name);
});

test('gridShape and rowSplit', () => {
  for (const [layout, n, rows, cols, split] of [
    ['tiled', 1, 1, 1, [1]],
    ['tiled', 0, 1, 1, [1]],
    ['tiled', 2, 2, 1, [1, 1]],
    ['tiled', 4, 2, 2, [2, 2]],
    ['tiled', 5, 3, 2, [2, 2, 1]],
    ['tiled', 7, 3, 3, [3, 3, 1]],
    ['columns', 3, 1, 3, [3]],
    ['rows', 3, 3, 1, [1, 1, 1]],
    ['bogus', 9, 3, 3, [3, 3, 3]],
  ]) {
    assert.deepEqual(gridShape(layout, n), { rows, cols }, `${layout} ${n}`);
    assert.deepEqual(rowSplit(layout, n), split, `${layout} ${n}`);
  }
});

test('normalizeWorkspace fills every default', () => {
  const w = normalizeWorkspace({ id: 'abcdef12', name: 'My Thing' });
  assert.deepEqual(w, {
    id: 'abcdef12', name: 'My Thing', session: 'qm-my-thing-abcd', rows: 2, cols: 2, layout: 'tiled',
    panes: [{ agentId: 'claude' }, { agentId: 'claude' }, { agentId: 'claude' }, { agentId: 'claude' }],
    preflight: true, kind: 'grid',
  });
  const empty = normalizeWorkspace({});
  assert.equal(empty.name, 'workspace');
  assert.match(empty.id, /^[0-9a-z]{1,8}$/);
  assert.equal(empty.session, `qm-workspace-${empty.id.slice(0, 4)}`);
  const kept = normalizeWorkspace({
    id: 'x', name: 'n', session: 's', rows: 1, cols: 3, layout: 'columns', cwd: '/tmp', preflight: false,
    panes: [{ agentId: 'codex' }],
  });
  assert.equal(kept.layout, 'columns');
  assert.equal(kept.cwd, '/tmp');
  assert.equal(kept.preflight, false);
  assert.deepEqual(kept.panes, [{ agentId: 'codex' }]);
  assert.equal(normalizeWorkspace({ layout: 'Columns' }).layout, 'tiled');
  assert.equal('cwd' in normalizeWorkspace({ cwd: null }), false, 'a null cwd reads as absent');
});

test('defaultWorkspace and newWorkspace', () => {
  const d = defaultWorkspace();
  assert.equal(d.name, 'claude-grid');
  assert.equal(d.session, 'qm-claude-grid');
  assert.deepEqual([d.rows, d.cols, d.layout, d.panes, d.preflight], [1, 1, 'tiled', [{ agentId: 'claude' }], true]);

  const w = newWorkspace('Web App', { rows: 2, cols: 3, agentId: 'codex', cwd: '/src' });
  assert.equal(w.panes.length, 6);
  assert.ok(w.panes.every((p) => p.agentId === 'codex'));
  assert.equal(w.cwd, '/src');
  assert.match(w.session, /^qm-web-app-[0-9a-z]{1,4}$/);
  const one = newWorkspace('x');
  assert.deepEqual([one.rows, one.cols, one.layout, one.panes], [1, 1, 'tiled', [{ agentId: 'claude' }]]);
  assert.equal('cwd' in one, false);
});

test('cloneWorkspace names the copy after the first unused name', () => {
  const w = normalizeWorkspace({ id: 'aaaa1111', name: 'api (copy)', cwd: '/p', layout: 'rows', panes: [{ agentId: 'gemini' }] });
  const c = cloneWorkspace(w, ['api (copy)']);
  assert.equal(c.name, 'api (copy 2)');
  assert.notEqual(c.id, w.id);
  assert.equal(c.session, `qm-api-copy-2-${c.id.slice(0, 4)}`);
  assert.deepEqual([c.cwd, c.layout, c.panes], ['/p', 'rows', [{ agentId: 'gemini' }]]);
  assert.notEqual(c.panes, w.panes);
  assert.equal(cloneWorkspace({ ...w, name: 'api' }, ['api']).name, 'api (copy)');
  assert.equal(cloneWorkspace({ ...w, name: 'api (COPY 3)' }, ['api (copy)', 'api (copy 2)']).name, 'api (copy 3)');
});

test('resizeWorkspace', () => {
  const w = normalizeWorkspace({ id: 'i', name: 'n', rows: 1, cols: 2, panes: [{ agentId: 'codex' }, { agentId: 'bash' }] });
  for (const [n, rows, cols] of [[12, 3, 4], [7, 1, 7], [100, 8, 8], [0, 1, 1], [2.7, 1, 2], [16, 4, 4]]) {
    const r = resizeWorkspace(w, n);
    assert.deepEqual([r.rows, r.cols, r.panes.length], [rows, cols, rows * cols], String(n));
  }
  const grown = resizeWorkspace(w, 3);
  assert.deepEqual(grown.panes.map((p) => p.agentId), ['codex', 'bash', 'claude']);
  assert.deepEqual(resizeWorkspace(w, 1).panes, [{ agentId: 'codex' }]);
});

test('sameWorkspace compares every saved field', () => {
  const a = normalizeWorkspace({ id: 'i', name: 'n', session: 's', rows: 1, cols: 1 });
  assert.ok(sameWorkspace(a, { ...a }));
  assert.ok(sameWorkspace(a, { ...a, cwd: '' }), 'absent cwd counts as empty');
  for (const change of [{ name: 'm' }, { session: 't' }, { rows: 2 }, { cols: 2 }, { layout: 'rows' }, { cwd: '/x' },
    { preflight: false }, { panes: [] }, { panes: [{ agentId: 'codex' }] }]) {
    assert.ok(!sameWorkspace(a, { ...a, ...change }), JSON.stringify(change));
  }
  assert.ok(!sameWorkspace(a, undefined));
});

test('agentOf falls back to the first row; toWire leaves out an absent cwd', () => {
  assert.equal(agentOf('codex').label, 'Codex (yolo)');
  assert.equal(agentOf('nope').id, 'claude');
  const w = normalizeWorkspace({ id: 'i', name: 'n' });
  assert.equal('cwd' in toWire(w), false);
  assert.equal(toWire({ ...w, cwd: '/x' }).cwd, '/x');
  assert.equal(toWire(w).kind, 'grid');
});
