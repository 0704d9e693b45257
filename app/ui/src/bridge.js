// The one way the interface reaches the backend. The shell (the app's web
// view, or the test server) defines window.qm before this script runs:
// invoke(cmd, args), pickFolder(opts), openUrl(url), each a Promise of the
// answer that rejects with the error text. Without it, calls go straight to
// the script message handler "qm", or to POST /invoke with the token taken
// from the URL fragment.

const SVC_PICK_FOLDER = 'shell:pick_folder';
const SVC_OPEN_URL = 'shell:open_url';

function unwrap(answer) {
  if (answer && answer.ok === true) return answer.value === undefined ? null : answer.value;
  throw new Error(answer && typeof answer.error === 'string' ? answer.error : 'no answer from the app');
}

function pageToken() {
  const m = /(?:^#|&)t=([0-9a-fA-F]+)/.exec(globalThis.location?.hash ?? '');
  return m ? m[1] : '';
}

async function rawCall(cmd, args) {
  const handler = globalThis.window?.webkit?.messageHandlers?.qm;
  if (handler) {
    const text = await handler.postMessage(JSON.stringify({ cmd, args }));
    return unwrap(typeof text === 'string' ? JSON.parse(text) : text);
  }
  const res = await fetch('/invoke', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-QM-Token': pageToken() },
    body: JSON.stringify({ cmd, args }),
  });
  if (!res.ok) throw new Error(`bridge: HTTP ${res.status}`);
  return unwrap(await res.json());
}

// Rejections always carry an Error whose message is the command's text.
async function call(viaShell, cmd, args) {
  try {
    const qm = globalThis.window?.qm;
    if (qm) return await viaShell(qm);
    return await rawCall(cmd, args);
  } catch (e) {
    throw e instanceof Error ? e : new Error(String(e));
  }
}

export function invoke(cmd, args = {}) {
  return call((qm) => qm.invoke(cmd, args), cmd, args);
}

export function errText(e) {
  if (e instanceof Error) return e.message;
  return typeof e === 'string' ? e : String(e);
}

// Answers the chosen folder's path, or null when the user cancelled.
export function pickFolder(title, startAt) {
  const opts = { title, defaultPath: startAt ?? null };
  return call((qm) => qm.pickFolder(opts), SVC_PICK_FOLDER, opts);
}

export function openUrl(url) {
  return call((qm) => qm.openUrl(url), SVC_OPEN_URL, { url });
}
