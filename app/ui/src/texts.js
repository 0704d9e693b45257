// Small text helpers shared by the views.

export function runAge(s) {
  s = Math.max(0, Math.floor(s));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${s % 60}s`;
  return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
}

export function owedAge(s) {
  s = Math.max(0, Math.floor(s));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
}

// The last part of a working directory, or the pane id when there is none.
export function pathText(cwd, pane) {
  if (!cwd) return pane;
  const i = cwd.lastIndexOf('/');
  return i < 0 ? cwd : cwd.slice(i + 1);
}

// A long message shows its last lines behind an ellipsis until clicked.
export function messageTail(message, max = 8) {
  const text = String(message ?? '').trim();
  const lines = text.split('\n');
  if (lines.length <= max) return { text, folded: false };
  return { text: `…\n${lines.slice(-max).join('\n')}`, folded: true };
}

export function isLive(rows) {
  let best = -1;
  rows.forEach((r, i) => {
    if (r.kind === 'working' && (best < 0 || r.age < rows[best].age)) best = i;
  });
  return best;
}

export const SHELL_WORDS = [
  'ls', 'cd', 'pwd', 'mkdir', 'cat', 'less', 'more', 'tree', 'find', 'grep', 'll',
  'which', 'echo', 'touch', 'rm', 'cp', 'mv', 'vim', 'nano', 'code', 'open',
];

export function isShellCommand(text) {
  const m = /^\s*(\S+)(\s|$)/.exec(text);
  return !!m && SHELL_WORDS.includes(m[1]);
}

export function commonStart(words) {
  if (words.length === 0) return '';
  let p = words[0];
  for (const w of words) {
    let i = 0;
    while (i < p.length && i < w.length && p[i] === w[i]) i++;
    p = p.slice(0, i);
  }
  return p;
}

// Splits a completable shell input: "cd  src/Do" -> {cmd:'cd', gap:'  ', folder:'src/', name:'Do'}.
export function completionParts(input) {
  const m = /^\s*(cd|ls|mkdir)(\s+)(.*)$/.exec(input);
  if (!m) return null;
  const rest = m[3];
  const slash = rest.lastIndexOf('/');
  return {
    cmd: m[1], gap: m[2],
    folder: slash < 0 ? '' : rest.slice(0, slash + 1),
    name: slash < 0 ? rest : rest.slice(slash + 1),
  };
}

// Candidates for a completion from a listing: folders with "/", then files.
export function completionCandidates(listing, name) {
  const showHidden = name.startsWith('.');
  const keep = (n) => (showHidden || !n.startsWith('.')) && n.startsWith(name);
  return [
    ...listing.dirs.filter(keep).map((d) => `${d}/`),
    ...listing.files.filter(keep),
  ];
}

export function visibleListing(listing) {
  return [
    ...listing.dirs.filter((d) => !d.startsWith('.')).map((d) => ({ name: `${d}/`, dir: true })),
    ...listing.files.filter((f) => !f.startsWith('.')).map((f) => ({ name: f, dir: false })),
  ];
}

// Board colours and state words.

const WAITING_COLOURS = { green: '#4ade80', yellow: '#e5c04a', colour208: '#e08c3a', red: '#f87171' };

export function paneColour(state, colour) {
  if (state === 'waiting') return WAITING_COLOURS[colour] ?? '#e5c04a';
  if (state === 'working') return '#8ab4ff';
  return '#262626';
}

export function stateText(kind, live) {
  if (kind === 'working') return live ? 'Editing' : 'Working';
  if (kind === 'unsent') return 'Never sent';
  if (kind === 'input') return 'Needs you';
  return 'Done';
}

// An owed row asks for the user when judged so, or, unjudged, when it asked a question.
export function needsYou(row) {
  return row.verdict === 'NEEDS' || (row.verdict === '' && row.kind === 'input');
}

// A failure of the tmux runner names the whole argument list before tmux's
// own words ("tmux ["kill-pane", "-t", …] failed: can't find pane: 4"). The
// status line shows tmux's words in their place, on one line.
const TMUX_ARGS = /tmux \[(?:"(?:[^"\\]|\\.)*"(?:, )?)*\](?: failed)?: /g;

export function statusText(text) {
  return String(text).replace(TMUX_ARGS, 'tmux: ').replace(/\s+/g, ' ').trim();
}

export function runningKeepsPanes(name) {
  return `${name}: saved — the running window keeps its panes until you kill and launch it again`;
}
