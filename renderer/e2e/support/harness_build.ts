// Builds the player harness page with the production configuration, once per run of the browser
// suite: the first file that needs it builds it into a scratch folder and moves it into place in
// one rename, so files that run side by side never see a half-written page and later files reuse
// it. The build runs in its own process: inside the test runner, module resolution would pick the
// server build of the framework.
import { execFile } from 'node:child_process';
import { existsSync, renameSync, rmSync } from 'node:fs';
import { promisify } from 'node:util';
import { inject } from 'vitest';

declare module 'vitest' {
  export interface ProvidedContext {
    harnessDist: string;
  }
}

const ROOT = new URL('../../', import.meta.url).pathname;

export async function buildHarness(): Promise<string> {
  const outDir = inject('harnessDist');
  if (existsSync(`${outDir}/index.html`)) return outDir;
  const scratch = `${outDir}.${process.pid}.${Date.now()}`;
  const env = Object.fromEntries(
    Object.entries(process.env).filter(([k]) => !k.startsWith('VITEST') && k !== 'NODE_ENV' && k !== 'TEST'),
  );
  await promisify(execFile)(
    `${ROOT}node_modules/.bin/vite`,
    // Without Vite's lock on builds of one root: it refuses a second build while another runs,
    // and two files that start side by side each build the page, each into its own folder.
    [
      'build',
      'e2e/harness',
      '--config',
      'vite.config.ts',
      '--outDir',
      scratch,
      '--emptyOutDir',
      '--logLevel',
      'warn',
      '--bypass-lock',
    ],
    { cwd: ROOT, env },
  );
  try {
    renameSync(scratch, outDir);
  } catch (e) {
    // Another file finished its build first: theirs is the same page.
    rmSync(scratch, { recursive: true, force: true });
    if (!existsSync(`${outDir}/index.html`)) throw e;
  }
  return outDir;
}
