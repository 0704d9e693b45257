// The settings tab: the set-up summary with its uninstall flow, and the
// three-step set-up wizard (requirements, changes, install).
import { useEffect, useState } from 'preact/hooks';
import { invoke, errText, openUrl } from './bridge.js';
import {
  WIZARD, STEPS, STEP_IDS, STALE_NOTICE, actionLabel, summaryText, fixParts, checkMark, planGroups, diffButton,
  diffStartsOpen, diffKind, primaryLabel, outcomeMessages, outcomeReason, uninstallResult, toggled,
} from './setup.js';
import { words, machineStart } from './words.js';

export { summaryText };

function FixHint({ fix }) {
  return (
    <span class="fix">
      {fixParts(fix).map((p, i) => {
        if (p.code !== undefined) return <code key={i}>{p.code}</code>;
        if (p.url !== undefined) {
          return (
            <a key={i} href={p.url} onClick={(e) => { e.preventDefault(); openUrl(p.url).catch(() => {}); }}>{p.link}</a>
          );
        }
        return <span key={i}>{p.text}</span>;
      })}
    </span>
  );
}

function CheckList({ title, checks }) {
  if (checks.length === 0) return null;
  return (
    <div class="checks">
      <h3>{title}</h3>
      <ul>
        {checks.map((c) => (
          <li key={c.what} class={c.ok ? 'ok' : c.required ? 'missing' : 'optional'}>
            <span class="mark">{checkMark(c)}</span> <span class="what">{c.what}</span>
            {!c.ok && <div class="hint-line"><FixHint fix={c.fix} /></div>}
          </li>
        ))}
      </ul>
    </div>
  );
}

function Requirements({ preview, state, busy, checkAgain, next }) {
  const checks = preview.checks;
  const required = checks.filter((c) => c.required);
  const optional = checks.filter((c) => !c.required);
  return (
    <div class="step-check">
      <p>{WIZARD[state][1]}</p>
      <CheckList title="Required" checks={required} />
      <CheckList title="Optional" checks={optional} />
      {optional.some((c) => !c.ok) && <p class="dim">Optional tools can be added any time. Quiltmark works without them.</p>}
      {preview.blocked && <p class="err">Install what is marked ✕, then check again. Quiltmark never installs these for you.</p>}
      {!preview.blocked && preview.error && <p class="err">{preview.error}</p>}
      <div class="buttons">
        <button type="button" class="btn" onClick={checkAgain} disabled={busy}>{busy ? 'Checking…' : 'Check again'}</button>
        <button type="button" class="btn primary" onClick={next} disabled={busy || preview.blocked || !preview.plan}>
          Continue
        </button>
      </div>
    </div>
  );
}

function Options({ components, busy, toggle }) {
  return (
    <div class="options">
      <h3>Options</h3>
      <p class="dim">All off by default. You can turn one on later by running setup again.</p>
      {components.map((c) => (
        <label key={c.name} class="option" data-option={c.name}>
          <input type="checkbox" checked={c.selected} disabled={busy || c.installed}
            onChange={(e) => toggle(c.name, e.currentTarget.checked)} />
          <span class="option-body">
            <span class="option-name">{c.name}{c.installed ? ' installed; remove with Uninstall' : ''}</span>
            <span class="dim option-explain">{c.explain}</span>
            {c.warning && c.selected && !c.installed && <span class="warn-box">{c.warning}</span>}
            {c.warning && !c.selected && <span class="hint">{`Read before turning on: ${c.warning}`}</span>}
          </span>
        </label>
      ))}
    </div>
  );
}

function ChangeRow({ change }) {
  const [open, setOpen] = useState(diffStartsOpen(change));
  return (
    <li class="change">
      <div>
        <span class="mono">{change.path}</span>
        {change.action === 'symlink' && change.target && <span class="mono dim">{` → ${change.target}`}</span>}
      </div>
      <div class="dim">{change.why}</div>
      {change.diff.length > 0 && (
        <button type="button" class="btn sm" onClick={() => setOpen(!open)}>{diffButton(change, open)}</button>
      )}
      {open && change.diff.length > 0 && (
        <pre class="diff">
          {change.diff.map((r, i) => (
            <div key={i} class={`diff-${diffKind(r.sign)}`}>
              <span class="sign">{r.sign === '…' ? ' ' : r.sign}</span>{r.text}
            </div>
          ))}
        </pre>
      )}
      {change.was && <div class="hint">{`Replaces ${change.was}`}</div>}
      {change.replaces && <div class="hint">Replaces a different file there (kept, restored on uninstall)</div>}
    </li>
  );
}

function Group({ group }) {
  const [shown, setShown] = useState(!group.folded);
  return (
    <div class="group" data-group={group.key}>
      <h3>
        {group.title} <span class="dim">{group.rows.length}</span>
        {group.folded && (
          <button type="button" class="btn sm" onClick={() => setShown(!shown)}>{shown ? 'Hide' : 'Show'}</button>
        )}
      </h3>
      {group.note && <p class="hint">{group.note}</p>}
      {shown && <ul class="changes">{group.rows.map((c, i) => <ChangeRow key={`${c.path}-${i}`} change={c} />)}</ul>}
    </div>
  );
}

function PlanView({ plan }) {
  if (plan.empty) return <p>{`Nothing to change. ${machineStart} already matches this version of Quiltmark.`}</p>;
  return (
    <div class="plan">
      {planGroups(plan).map((g) => <Group key={g.key} group={g} />)}
      {plan.notes.map((n, i) => <p key={i} class="dim note">{n}</p>)}
    </div>
  );
}

function Changes({ preview, busy, stale, error, toggle, back, install }) {
  return (
    <div class="step-plan">
      <p>This is everything Install will do, the same plan <code>qm install --dry-run</code> prints.</p>
      <Options components={preview.components} busy={busy} toggle={toggle} />
      {preview.plan ? <PlanView plan={preview.plan} /> : preview.error && <p class="err">{preview.error}</p>}
      {preview.launchd_skipped && <p class="dim">HOME is not your login home, so background jobs will be skipped.</p>}
      {stale && <p class="stale">{STALE_NOTICE}</p>}
      {error && <p class="err">{error}</p>}
      <div class="buttons">
        <button type="button" class="btn" onClick={back}>Back</button>
        <button type="button" class="btn primary" onClick={install} disabled={busy || !preview.plan}>
          {primaryLabel(busy, preview.plan)}
        </button>
      </div>
    </div>
  );
}

function SetupOutcome({ outcome, done, backToChanges }) {
  if (outcome.result === 'installed') {
    return (
      <div class="outcome">
        <p>{outcome.nothing_to_do ? 'Quiltmark is set up. Nothing needed to change.' : 'Quiltmark is set up.'}</p>
        {outcome.followups.length > 0 && (
          <>
            <h3>Left for you</h3>
            <ol>{outcome.followups.map((f, i) => <li key={i}>{f}</li>)}</ol>
          </>
        )}
        {outcomeMessages(outcome.messages).map((m, i) => <p key={i} class="dim">{m}</p>)}
        <p>Undo it any time from settings.</p>
        <div class="buttons"><button type="button" class="btn primary" onClick={done}>Done</button></div>
      </div>
    );
  }
  const { reason, undone } = outcomeReason(outcome);
  return (
    <div class="outcome">
      <p class="live">Install did not finish.</p>
      <p>{reason}</p>
      {undone && <p>{`Every change it had made was undone, so ${words.machine} is as it was before you pressed Install.`}</p>}
      <div class="buttons"><button type="button" class="btn" onClick={backToChanges}>Back to the changes</button></div>
    </div>
  );
}

export function SetupWizard({ onDone }) {
  const [step, setStep] = useState('check');
  const [preview, setPreview] = useState(null);
  const [selection, setSelection] = useState([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const [outcome, setOutcome] = useState(null);
  const [stale, setStale] = useState(false);

  const runPreview = async (sel) => {
    setBusy(true);
    setError(null);
    try {
      setPreview(await invoke('setup_preview', { with: sel }));
    } catch (e) {
      setError(errText(e));
    } finally {
      setBusy(false);
    }
  };

  useEffect(() => { runPreview([]); }, []);

  const toggle = (name, on) => {
    const sel = toggled(selection, name, on);
    setSelection(sel);
    runPreview(sel);
  };

  const install = async () => {
    if (!preview?.plan) return;
    setBusy(true);
    setError(null);
    setStale(false);
    try {
      const answer = await invoke('setup_install', { with: selection, fingerprint: preview.plan.fingerprint });
      if (answer.result === 'stale') {
        setPreview(answer.preview);
        setStale(true);
      } else {
        setOutcome(answer);
        setStep('done');
      }
    } catch (e) {
      setError(errText(e));
    } finally {
      setBusy(false);
    }
  };

  const backToChanges = () => {
    setOutcome(null);
    setStep('plan');
    runPreview(selection);
  };

  const state = preview?.need?.state ?? 'fresh';
  const [title] = WIZARD[state] ?? WIZARD.fresh;
  const current = STEP_IDS.indexOf(step);
  return (
    <section class="settings panel wizard">
      <ol class="steps">
        {STEPS.map((s, i) => <li key={s} class={i === current ? 'on' : ''}>{`${i + 1}. ${s}`}</li>)}
      </ol>
      <h2>{title}</h2>
      {!preview && (error ? (
        <>
          <p class="err">{error}</p>
          <div class="buttons">
            <button type="button" class="btn" onClick={() => runPreview(selection)} disabled={busy}>Check again</button>
          </div>
        </>
      ) : <p class="dim">{`Checking ${words.machine}…`}</p>)}
      {preview && step === 'check' && (
        <Requirements preview={preview} state={WIZARD[state] ? state : 'fresh'} busy={busy}
          checkAgain={() => runPreview(selection)} next={() => setStep('plan')} />
      )}
      {preview && step === 'check' && error && <p class="err">{error}</p>}
      {preview && step === 'plan' && (
        <Changes preview={preview} busy={busy} stale={stale} error={error} toggle={toggle}
          back={() => setStep('check')} install={install} />
      )}
      {step === 'done' && outcome && <SetupOutcome outcome={outcome} done={onDone} backToChanges={backToChanges} />}
    </section>
  );
}

export function SetupSummary({ need, openWizard, reread }) {
  const [uninstall, setUninstall] = useState(null);
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState(null);
  const [error, setError] = useState(null);

  const ask = async () => {
    setError(null);
    setResult(null);
    setBusy(true);
    try {
      setUninstall(await invoke('uninstall_preview', {}));
    } catch (e) {
      setError(errText(e));
    } finally {
      setBusy(false);
    }
  };

  const run = async () => {
    setBusy(true);
    setError(null);
    try {
      setResult(await invoke('uninstall_apply', {}));
      setUninstall(null);
      reread?.();
    } catch (e) {
      setError(errText(e));
    } finally {
      setBusy(false);
    }
  };

  const components = need?.components ?? [];
  const shown = uninstallResult(result ?? { ok: true });
  return (
    <section class="settings panel summary">
      <h2>Setup</h2>
      <p>{summaryText(need)}</p>
      {components.length > 0 && <p>{`Options installed: ${components.join(', ')}.`}</p>}
      <div class="buttons">
        <button type="button" class="btn primary" onClick={openWizard}>
          {need?.state === 'current' ? 'Review setup' : 'Set up'}
        </button>
        {need?.state !== 'fresh' && !uninstall && (
          <button type="button" class="btn danger" onClick={ask} disabled={busy}>Uninstall…</button>
        )}
      </div>
      {uninstall && !uninstall.installed && <p>{`Nothing to undo: ${words.machine} has no install record.`}</p>}
      {uninstall && uninstall.installed && (
        <div class="uninstall">
          <h3>Uninstall will</h3>
          {uninstall.error && <p class="err">{uninstall.error}</p>}
          <ul class="undo-steps">
            {uninstall.steps.map((s, i) => (
              <li key={i}>
                <span class="undo-action">{actionLabel(s.action)}</span>
                {s.path && <span class="mono">{` ${s.path}`}</span>}
                {s.detail && <span class="dim">{` ${s.detail}`}</span>}
              </li>
            ))}
          </ul>
          <p class="hint">Your own files go back to exactly what they were, or, if you edited them since, lose only what Quiltmark added. Running agents keep running. The app stays in Applications.</p>
          <div class="buttons">
            <button type="button" class="btn" onClick={() => setUninstall(null)}>Cancel</button>
            <button type="button" class="btn danger" onClick={run} disabled={busy || !!uninstall.error}>
              {busy ? 'Uninstalling…' : 'Uninstall'}
            </button>
          </div>
        </div>
      )}
      {result && <p class={shown.error ? 'err' : ''}>{shown.text}</p>}
      {error && <p class="err">{error}</p>}
    </section>
  );
}

export function SettingsTab({ need, wizard, openWizard, onWizardDone, reread }) {
  if (wizard) return <SetupWizard onDone={onWizardDone} />;
  return <SetupSummary need={need} openWizard={openWizard} reread={reread} />;
}
