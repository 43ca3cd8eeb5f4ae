// Builds the player harness page with the production configuration into test-results/. The
// build runs in its own process: inside the test runner, module resolution would pick the
// server build of the framework.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { RESULTS_DIR } from './app';

const ROOT = new URL('../../', import.meta.url).pathname;

export async function buildHarness(): Promise<string> {
  const outDir = `${RESULTS_DIR}harness-dist`;
  const env = Object.fromEntries(
    Object.entries(process.env).filter(([k]) => !k.startsWith('VITEST') && k !== 'NODE_ENV' && k !== 'TEST'),
  );
  await promisify(execFile)(
    `${ROOT}node_modules/.bin/vite`,
    ['build', 'e2e/harness', '--config', 'vite.config.ts', '--outDir', outDir, '--emptyOutDir', '--logLevel', 'warn'],
    { cwd: ROOT, env },
  );
  return outDir;
}
