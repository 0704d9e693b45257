import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fuzzyScore, rankMatches, hitRuns } from '../../src/fuzzy.js';

test('fuzzyScore on the worked examples', () => {
  for (const [text, query, score, hits] of [
    ['api', 'api', 25, [0, 1, 2]],
    ['my-api-server', 'api', 22, [3, 4, 5]],
    ['infra-api', 'api', 1, [4, 7, 8]],
    ['anything', '', 0, []],
    ['API', 'api', 25, [0, 1, 2]],
    ['a b', 'a b', 18, [0, 2]],
    ['x'.repeat(40) + 'a', 'a', -6 - 2, [40]],
  ]) {
    assert.deepEqual(fuzzyScore(text, query), { score, hits }, `${text} / ${query}`);
  }
  assert.equal(fuzzyScore('api', 'apx'), null);
  assert.equal(fuzzyScore('pa', 'ap'), null, 'order counts');
});

const items = (names) => names.map((n, i) => ({ title: n, extras: [`qm-${n}-${i}`, ''] }));
const title = (it) => it.title;
const extras = (it) => it.extras;

test('rankMatches orders titles best first with the title bonus', () => {
  const got = rankMatches(items(['infra-api', 'my-api-server', 'api', 'web']), 'api', title, extras);
  assert.deepEqual(got.map((m) => m.item.title), ['api', 'my-api-server', 'infra-api']);
  assert.deepEqual(got.map((m) => Math.round(m.score)), [50, 47, 26]);
  assert.deepEqual(got[0].hits, [0, 1, 2]);
});

test('rankMatches: blank query keeps order; extras match without hits or bonus; ties keep list order', () => {
  const list = items(['b', 'a', 'c']);
  const blank = rankMatches(list, '   ', title, extras);
  assert.deepEqual(blank.map((m) => [m.item.title, m.score, m.hits]), [['b', 0, []], ['a', 0, []], ['c', 0, []]]);

  const bySession = rankMatches([{ title: 'frontend', extras: ['qm-zeta-1', '/src/zeta'] }], 'zeta', title, extras);
  assert.equal(bySession.length, 1);
  assert.deepEqual(bySession[0].hits, []);
  assert.equal(bySession[0].score, fuzzyScore('qm-zeta-1', 'zeta').score, 'the session score, no title bonus');

  const twins = [{ title: 'same', extras: [], n: 1 }, { title: 'same', extras: [], n: 2 }];
  assert.deepEqual(rankMatches(twins, 'sa', title, extras).map((m) => m.item.n), [1, 2]);
  assert.deepEqual(rankMatches(list, 'zz', title, extras), []);
});

test('hitRuns marks the matched characters of a title, emoji included', () => {
  const lit = (runs) => runs.map((r) => (r.hit ? `[${r.text}]` : r.text)).join('');
  for (const [text, query, want] of [
    ['infra-api', 'api', 'infr[a]-a[pi]'],
    ['🚀 api', 'api', '🚀 [api]'],
    ['x🚀y', '🚀y', 'x[🚀y]'],
    ['api', '', 'api'],
  ]) {
    assert.equal(lit(hitRuns(text, fuzzyScore(text, query).hits)), want, `${text} / ${query}`);
  }
});
