import { useEffect, useRef, useState } from 'preact/hooks';
import { rankMatches, hitRuns } from './fuzzy.js';
import { AGENTS, agentOf, paneCountText } from './model.js';

const COMMANDS = [
  {
    type: 'cmd', verb: 'add', title: 'add a pane', extras: ['grow', 'new pane', 'more panes', 'agent'],
    mark: '＋', sub: 'grow a workspace without restarting it',
  },
  {
    type: 'cmd', verb: 'drop', title: 'drop a pane', extras: ['shrink', 'remove pane', 'fewer panes', 'close'],
    mark: '－', sub: 'shrink a workspace without restarting it',
  },
];

function workspaceItem(w, running) {
  return {
    type: 'ws', w, title: w.name, extras: [w.session, w.cwd ?? ''], lit: running.has(w.session),
    sub: paneCountText(w.panes.length) + (w.cwd ? ` · ${w.cwd}` : ''),
  };
}

const byTitle = (it) => it.title;
const byExtras = (it) => it.extras;

// The fullwidth plus and minus have no glyph in the fonts a stock Linux
// desktop has (they show as empty boxes): drawn, with the mark as their name.
function Mark({ mark }) {
  return (
    <svg class="qo-sign" viewBox="0 0 10 10" role="img" aria-label={mark}>
      <path d={mark === '＋' ? 'M1 5h8M5 1v8' : 'M1 5h8'} />
    </svg>
  );
}

function Highlight({ text, hits }) {
  if (!hits || hits.length === 0) return text;
  return hitRuns(text, hits).map((r, i) => (r.hit ? <b class="hit" key={i}>{r.text}</b> : r.text));
}

export function QuickOpen({ workspaces, running, onClose, onLaunch, onEdit, onAddPane, onDropPane }) {
  const [query, setQuery] = useState('');
  const [sel, setSel] = useState(0);
  const [step, setStep] = useState({ kind: 'root' });
  const inputRef = useRef(null);
  const boxRef = useRef(null);
  const listRef = useRef(null);

  let rows;
  let placeholder;
  if (step.kind === 'root') {
    const items = [...COMMANDS, ...workspaces.map((w) => workspaceItem(w, running))];
    rows = rankMatches(items, query, byTitle, byExtras);
    placeholder = 'type to filter — a workspace, or “add a pane”';
  } else if (step.kind === 'workspace') {
    rows = rankMatches(workspaces.map((w) => workspaceItem(w, running)), query, byTitle, byExtras);
    placeholder = `which workspace to ${step.verb === 'add' ? 'grow' : 'shrink'}?`;
  } else if (step.kind === 'agent') {
    rows = AGENTS.map((a) => ({ item: { type: 'agent', agent: a, title: a.label, sub: a.command }, hits: [] }));
    placeholder = `what should the new pane in ${step.w.name} run?`;
  } else {
    rows = step.w.panes.map((p, i) => ({
      item: { type: 'pane', index: i, title: `pane ${i}`, sub: agentOf(p.agentId).label }, hits: [],
    })).reverse();
    placeholder = `which pane of ${step.w.name}? this kills what is running in it`;
  }

  useEffect(() => { inputRef.current?.focus(); }, [step]);
  useEffect(() => {
    listRef.current?.querySelector('.qo-row.active')?.scrollIntoView?.({ block: 'nearest' });
  }, [sel, rows.length]);
  useEffect(() => {
    const onDown = (e) => { if (boxRef.current && !boxRef.current.contains(e.target)) onClose(); };
    window.addEventListener('mousedown', onDown);
    return () => window.removeEventListener('mousedown', onDown);
  }, []);

  // The selection returns to the first row with every change of query or step.
  const goStep = (s) => { setQuery(''); setSel(0); setStep(s); };

  const choose = (row, shift) => {
    if (!row) return;
    const it = row.item;
    if (it.type === 'cmd') goStep({ kind: 'workspace', verb: it.verb });
    else if (it.type === 'ws' && step.kind === 'root') {
      if (shift) onEdit(it.w); else onLaunch(it.w);
    } else if (it.type === 'ws') goStep({ kind: step.verb === 'add' ? 'agent' : 'pane', w: it.w });
    else if (it.type === 'agent') onAddPane(step.w, it.agent.id);
    else if (it.type === 'pane') onDropPane(step.w, it.index);
  };

  const move = (d) => {
    if (rows.length === 0) return;
    setSel((s) => (Math.min(s, rows.length - 1) + d + rows.length) % rows.length);
  };

  const onKeyDown = (e) => {
    const ctrlOnly = e.ctrlKey && !e.metaKey && !e.altKey && !e.shiftKey;
    const k = e.key.toLowerCase();
    if (e.key === 'ArrowDown' || (ctrlOnly && k === 'n')) { e.preventDefault(); e.stopPropagation(); move(1); }
    else if (e.key === 'ArrowUp' || (ctrlOnly && k === 'p')) { e.preventDefault(); move(-1); }
    else if (e.key === 'Enter') { e.preventDefault(); choose(rows[Math.min(sel, rows.length - 1)], e.shiftKey); }
    else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      if (step.kind === 'root') onClose(); else goStep({ kind: 'root' });
    }
  };

  const active = Math.min(sel, rows.length - 1);
  const actionOf = (it) => {
    if (it.type === 'cmd') return 'pick…';
    if (it.type === 'ws' && step.kind === 'root') return it.lit ? 'reattach' : 'launch';
    return '';
  };

  return (
    <div class="qo-overlay">
      <div class="qo-box" ref={boxRef} role="dialog" aria-label="quick open">
        <input ref={inputRef} class="qo-input" value={query} placeholder={placeholder} spellcheck={false}
          autocomplete="off" onInput={(e) => { setQuery(e.currentTarget.value); setSel(0); }} onKeyDown={onKeyDown} />
        <div class="qo-list" ref={listRef}>
          {rows.length === 0 && <div class="qo-none">{`nothing matches “${query}”`}</div>}
          {rows.map((row, i) => {
            const it = row.item;
            return (
              <div key={i} class={`qo-row${i === active ? ' active' : ''}`}
                onMouseMove={() => { if (i !== active) setSel(i); }} onClick={(e) => choose(row, e.shiftKey)}>
                <span class="qo-mark">
                  {it.type === 'cmd' ? <Mark mark={it.mark} /> : it.type === 'ws' ? <span class={`dot${it.lit ? ' on' : ''}`} /> : ''}
                </span>
                <span class="qo-main">
                  <span class="qo-title">{it.type === 'ws' ? <Highlight text={it.title} hits={row.hits} /> : it.title}</span>
                  <span class="qo-sub">{it.sub}</span>
                </span>
                {i === active && actionOf(it) && <span class="qo-action">{actionOf(it)}</span>}
              </div>
            );
          })}
        </div>
        <div class="qo-foot">
          {(step.kind === 'root'
            ? [['⏎', ' launch or pick'], ['⇧⏎', ' edit'], ['↑↓', ' move'], ['esc', ' close']]
            : [['⏎', ' choose'], ['↑↓', ' move'], ['esc', ' back']]
          ).map(([k, t]) => <span key={k}><span class="kbd">{k}</span>{t}</span>)}
        </div>
      </div>
    </div>
  );
}
