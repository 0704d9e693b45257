import { useEffect, useMemo, useState, useRef } from 'preact/hooks';
import { invoke } from './bridge.js';
import { Controller } from './registry.js';
import { WINDOW_TICK_MS } from './window_tick.js';
import { QUEUE_POLL_MS } from './requests.js';
import { OWED_POLL_MS } from './owed_poll.js';
import { useForceUpdate, usePoll, useInterval } from './hooks.js';
import { WorkspacesTab, WorkspaceEditor } from './workspaces.jsx';
import { AgentsBoard } from './agents.jsx';
import { OwedBoard } from './owed.jsx';
import { QuickOpen } from './palette.jsx';
import { SettingsTab } from './settings.jsx';
import { words } from './words.js';

const memoryStorage = () => {
  const m = new Map();
  return {
    getItem: (k) => (m.has(k) ? m.get(k) : null),
    setItem: (k, v) => m.set(k, String(v)),
    removeItem: (k) => m.delete(k),
  };
};

function pageStorage() {
  try { return window.localStorage ?? memoryStorage(); } catch { return memoryStorage(); }
}

export function AppRoot() {
  const update = useForceUpdate();
  const ctrl = useMemo(() => new Controller({ invoke, storage: pageStorage(), onChange: () => update() }), []);
  const [tab, setTab] = useState('agents');
  const [paletteOpen, setPaletteOpen] = useState(false);
  const [setupNeed, setSetupNeed] = useState(null);
  const [wizard, setWizard] = useState(false);
  const wizardOnce = useRef(false);

  const readSetup = async (first) => {
    try {
      const need = await invoke('setup_status', {});
      setSetupNeed(need);
      if (first && need.state !== 'current' && !wizardOnce.current) {
        wizardOnce.current = true;
        setWizard(true);
        setTab('settings');
      }
    } catch { /* the set-up state stays unknown */ }
  };

  useEffect(() => {
    readSetup(true);
    ctrl.start();
  }, []);

  usePoll(() => ctrl.windowTick(), WINDOW_TICK_MS);
  useInterval(() => ctrl.pollLaunches(), QUEUE_POLL_MS);
  useInterval(() => ctrl.pollCreates(), QUEUE_POLL_MS);
  usePoll(() => ctrl.pollOwed(), OWED_POLL_MS);

  const launch = (w, focus) => ctrl.launch(w, focus);

  const newGrid = () => { setTab('workspaces'); ctrl.addNew(); };

  const state = useRef({});
  state.current = { paletteOpen, editingId: ctrl.editingId };
  useEffect(() => {
    const onKey = (e) => {
      const { paletteOpen: open, editingId } = state.current;
      const mod = (e.metaKey || e.ctrlKey) && !e.altKey && !e.shiftKey;
      const k = e.key.toLowerCase();
      if (mod && k === 'n') {
        if (!open) { e.preventDefault(); newGrid(); }
        return;
      }
      if (mod && (k === 'k' || k === 'p')) {
        e.preventDefault();
        if (open && e.ctrlKey && !e.metaKey && k === 'p') return; // the palette moves up
        setPaletteOpen(!open);
        return;
      }
      if (e.key === 'Escape' && !open && editingId) ctrl.setEditing(null);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const chooseTab = (t) => {
    if (t === 'settings') setWizard(setupNeed ? setupNeed.state !== 'current' : false);
    setTab(t);
  };

  const needYou = ctrl.owed.filter((o) => o.verdict !== 'FYI').length;
  const editing = ctrl.editingId ? ctrl.byId(ctrl.editingId) : null;

  const tabs = [
    { id: 'agents', label: 'agents' },
    { id: 'owed', label: 'owed', title: 'agents that finished and never got a reply from you', badge: needYou },
    { id: 'workspaces', label: 'workspaces' },
    { id: 'settings', label: 'settings', title: 'setup, options and uninstall' },
  ];

  return (
    <div class="app">
      <header class="top">
        <span class="title">quiltmark</span>
        <nav class="tabs" role="tablist">
          {tabs.map((t) => (
            <button type="button" role="tab" key={t.id} class={`tab${tab === t.id ? ' on' : ''}`}
              aria-selected={tab === t.id} title={t.title} data-tab={t.id} onClick={() => chooseTab(t.id)}>
              {t.label}
              {t.badge > 0 && <span class="badge">{t.badge}</span>}
            </button>
          ))}
        </nav>
        {tab === 'workspaces' && (
          <button type="button" class="btn sm" title={`new grid (${words.mod}N)`} onClick={newGrid}>
            + grid <span class="kbd">{`${words.mod}N`}</span>
          </button>
        )}
        <button type="button" class="btn sm" title={`quick open — search and launch a workspace (${words.mod}K)`}
          onClick={() => setPaletteOpen(true)}>
          open… <span class="kbd">{`${words.mod}K`}</span>
        </button>
        <span class="status" role="status" title={ctrl.statusFull || undefined}
          onMouseEnter={() => ctrl.holdStatus(true)} onMouseLeave={() => ctrl.holdStatus(false)}>{ctrl.status}</span>
      </header>
      <main class="view">
        {tab === 'agents' && <AgentsBoard />}
        {tab === 'owed' && <OwedBoard ctrl={ctrl} />}
        {tab === 'workspaces' && <WorkspacesTab ctrl={ctrl} launch={launch} />}
        {tab === 'settings' && (
          <SettingsTab need={setupNeed} wizard={wizard}
            onWizardDone={async () => { await readSetup(false); setWizard(false); setTab('agents'); }}
            openWizard={() => setWizard(true)} reread={() => readSetup(false)} />
        )}
        {editing && (
          <WorkspaceEditor key={editing.id} ctrl={ctrl} w={editing} running={ctrl.running.has(editing.session)}
            launch={launch} />
        )}
      </main>
      {paletteOpen && (
        <QuickOpen workspaces={ctrl.list} running={ctrl.running}
          onClose={() => setPaletteOpen(false)}
          onLaunch={(w) => { setPaletteOpen(false); launch(w, true); }}
          onEdit={(w) => { setPaletteOpen(false); ctrl.setEditing(w.id); }}
          onAddPane={(w, agentId) => { setPaletteOpen(false); ctrl.addPane(w, agentId); }}
          onDropPane={(w, index) => { setPaletteOpen(false); ctrl.dropPane(w, index); }} />
      )}
    </div>
  );
}
