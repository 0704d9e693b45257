import { useEffect, useState } from 'preact/hooks';
import { invoke, errText } from './bridge.js';
import { owedAge, pathText, messageTail, needsYou } from './texts.js';
import { words } from './words.js';

export function OwedBoard({ ctrl }) {
  const [drafts, setDrafts] = useState({});
  const [actionError, setActionError] = useState(null);
  const rows = ctrl.owed;
  const first = rows.filter((r) => r.verdict !== 'FYI');
  const fyi = rows.filter((r) => r.verdict === 'FYI');

  const act = async (fn) => {
    try {
      await fn();
      return true;
    } catch (e) {
      setActionError(errText(e));
      return false;
    } finally {
      ctrl.refreshOwed();
    }
  };

  const card = (r) => (
    <OwedCard key={r.pane} row={r} draft={drafts[r.pane] ?? ''}
      setDraft={(t) => setDrafts((d) => ({ ...d, [r.pane]: t }))}
      onSend={async (text) => {
        const ok = await act(() => invoke('attention_reply', { pane: r.pane, text }));
        if (ok) {
          setDrafts((d) => ({ ...d, [r.pane]: '' }));
          setActionError(null);
        }
      }}
      onGoto={() => act(() => invoke('attention_goto', { pane: r.pane }))}
      onDismiss={() => act(() => invoke('attention_owed_dismiss', { pane: r.pane }))} />
  );

  const boxError = actionError ?? (ctrl.owedError !== null ? `could not read owed panes: ${ctrl.owedError}` : null);

  return (
    <section class="board owed">
      <div class="board-head">
        <h2>owed a reply</h2>
        {first.length > 0 && <span class="pill need">{`${first.length} need you`}</span>}
        {fyi.length > 0 && <span class="pill fyi">{`${fyi.length} just reporting`}</span>}
      </div>
      {boxError !== null && <div class="errbox">{boxError}</div>}
      {ctrl.owedError === null && rows.length === 0 && (
        <div class="calm"><span class="ok">✓</span> nothing owed: every finished agent has had a reply</div>
      )}
      <div class="owed-cards">{first.map(card)}</div>
      {fyi.length > 0 && (
        <>
          <h3 class="fyi-head">Just reporting, nothing asked of you</h3>
          <div class="owed-cards">{fyi.map(card)}</div>
        </>
      )}
      <QuestionCheck />
    </section>
  );
}

export function OwedCard({ row, draft, setDraft, onSend, onGoto, onDismiss }) {
  const [whole, setWhole] = useState(false);
  const [sending, setSending] = useState(false);
  const isFyi = row.verdict === 'FYI';
  const need = needsYou(row);
  const tail = messageTail(row.message);
  const message = row.message.trim();
  const send = async () => {
    const text = draft.trim();
    if (!text || sending) return;
    setSending(true);
    await onSend(text);
    setSending(false);
  };
  return (
    <div class={`card owed-card${need ? ' needs' : ''}${isFyi ? ' fyi' : ''}`} data-pane={row.pane}>
      <div class="owed-top">
        <span class="path">{pathText(row.cwd, row.pane)}</span>
        <span class="state">
          {need ? 'Needs you' : isFyi ? 'Just reporting' : 'Finished'}
          {` · ${owedAge(row.age)}`}
          {row.queued ? ' · still in the queue' : ''}
        </span>
      </div>
      <div class="run-title">{row.window || row.pane}</div>
      {row.why !== '' && <div class="why">{row.why}</div>}
      {message === ''
        ? <div class="message dim">No message captured. Go to the pane to read it.</div>
        : (
          <div class={`message${tail.folded ? ' foldable' : ''}`}
            onClick={() => tail.folded && setWhole(!whole)}>
            {tail.folded && !whole ? tail.text : message}
          </div>
        )}
      <textarea class="reply" rows="2" placeholder={`Reply here, ${words.mod}↩ to send`} value={draft}
        onInput={(e) => setDraft(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && (e.metaKey || e.ctrlKey)) { e.preventDefault(); send(); }
        }} />
      <div class="owed-buttons">
        <button type="button" class="btn primary" disabled={draft.trim() === '' || sending} onClick={send}>
          {sending ? 'Sending…' : 'Send'}
        </button>
        <button type="button" class="btn" onClick={onGoto}>Go to pane</button>
        <button type="button" class="btn" onClick={onDismiss}>No reply needed</button>
      </div>
    </div>
  );
}

export function QuestionCheck() {
  const [status, setStatus] = useState(null);
  const [key, setKey] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  useEffect(() => {
    invoke('judge_status', {}).then(setStatus, () => {});
  }, []);
  if (status === null) return null;

  const call = async (cmd, args) => {
    setBusy(true);
    try {
      setStatus(await invoke(cmd, args));
      setKey('');
      setError(null);
    } catch (e) {
      setError(errText(e));
    } finally {
      setBusy(false);
    }
  };

  const shown = status.backends.find((b) => b.active) ?? status.backends[0];
  return (
    <div class="qcheck">
      <h3>Question check</h3>
      <p class="note">{`When an agent finishes, Quiltmark decides whether its reply needs you. By default it decides on ${words.machine} and sends nothing anywhere. With your own key, the end of the reply goes to the provider you pick.`}</p>
      <div class="qrow">
        <select aria-label="Who reads the reply" value={shown?.name} disabled={busy}
          onChange={(e) => call('judge_set_backend', { backend: e.currentTarget.value })}>
          {status.backends.map((b) => <option key={b.name} value={b.name}>{b.label}</option>)}
        </select>
        {shown?.takes_key && (
          <>
            <input type="password" class="field" autocomplete="off" value={key} disabled={busy}
              aria-label={`${shown.name} API key`}
              placeholder={shown.key_set ? 'Key set. Paste a new one to replace it' : `Your ${shown.name} API key`}
              onInput={(e) => setKey(e.currentTarget.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter' && key.trim() !== '' && !busy) {
                  e.preventDefault();
                  call('judge_set_key', { backend: shown.name, key });
                }
              }} />
            <button type="button" class="btn" disabled={busy || key.trim() === ''}
              onClick={() => call('judge_set_key', { backend: shown.name, key })}>Save key</button>
            {shown.key_set && (
              <button type="button" class="btn" disabled={busy}
                onClick={() => call('judge_clear_key', { backend: shown.name })}>Remove key</button>
            )}
          </>
        )}
      </div>
      {shown?.takes_key && !shown.key_set && (
        <p class="note">{`No key yet, so ${words.machine} decides on its own until you add one.`}</p>
      )}
      {error !== null && <div class="err">{error}</div>}
    </div>
  );
}
