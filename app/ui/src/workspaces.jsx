import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke, errText, pickFolder } from './bridge.js';
import { AGENTS, agentOf, gridShape, rowSplit, resizeWorkspace, paneCountText } from './model.js';
import { setDismissed } from './publish.js';
import {
  isShellCommand, completionParts, completionCandidates, commonStart, visibleListing, runningKeepsPanes,
} from './texts.js';
import { words } from './words.js';

export function WorkspacesTab({ ctrl, launch }) {
  return (
    <section class="workspaces">
      {ctrl.publishOffer && <PublishBar ctrl={ctrl} />}
      {ctrl.list.length === 0 || !ctrl.loaded
        ? <p class="empty">No grids yet — click + grid to add one.</p>
        : (
          <div class="cards">
            {ctrl.list.map((w) => (
              <WorkspaceCard key={w.id} w={w} ctrl={ctrl} launch={launch}
                running={ctrl.running.has(w.session)} editing={ctrl.editingId === w.id} />
            ))}
          </div>
        )}
    </section>
  );
}

function agentCounts(panes) {
  const counts = new Map();
  for (const p of panes) {
    const id = agentOf(p.agentId).id;
    counts.set(id, (counts.get(id) ?? 0) + 1);
  }
  return [...counts];
}

export function WorkspaceCard({ w, ctrl, launch, running, editing }) {
  const shape = gridShape(w.layout, w.panes.length);
  return (
    <div class={`card ws-card${editing ? ' editing' : ''}`} data-id={w.id}>
      <div class="ws-head">
        <span class="ws-name">{w.name}</span>
        <span class={`dot${running ? ' on' : ''}`} title={running ? 'running' : 'stopped'} />
        <button type="button" class="x" title="delete" onClick={() => ctrl.remove(w)}>×</button>
      </div>
      <div class="ws-meta">
        {shape.rows > 1 && shape.cols > 1 && <span class="grid-badge">{`${shape.rows} × ${shape.cols}`}</span>}
        <span>{paneCountText(w.panes.length)}</span>
      </div>
      <div class="chips">
        {agentCounts(w.panes).map(([id, n]) => (
          <span class="chip" key={id}>{agentOf(id).label} <span class="dim">{`×${n}`}</span></span>
        ))}
      </div>
      <div class="ws-buttons">
        {running ? (
          <>
            <button type="button" class="btn primary" onClick={() => launch(w, false)}>reattach</button>
            <button type="button" class="btn" onClick={() => ctrl.kill(w)}>kill</button>
          </>
        ) : (
          <button type="button" class="btn primary" onClick={() => launch(w, false)}>launch</button>
        )}
        <button type="button" class="btn" onClick={() => ctrl.setEditing(editing ? null : w.id)}>
          {editing ? 'close' : 'edit'}
        </button>
        <button type="button" class="btn" title="duplicate this workspace as a new independent copy"
          onClick={() => ctrl.clone(w)}>clone</button>
      </div>
    </div>
  );
}

function paneChoices(n) {
  const out = Array.from({ length: 16 }, (_, i) => i + 1);
  if (n > 16 || n < 1) { out.push(n); out.sort((a, b) => a - b); }
  return out;
}

export function WorkspaceEditor({ ctrl, w, running, launch }) {
  const [shellShown, setShellShown] = useState(true);
  const [shellFocus, setShellFocus] = useState(0);
  const [prefill, setPrefill] = useState({ text: '', seq: 0 });
  const nameRef = useRef(null);

  useEffect(() => {
    nameRef.current?.focus();
    nameRef.current?.select();
  }, []);

  // Always edit the record as it stands in the list now.
  const change = (fn) => {
    const cur = ctrl.byId(w.id);
    if (cur) ctrl.replace(fn(cur));
  };
  // A running window is never rebuilt from the record, so a change of its
  // panes waits for the next launch; saying so keeps the user from expecting
  // the window to follow (a later drop would refuse to guess).
  const changePanes = (fn) => {
    const cur = ctrl.byId(w.id);
    if (!cur) return;
    const next = fn(cur);
    ctrl.replace(next);
    const same = next.panes.length === cur.panes.length && next.panes.every((p, i) => p.agentId === cur.panes[i].agentId);
    if (running && !same) ctrl.setStatus(runningKeepsPanes(cur.name));
  };
  const withCwd = (cur, cwd) => {
    const next = { ...cur };
    if (cwd) next.cwd = cwd; else delete next.cwd;
    return next;
  };

  const onCwdInput = (e) => {
    const text = e.currentTarget.value;
    if (isShellCommand(text)) {
      change((cur) => withCwd(cur, null));
      e.currentTarget.value = '';
      setShellShown(true);
      setPrefill((p) => ({ text, seq: p.seq + 1 }));
      return;
    }
    change((cur) => withCwd(cur, text));
  };

  const browse = async () => {
    try {
      const picked = await pickFolder('Choose working directory', w.cwd ?? null);
      if (typeof picked === 'string' && picked) change((cur) => withCwd(cur, picked));
    } catch (e) {
      ctrl.setStatus(`error: ${errText(e)}`);
    }
  };

  const doLaunch = () => {
    const cur = ctrl.byId(w.id);
    if (cur) launch(cur, true);
  };

  const onKeyDown = (e) => {
    if (e.key !== 'Enter' || e.shiftKey || e.metaKey || e.ctrlKey || e.altKey) return;
    const t = e.target;
    if (t.closest?.('button, textarea, .shell')) return;
    e.preventDefault();
    doLaunch();
  };

  const n = w.panes.length;
  const rows = rowSplit(w.layout, n);
  let at = 0;

  return (
    <section class="editor" onKeyDown={onKeyDown} data-id={w.id}>
      <div class="ed-head">
        <span class="ed-title">{`edit: ${w.name}`}</span>
        <span class="hint">Tab to move · Enter to launch · Esc to close</span>
        <button type="button" class="btn sm" onClick={() => ctrl.setEditing(null)}>close</button>
      </div>
      <label class="row">
        <span class="lbl">name</span>
        <input ref={nameRef} class="field" name="name" value={w.name}
          onInput={(e) => { const v = e.currentTarget.value; change((cur) => ({ ...cur, name: v })); }} />
      </label>
      <div class="row">
        <span class="lbl">working directory</span>
        <input class="field mono" name="cwd" value={w.cwd ?? ''} placeholder="~/projects/foo or /absolute/path (optional)"
          onInput={onCwdInput} />
        <button type="button" class="btn" onClick={browse}>Browse…</button>
        <button type="button" class="btn" title="navigate with cd/ls"
          onClick={() => { setShellShown(!shellShown); if (!shellShown) setShellFocus((x) => x + 1); }}>
          {shellShown ? 'hide' : '>_'}
        </button>
      </div>
      {/* Hidden, not removed: the shell keeps its folder, output and history,
          and showing it again does not list or pick a folder anew. */}
      <PathShell hidden={!shellShown} start={w.cwd || '~'} focus={shellFocus} prefill={prefill}
        onPick={(path) => change((cur) => (cur.cwd === path ? cur : withCwd(cur, path)))} />
      <label class="row">
        <span class="lbl">project preflight</span>
        <input type="checkbox" name="preflight" checked={w.preflight}
          onChange={(e) => {
            const on = e.currentTarget.checked;
            if (on) setDismissed(ctrl.storage, w.id, false);
            change((cur) => ({ ...cur, preflight: on }));
          }} />
        <span class="hint">on launch: git init + agentic engineering standard (CLAUDE.md, decisions/, PR template, commit-msg hook) + first commit — then offer to publish privately to GitHub</span>
      </label>
      <label class="row">
        <span class="lbl">panes</span>
        <select name="panes" value={String(n)}
          onChange={(e) => { const k = Number(e.currentTarget.value); changePanes((cur) => resizeWorkspace(cur, k)); }}>
          {paneChoices(n).map((k) => <option key={k} value={String(k)}>{k}</option>)}
        </select>
      </label>
      <div class="row top">
        <span class="lbl">agent per pane</span>
        <div class="pane-grid">
          {rows.map((count, r) => {
            const start = at;
            at += count;
            return (
              <div class="pane-row" key={r}>
                {w.panes.slice(start, start + count).map((p, j) => {
                  const i = start + j;
                  return (
                    <select key={i} name={`pane-${i}`} value={agentOf(p.agentId).id}
                      onChange={(e) => {
                        const id = e.currentTarget.value;
                        changePanes((cur) => ({ ...cur, panes: cur.panes.map((q, k) => (k === i ? { agentId: id } : q)) }));
                      }}>
                      {AGENTS.map((a) => <option key={a.id} value={a.id}>{a.label}</option>)}
                    </select>
                  );
                })}
              </div>
            );
          })}
          <div class="set-all">
            <span class="dim">set all to:</span>
            {AGENTS.map((a) => (
              <button type="button" class="btn sm" key={a.id}
                onClick={() => changePanes((cur) => ({ ...cur, panes: cur.panes.map(() => ({ agentId: a.id })) }))}>
                {a.label}
              </button>
            ))}
          </div>
        </div>
      </div>
      <div class="row">
        <button type="button" class="btn primary" onClick={doLaunch}>
          {running ? 'reattach' : 'launch'} <span class="kbd">⏎</span>
        </button>
        <span class="hint">{`launches in ${words.terminal} and jumps you into the pane`}</span>
      </div>
    </section>
  );
}

export function PathShell({ hidden, start, focus, prefill, onPick }) {
  const [dir, setDir] = useState(null);
  const [lines, setLines] = useState([]);
  const [input, setInput] = useState('');
  const [history, setHistory] = useState([]);
  const [pos, setPos] = useState(null);
  const inputRef = useRef(null);
  const outRef = useRef(null);
  const dirRef = useRef(null);
  dirRef.current = dir;

  const add = (...ls) => setLines((old) => [...old, ...ls]);
  const listing = (l) => ({ kind: 'list', items: visibleListing(l) });
  const ls = (input, base) => invoke('list_dir', { input, base });

  useEffect(() => {
    (async () => {
      try {
        const l = await ls(start, null);
        setDir(l.path);
        onPick(l.path);
        setLines([listing(l)]);
      } catch (e) {
        // A folder that cannot be listed: show home, but leave the saved folder alone.
        try {
          const home = await ls('~', null);
          setDir(home.path);
          setLines([{ kind: 'err', text: errText(e) }, listing(home)]);
        } catch (e2) {
          setLines([{ kind: 'err', text: errText(e2) }]);
        }
      }
    })();
  }, []);

  useEffect(() => {
    if (focus > 0) inputRef.current?.focus();
  }, [focus]);

  useEffect(() => {
    if (prefill.seq === 0) return;
    setInput(prefill.text);
    const el = inputRef.current;
    if (el) {
      el.value = prefill.text;
      el.focus();
      el.setSelectionRange(prefill.text.length, prefill.text.length);
    }
  }, [prefill.seq]);

  useEffect(() => {
    const el = outRef.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [lines]);

  const run = async (raw) => {
    const d = dirRef.current;
    add({ kind: 'cmd', text: `${d ?? ''} $ ${raw}` });
    setInput('');
    if (raw.trim() !== '') { setHistory((h) => [...h, raw]); }
    setPos(null);
    const t = raw.trim();
    const sp = t.search(/\s/);
    const cmd = sp < 0 ? t : t.slice(0, sp);
    const arg = sp < 0 ? '' : t.slice(sp).trim();
    if (cmd === '') return;
    try {
      if (cmd === 'pwd') add({ kind: 'out', text: d ?? '' });
      else if (cmd === 'ls') add(listing(await ls(arg || '.', d)));
      else if (cmd === 'cd') {
        const l = await ls(arg || '~', d);
        setDir(l.path);
        dirRef.current = l.path;
        onPick(l.path);
        add(listing(l));
      } else if (cmd === 'mkdir') {
        if (!arg) { add({ kind: 'err', text: 'mkdir: missing operand' }); return; }
        const made = await invoke('create_dir', { input: arg, base: d });
        const l = await ls('.', d);
        add({ kind: 'out', text: `created ${made}` }, listing(l));
      } else {
        add({ kind: 'err', text: `unknown command: ${cmd}  (try: cd, ls, pwd, mkdir)` });
      }
    } catch (e) {
      add({ kind: 'err', text: errText(e) });
    }
  };

  const complete = async () => {
    const parts = completionParts(input);
    if (!parts) return;
    const d = dirRef.current;
    const absolute = parts.folder.startsWith('/') || parts.folder.startsWith('~');
    let l;
    try {
      l = absolute ? await ls(parts.folder, null) : await ls(parts.folder || '.', d);
    } catch { return; }
    const cands = completionCandidates(l, parts.name);
    if (cands.length === 0) return;
    const head = `${parts.cmd}${parts.gap}${parts.folder}`;
    if (cands.length === 1) { setInput(head + cands[0]); return; }
    const common = commonStart(cands);
    if (common.length > parts.name.length) setInput(head + common);
    add({ kind: 'list', items: cands.map((c) => ({ name: c, dir: c.endsWith('/') })) });
  };

  const onKeyDown = (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      run(e.currentTarget.value);
    } else if (e.key === 'Tab' && !e.shiftKey) {
      if (completionParts(input)) { e.preventDefault(); complete(); }
    } else if (e.key === 'ArrowUp') {
      if (history.length === 0) return;
      e.preventDefault();
      const p = pos === null ? history.length - 1 : Math.max(0, pos - 1);
      setPos(p);
      setInput(history[p]);
    } else if (e.key === 'ArrowDown') {
      if (pos === null) return;
      e.preventDefault();
      if (pos + 1 < history.length) { setPos(pos + 1); setInput(history[pos + 1]); } else { setPos(null); setInput(''); }
    }
  };

  return (
    <div class="shell" hidden={hidden}>
      <div class="shell-out" ref={outRef}>
        {lines.map((l, i) => {
          if (l.kind === 'list') {
            if (l.items.length === 0) return <div key={i} class="sh-out">(empty)</div>;
            return (
              <div key={i} class="sh-list">
                {l.items.map((it) => <span key={it.name} class={it.dir ? 'sh-dir' : 'sh-file'}>{it.name}</span>)}
              </div>
            );
          }
          return <div key={i} class={`sh-${l.kind}`}>{l.text}</div>;
        })}
      </div>
      <div class="shell-in">
        <span class="sh-prompt">{`${dir ?? ''} $`}</span>
        <input ref={inputRef} class="sh-input" value={input} spellcheck={false} autocomplete="off"
          placeholder="cd, ls, pwd, mkdir — Tab to complete, ↑ history"
          onInput={(e) => setInput(e.currentTarget.value)} onKeyDown={onKeyDown} />
      </div>
    </div>
  );
}

export function PublishBar({ ctrl }) {
  const offer = ctrl.publishOffer;
  const [busy, setBusy] = useState(false);
  return (
    <div class="publish">
      <span>
        <b>{offer.name}</b>{' is a local-only repo. Create a private GitHub repo '}<code>{offer.repo}</code>{' and push?'}
      </span>
      <button type="button" class="btn primary" disabled={busy}
        onClick={async () => { setBusy(true); await ctrl.publish(); setBusy(false); }}>
        {busy ? 'publishing…' : 'create & push'}
      </button>
      <button type="button" class="btn" disabled={busy} onClick={() => ctrl.dismissPublish()}>not now</button>
    </div>
  );
}
