// Runs the browser suites. The view suites need only the built page; the
// end-to-end suite needs the test server and the qm tool, and is skipped
// with a note while the test server has not been built.
import { existsSync, readdirSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';
import { testServer, buildDir } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
let files = readdirSync(here).filter((f) => f.endsWith('.test.mjs')).sort();
if (!existsSync(testServer)) {
  console.log(`end-to-end browser tests skipped: ${testServer} has not been built yet`);
  files = files.filter((f) => !f.startsWith('e2e'));
}
// One file at a time: each starts its own browser, and the end-to-end file its
// own test servers and tmux servers.
let failed = false;
for (const f of files) {
  const r = spawnSync(process.execPath, ['--test', '--test-reporter=spec', join(here, f)], {
    stdio: 'inherit', env: { ...process.env, QM_BUILD: buildDir },
  });
  if (r.status !== 0) failed = true;
}
process.exit(failed ? 1 : 0);
