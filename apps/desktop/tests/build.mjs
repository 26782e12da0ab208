// Builds what the page tests load into .test-build/: the page as shipped, the test harness and
// the plain logic modules. Each test file then runs on its own (node --test tests/<file>).
import { spawnSync } from 'node:child_process';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const app = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const bin = (name) => join(app, 'node_modules', '.bin', name);

function run(cmd, args) {
  const r = spawnSync(cmd, args, { cwd: app, stdio: 'inherit' });
  if (r.status !== 0) process.exit(r.status ?? 1);
}

run(bin('tsc'), ['--noEmit', '-p', 'tsconfig.json']);
run(bin('vite'), ['build', '--logLevel', 'warn', '--outDir', '.test-build/dist']);
run(bin('vite'), ['build', '--config', 'vite.harness.config.ts']);
run(bin('tsc'), ['-p', 'tsconfig.logic.json']);
