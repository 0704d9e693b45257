// The one way the interface reaches the backend. Inside the desktop app the
// shell injects a script message handler named "qm" that answers a Promise of
// {ok, value} or {ok:false, error}; in a plain browser (the test server) the
// same call goes to POST /invoke with the token taken from the URL fragment.

let token = null;

function pageToken() {
  if (token === null) {
    const m = /(?:^#|&)t=([0-9a-fA-F]+)/.exec(globalThis.location?.hash ?? '');
    token = m ? m[1] : '';
  }
  return token;
}

function unwrap(answer) {
  if (answer && answer.ok === true) return answer.value === undefined ? null : answer.value;
  const e = answer && typeof answer.error === 'string' ? answer.error : 'no answer from the app';
  throw new Error(e);
}

function nativeHandler() {
  return globalThis.window?.webkit?.messageHandlers?.qm ?? null;
}

export async function invoke(cmd, args = {}) {
  const handler = nativeHandler();
  if (handler) return unwrap(await handler.postMessage({ cmd, args }));
  const res = await fetch('/invoke', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-QM-Token': pageToken() },
    body: JSON.stringify({ cmd, args }),
  });
  if (!res.ok) throw new Error(`bridge answered HTTP ${res.status}`);
  return unwrap(await res.json());
}

// The text of a rejection, as the command gave it.
export function errText(e) {
  if (e instanceof Error) return e.message;
  return typeof e === 'string' ? e : String(e);
}

// Shell services, carried over the same bridge.
export function pickFolder(title, startAt) {
  return invoke('pick_folder', { title, default_path: startAt ?? null });
}

export function openUrl(url) {
  return invoke('open_url', { url });
}
