// The settings tab's place: the set-up summary line and the wizard's frame.
// The wizard's steps and the uninstall flow arrive with the installer.

const WIZARD = {
  fresh: ['Set up Quiltmark', 'Quiltmark needs a few things on this Mac before its keys, hooks and notifications work. Nothing is installed until you press Install, and everything can be undone from settings.'],
  update: ['Quiltmark was updated', 'This version changes some of what Quiltmark installed. Review the changes, then install them. Running agents keep running.'],
  current: ['Review setup', 'This Mac is set up. You can see what setup would change and add options here.'],
};

export function summaryText(need) {
  if (need?.state === 'current') return `Set up by Quiltmark ${need.installed ?? ''}.`;
  if (need?.state === 'update') {
    return `Set up by an earlier version${need.installed ? ` (${need.installed})` : ''}. This version has changes to install.`;
  }
  return 'Not set up on this Mac yet.';
}

export function SettingsTab({ need, wizard, openWizard }) {
  if (wizard) {
    const [title, intro] = WIZARD[need?.state] ?? WIZARD.fresh;
    return (
      <section class="settings panel">
        <ol class="steps">
          {['Requirements', 'Changes', 'Install'].map((s, i) => (
            <li key={s} class={i === 0 ? 'on' : ''}>{`${i + 1}. ${s}`}</li>
          ))}
        </ol>
        <h2>{title}</h2>
        <p>{intro}</p>
      </section>
    );
  }
  const components = need?.components ?? [];
  return (
    <section class="settings panel">
      <h2>Setup</h2>
      <p>{summaryText(need)}</p>
      {components.length > 0 && <p>{`Options installed: ${components.join(', ')}.`}</p>}
      <div class="buttons">
        <button type="button" class="btn primary" onClick={openWizard}>
          {need?.state === 'current' ? 'Review setup' : 'Set up'}
        </button>
      </div>
    </section>
  );
}
