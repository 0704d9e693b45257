// Bundles the interface into dist/: index.html, app.js, app.css. No network,
// no source maps; the desktop build gzips and embeds whatever lands here.
import { build } from 'esbuild';
import { mkdir, rm, copyFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';

const here = dirname(fileURLToPath(import.meta.url));
const dist = join(here, 'dist');

await rm(dist, { recursive: true, force: true });
await mkdir(dist, { recursive: true });

const common = {
  bundle: true,
  minify: true,
  sourcemap: false,
  legalComments: 'none',
  logLevel: 'warning',
  absWorkingDir: here,
};

await build({
  ...common,
  entryPoints: ['src/main.jsx'],
  outfile: join(dist, 'app.js'),
  format: 'iife',
  target: ['es2020', 'safari15'],
  jsx: 'automatic',
  jsxImportSource: 'preact',
});

await build({
  ...common,
  entryPoints: ['src/app.css'],
  outfile: join(dist, 'app.css'),
});

await copyFile(join(here, 'src/index.html'), join(dist, 'index.html'));
