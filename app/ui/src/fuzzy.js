// A small fuzzy matcher for the quick-open palette.

const WORD_BREAK = new Set([' ', '-', '_', '/', '.', ':']);

export function fuzzyScore(text, query) {
  if (query === '') return { score: 0, hits: [] };
  const t = String(text).toLowerCase();
  const q = String(query).toLowerCase();
  let score = 0;
  let pos = 0;
  const hits = [];
  for (const c of q) {
    if (c === ' ') continue;
    const g = t.indexOf(c, pos);
    if (g < 0) return null;
    const prev = hits.length ? hits[hits.length - 1] : -2;
    if (g === prev + 1) score += 8;
    if (g === 0 || WORD_BREAK.has(t[g - 1])) score += 10;
    score -= Math.min(g - prev - 1, 6);
    hits.push(g);
    pos = g + 1;
  }
  score -= Math.floor(t.length / 20);
  return { score, hits };
}

// getTitle(item) -> text; getExtras(item) -> list of texts.
export function rankMatches(items, query, getTitle, getExtras) {
  const q = String(query).trim();
  if (q === '') return items.map((item) => ({ item, score: 0, hits: [] }));
  const out = [];
  items.forEach((item, i) => {
    let best = null;
    const m = fuzzyScore(getTitle(item), q);
    if (m) best = { score: m.score + 25, hits: m.hits };
    else {
      for (const extra of getExtras(item) ?? []) {
        const e = fuzzyScore(extra ?? '', q);
        if (e && (best === null || e.score > best.score)) best = { score: e.score, hits: [] };
      }
    }
    if (best) out.push({ item, score: best.score - 0.001 * i, hits: best.hits });
  });
  out.sort((a, b) => b.score - a.score);
  return out;
}

// Splits a title into runs of matched and unmatched characters. Hits index
// the text's UTF-16 units, so a character outside the basic plane (an emoji
// in a name) counts two and is never split.
export function hitRuns(text, hits) {
  const set = new Set(hits);
  const runs = [];
  let at = 0;
  for (const ch of String(text)) {
    const hit = set.has(at);
    const last = runs[runs.length - 1];
    if (last && last.hit === hit) last.text += ch; else runs.push({ text: ch, hit });
    at += ch.length;
  }
  return runs;
}
