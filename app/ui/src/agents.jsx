import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke, errText } from './bridge.js';
import { usePoll } from './hooks.js';
import { runAge, pathText, isLive, paneColour, stateText } from './texts.js';
import { words } from './words.js';

export const BOARD_POLL_MS = 3000;
export const MUTE_POLL_MS = 5000;
export const PIN_POLL_MS = 5000;
export const VOLUME_DEBOUNCE_MS = 220;
export const MUTE_MINUTES = 60;
const STRETCH = 2.1;

export function AgentsBoard() {
  const [rows, setRows] = useState([]);
  const [windows, setWindows] = useState([]);
  const [error, setError] = useState(null);
  const [ready, setReady] = useState(false);
  const last = useRef(null);
  const busy = useRef(false);
  const again = useRef(false);

  // A timer's poll is skipped while one runs; a jump's poll (again) follows
  // the running one, so an answer from before the jump never lands last.
  const poll = async (followUp = false) => {
    if (busy.current) { if (followUp) again.current = true; return; }
    busy.current = true;
    try {
      const board = await invoke('attention_board', {});
      const text = JSON.stringify(board);
      if (text !== last.current) {
        last.current = text;
        const live = isLive(board.rows);
        setRows(board.rows.map((r, i) => ({ ...r, live: i === live })));
        setWindows(board.windows);
      }
      setError(null);
    } catch (e) {
      setError(errText(e));
    } finally {
      busy.current = false;
      setReady(true);
    }
    if (again.current) {
      again.current = false;
      await poll();
    }
  };
  usePoll(() => poll(), BOARD_POLL_MS);

  const jump = async (pane) => {
    try {
      await invoke('attention_goto', { pane });
    } catch (e) {
      setError(errText(e));
      return;
    }
    poll(true);
  };

  const unsent = rows.filter((r) => r.kind === 'unsent').length;
  const needYou = rows.filter((r) => r.kind !== 'working').length;
  const working = rows.length - needYou;

  return (
    <section class="board agents">
      <div class="board-head">
        <h2>agents</h2>
        {unsent > 0 && <span class="pill unsent">{`${unsent} never sent`}</span>}
        {needYou > 0 && <span class="pill need">{`${needYou} need you`}</span>}
        {working > 0 && <span class="pill work">{`${working} working`}</span>}
        <span class="spacer" />
        <ChimeVolume />
        <ChimeDevice />
        <PresenceButton />
        <SplitPinSelect windows={windows} />
      </div>
      {ready && (
        <>
          {windows.length > 0 && <WindowMaps windows={windows} />}
          {error !== null && <div class="errbox">{`could not read the queue — ${error}`}</div>}
          {error === null && rows.length === 0 && (
            <div class="calm"><span class="ok">✓</span> no agents running</div>
          )}
          <div class="run-cards">
            {rows.map((r) => <RunNode key={r.pane} row={r} onJump={() => jump(r.pane)} />)}
          </div>
        </>
      )}
    </section>
  );
}

export function WindowMaps({ windows }) {
  return (
    <div class="maps">
      <div class="map-key">
        <span><i style={{ background: '#8ab4ff' }} />working</span>
        <span><i style={{ background: '#e5c04a' }} />needs you</span>
        <span><i style={{ background: '#262626' }} />idle</span>
      </div>
      <div class="map-list">
        {windows.map((w) => (
          <div class="map" key={w.window}>
            <svg class="map-draw" viewBox={`0 0 ${Math.max(w.cols, 1)} ${Math.max(w.rows, 1) * STRETCH}`}
              preserveAspectRatio="xMidYMid meet">
              {w.panes.map((p) => (
                <rect key={p.pane} x={p.left + 0.9} y={p.top * STRETCH + 0.9}
                  width={Math.max(p.width - 1.8, 1)} height={Math.max(p.height * STRETCH - 1.8, 1)}
                  rx="2.5" fill={paneColour(p.state, p.colour)} opacity={p.state === 'working' ? 0.95 : 0.55}
                  class="map-pane" data-pane={p.pane}
                  onClick={() => invoke('attention_goto', { pane: p.pane }).catch(() => {})}>
                  <title>{`${p.pane} · ${p.cmd} · ${p.state}`}</title>
                </rect>
              ))}
            </svg>
            <div class="map-name" title={w.window}>{w.name}</div>
          </div>
        ))}
      </div>
    </div>
  );
}

const TINT = { green: 'tint-green', yellow: 'tint-yellow', colour208: 'tint-orange', red: 'tint-red' };

export function RunNode({ row, onJump }) {
  const [open, setOpen] = useState(false);
  const todos = row.progress?.todos ?? null;
  const tool = row.progress?.tool ?? null;
  const pct = todos && todos.total > 0 ? Math.round((todos.done / todos.total) * 100) : null;
  const cls = ['card', 'run', TINT[row.colour] ?? 'tint-working', row.live ? 'live' : ''].join(' ');
  return (
    <div class={cls} data-pane={row.pane} onClick={() => setOpen(!open)}>
      <div class="run-top">
        <span class="path">{pathText(row.cwd, row.pane)}</span>
        <span class="state">{stateText(row.kind, row.live)}</span>
      </div>
      <div class="run-title">{row.window || row.pane}</div>
      {row.asking && <div class="asking">{row.asking}</div>}
      <div class="run-meta">
        <span>
          {todos ? `${todos.done} of ${todos.total} tasks` : 'no plan yet'}
          {todos?.doing ? ` · ${todos.doing}` : ''}
        </span>
        <span class="age" title={row.kind === 'working' ? 'since its last tool call' : 'waiting this long'}>
          {tool ? `${tool} · ` : ''}{runAge(row.age)}
        </span>
      </div>
      {pct !== null && <div class="bar"><div class="bar-fill" style={{ width: `${pct}%` }} /></div>}
      <div class="run-foot">
        <span class="toggle">{open ? 'HIDE TASKS ↑' : 'SHOW TASKS ↓'}</span>
        <button type="button" class="btn sm" onClick={(e) => { e.stopPropagation(); onJump(); }}>jump</button>
      </div>
      {open && (
        <ul class="tasks">
          {(todos?.items ?? []).length === 0
            ? <li class="dim">no plan written yet</li>
            : todos.items.map((it, i) => {
              const [mark, label, cls2] = it.status === 'completed' ? ['✓', 'Completed', 'done']
                : it.status === 'in_progress' ? ['◐', 'In progress', 'doing'] : ['○', 'Pending', 'pending'];
              return (
                <li key={i} class={cls2}>
                  <span class="mark">{mark}</span>
                  <span class="content">{it.content}</span>
                  <span class={`pill ${cls2}`}>{label}</span>
                </li>
              );
            })}
        </ul>
      )}
    </div>
  );
}

export function ChimeVolume() {
  const [level, setLevel] = useState(null);
  const [error, setError] = useState(null);
  const timer = useRef(null);
  useEffect(() => {
    invoke('attention_volume', {}).then((v) => { setLevel(v); setError(null); }, (e) => setError(errText(e)));
    return () => clearTimeout(timer.current);
  }, []);
  if (level === null && error === null) return null;
  const onInput = (e) => {
    const v = Number(e.currentTarget.value);
    setLevel(v);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      invoke('attention_set_volume', { level: v }).then(() => setError(null), (err) => setError(errText(err)));
    }, VOLUME_DEBOUNCE_MS);
  };
  const v = level ?? 0;
  return (
    <label class="chime-volume" title={error ?? 'how loud the agent chimes are — plays one as you drag'}>
      <span class="icon">{v === 0 ? '🔇' : '🔊'}</span>
      <input type="range" min="0" max="100" step="5" value={v} disabled={error !== null} onInput={onInput}
        aria-label="chime volume" />
      <span class="reading">{error !== null ? '—' : v === 0 ? 'off' : `${v}%`}</span>
    </label>
  );
}

export function ChimeDevice() {
  const [device, setDevice] = useState(null);
  const [devices, setDevices] = useState([]);
  const [error, setError] = useState(null);
  const load = async () => {
    try {
      const [d, list] = await Promise.all([invoke('attention_device', {}), invoke('attention_devices', {})]);
      setDevice(d);
      setDevices(list);
      setError(null);
    } catch (e) {
      setError(errText(e));
    }
  };
  useEffect(() => { load(); }, []);
  if (device === null && error === null) return null;
  const value = device ?? 'auto';
  const def = devices.find((d) => d.is_default);
  const missing = value !== 'auto' && !devices.some((d) => d.uid === value);
  const title = error ?? (missing
    ? 'the pinned device is not connected — chimes are following Sound settings until it comes back, or until you pick another'
    : 'which output the agent chimes come out of — plays one when you pick');
  const choose = async (e) => {
    const uid = e.currentTarget.value;
    setDevice(uid);
    let failed = null;
    try {
      await invoke('attention_set_device', { uid });
    } catch (err) {
      failed = errText(err);
    }
    await load();
    if (failed !== null) setError(failed);
  };
  return (
    <select class={`chime-device${missing ? ' amber' : ''}`} value={value} title={title} disabled={error !== null}
      aria-label="chime output device" onMouseDown={() => load()} onChange={choose}>
      <option value="auto">{def ? `Sound settings · ${def.name}` : 'Sound settings'}</option>
      {devices.map((d) => <option key={d.uid} value={d.uid}>{d.name}</option>)}
      {missing && <option value={value}>{`${value} (not connected)`}</option>}
    </select>
  );
}

export function PresenceButton() {
  const [left, setLeft] = useState(null);
  const [error, setError] = useState(null);
  const poll = async () => {
    try {
      setLeft(await invoke('attention_mute_remaining', {}));
      setError(null);
    } catch (e) {
      setError(errText(e));
    }
  };
  usePoll(poll, MUTE_POLL_MS);
  if (left === null && error === null) return null;
  const muted = (left ?? 0) > 0;
  const click = async () => {
    const minutes = muted ? 0 : MUTE_MINUTES;
    setLeft(minutes * 60);
    try {
      await invoke('attention_set_mute', { minutes });
    } catch (e) {
      setError(errText(e));
    }
    poll();
  };
  if (error !== null) {
    return <button type="button" class="btn sm presence" disabled title={error}>—</button>;
  }
  return muted ? (
    <button type="button" class="btn sm presence muted" onClick={click}
      title="silent — no toast, no chime, no banner, and the banners that were already up have been cleared. The queue is still filling, and pane colours still change in the terminal. Click to un-mute.">
      {`🔕 silent ${Math.ceil(left / 60)}m`}
    </button>
  ) : (
    <button type="button" class="btn sm presence" onClick={click}
      title={`silence the toast, chime and banner for ${MUTE_MINUTES} minutes, and clear the banners already on screen. The queue keeps filling; pane colours in the terminal still change.`}>
      🔔 present
    </button>
  );
}

export function SplitPinSelect({ windows }) {
  const [pin, setPin] = useState(undefined);
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const poll = async () => {
    try {
      setPin(await invoke('pin_status', {}));
      setError(null);
    } catch (e) {
      setError(errText(e));
      setPin((p) => (p === undefined ? null : p));
    }
  };
  usePoll(poll, PIN_POLL_MS);
  if (pin === undefined) return null;
  const value = pin?.window ?? '';
  const choose = async (e) => {
    const w = e.currentTarget.value;
    setBusy(true);
    let failed = null;
    try {
      if (w === '') await invoke('pin_clear', {}); else await invoke('pin_set', { window: w });
    } catch (err) {
      failed = errText(err);
    }
    await poll();
    if (failed !== null) setError(failed);
    setBusy(false);
  };
  const known = windows.some((w) => w.window === value);
  const title = error ?? (value
    ? 'pinned on the right half of the grid window. Every jump loads into the left half; a jump to this workspace just moves focus right. Pick off to close the split.'
    : `pin a workspace beside the grid, ${words.pin_window}`);
  return (
    <select class={`pin-select${value ? ' pinned' : ''}${error ? ' amber' : ''}`} value={value} title={title}
      disabled={busy} aria-label="side by side" onChange={choose}>
      <option value="">Side by side: off</option>
      {windows.map((w) => <option key={w.window} value={w.window}>{`Pinned: ${w.name}`}</option>)}
      {value && !known && <option value={value}>{`Pinned: ${value}`}</option>}
    </select>
  );
}
