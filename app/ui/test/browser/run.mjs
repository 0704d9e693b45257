// Runs the browser suites against the test server, or skips them with a note
// while the test server has not been built.
import { existsSync, readdirSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { dirname, join, resolve } from 'node:path';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '../../../..');
const build = process.env.BUILD ? resolve(repo, process.env.BUILD) : join(repo, 'build');
const server = join(build, 'quiltmark-testserver');

if (!existsSync(server)) {
  console.log(`browser tests skipped: ${server} has not been built yet`);
  process.exit(0);
}

const files = readdirSync(here).filter((f) => f.endsWith('.test.mjs')).sort().map((f) => join(here, f));
const r = spawnSync(process.execPath, ['--test', '--test-reporter=spec', '--test-concurrency=1', ...files], {
  stdio: 'inherit',
  env: { ...process.env, QM_BUILD: build },
});
process.exit(r.status ?? 1);
