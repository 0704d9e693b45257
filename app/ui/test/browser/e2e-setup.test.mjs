// The set-up wizard and the uninstall view on the real backend: the test
// server installs into its own temp HOME from the bundle's shipped sources,
// with a recording stand-in for the host's agent controller (launchctl, or
// systemctl on Linux).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, existsSync, rmSync, copyFileSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { browserPerFile, startServer, until, shot, buildDir, repoRoot } from './harness.mjs';

const browser = browserPerFile();
const resources = join(buildDir, 'quiltmark.app/Contents/Resources');

test('preview, a stale plan, install and uninstall through the settings tab', async (t) => {
  if (!existsSync(join(resources, 'scripts'))) { t.skip('the bundle has not been built'); return; }
  const side = mkdtempSync(join(tmpdir(), 'qmsetup-'));
  mkdirSync(join(side, 'state'));
  const mac = process.platform === 'darwin';
  const ctl = join(side, 'ctl-fake');
  copyFileSync(join(repoRoot, mac ? 'tests/fixtures/bin/fake-launchctl' : 'tests/fixtures/bin/fake-systemctl'), ctl);
  chmodSync(ctl, 0o755);
  const srv = await startServer([], {
    QM_INSTALL_SOURCE: join(resources, 'scripts'),
    QM_INSTALL_SKILLS: join(resources, 'skills'),
    QM_INSTALL_QM: join(resources, 'qm'),
    [mac ? 'QM_INSTALL_LAUNCHCTL' : 'QM_INSTALL_SYSTEMCTL']: ctl,
    QM_FAKE_STATE: join(side, 'state'),
    QM_FAKE_LOG: join(side, 'ctl.log'),
    SHELL: '/bin/zsh',
  });
  const context = await browser.current.newContext({ viewport: { width: 1280, height: 900 }, reducedMotion: 'reduce' });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  const manifest = join(srv.home, 'Library/Application Support/quiltmark/install-manifest.json');
  const zprofile = join(srv.home, '.zprofile');
  try {
    writeFileSync(zprofile, 'export EDITOR=vi\n');
    // A fresh Mac: the wizard opens by itself on the requirements step.
    await page.goto(srv.url);
    const wizard = page.locator('.wizard');
    await wizard.locator('h2').getByText('Set up Quiltmark').waitFor();
    // The terminal the app opens passes on its own: no stand-in Applications folder.
    await wizard.locator('.checks li.ok', { hasText: 'a terminal (x-terminal-emulator or xterm)' }).waitFor();
    await shot(page, 'setup-requirements');
    await wizard.getByRole('button', { name: 'Continue' }).click();

    // The changes step; ticking an option asks for the plan with it.
    await wizard.locator('.group[data-group=yours]', { hasText: '~/.zprofile' }).waitFor();
    await wizard.locator('[data-option=tick] input').click();
    await wizard.locator('.group[data-group=services]').waitFor();
    await shot(page, 'setup-changes');

    // The home changes under the plan on screen: "stale", nothing written.
    writeFileSync(zprofile, 'export EDITOR=vi\nexport PAGER=less\n');
    await wizard.getByRole('button', { name: 'Install' }).click();
    await wizard.locator('.stale').getByText('Something on this computer changed since this plan was made.', { exact: false }).waitFor();
    assert.equal(existsSync(manifest), false);

    // The fresh plan installs.
    await wizard.getByRole('button', { name: 'Install' }).click();
    await wizard.getByText('Quiltmark is set up.', { exact: true }).waitFor();
    await shot(page, 'setup-done');
    assert.ok(existsSync(manifest));
    assert.match(readFileSync(join(side, 'ctl.log'), 'utf8'),
      mac ? /bootstrap gui\/\d+ .*attention-tick\.plist/ : /--user enable --now com\.quiltmark\.attention-tick\.timer/);
    await wizard.getByRole('button', { name: 'Done' }).click();
    await until(async () => (await page.locator('[data-tab=agents]').getAttribute('aria-selected')) === 'true', 15000, 'agents tab');

    // The summary now reads the install, and uninstall takes it out again.
    await page.click('[data-tab=settings]');
    const summary = page.locator('.summary');
    await summary.getByText('Set up by Quiltmark 0.1.0.').waitFor();
    await summary.getByText('Options installed: tick.').waitFor();
    writeFileSync(zprofile, `${readFileSync(zprofile, 'utf8')}alias g=git\n`);
    await summary.getByRole('button', { name: 'Uninstall…' }).click();
    await summary.locator('h3').getByText('Uninstall will').waitFor();
    await summary.locator('.undo-steps li', { hasText: 'Stop' }).first().waitFor();
    await shot(page, 'setup-uninstall');
    await summary.getByRole('button', { name: 'Uninstall', exact: true }).click();
    await summary.getByText('Uninstalled.').waitFor();
    await summary.getByText('Not set up on this computer yet.').waitFor();
    assert.equal(existsSync(manifest), false);
    assert.equal(readFileSync(zprofile, 'utf8'), 'export EDITOR=vi\nexport PAGER=less\nalias g=git\n');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await srv.stop();
    rmSync(side, { recursive: true, force: true });
  }
});
