// Test files share worker threads (vite.config.ts); a file must still find none of the state that
// an earlier file in its worker left: module state, DOM, storage, window properties, a window
// listener, a running interval, fake timers. Two probe files run in a Vitest of their own, in one
// worker, and each checks before it leaves some of each.
import { spawn } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expect, it } from 'vitest';

const ROOT = process.cwd();

type Report = { testResults: { assertionResults: { title: string; status: string; failureMessages: string[] }[] }[] };

async function runProbes(outputFile: string) {
  // The child is a Vitest of its own, not a worker of this one.
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('VITEST')));
  const child = spawn(
    join(ROOT, 'node_modules/.bin/vitest'),
    ['run', '--config', 'src/test/isolation/vitest.config.ts', '--reporter=json', `--outputFile=${outputFile}`],
    { cwd: ROOT, env, stdio: ['ignore', 'pipe', 'pipe'] },
  );
  const output: Buffer[] = [];
  child.stdout.on('data', (d) => output.push(d));
  child.stderr.on('data', (d) => output.push(d));
  const code = await new Promise<number | null>((resolve) => child.on('close', resolve));
  return { code, output: Buffer.concat(output).toString() };
}

it('a test file finds nothing that the file before it in the same worker left', { timeout: 120_000 }, async () => {
  const dir = await mkdtemp(join(tmpdir(), 'quarn-isolation-'));
  try {
    const { code, output } = await runProbes(join(dir, 'report.json'));
    const report = JSON.parse(await readFile(join(dir, 'report.json'), 'utf8')) as Report;
    const results = report.testResults.flatMap((f) => f.assertionResults);
    expect(results.flatMap((r) => r.failureMessages)).toEqual([]);
    // One probe ran second in the worker the other had used, so the check had something to find.
    expect(results.map((r) => [r.title.match(/of the (\d) file/)?.[1], r.status]).sort()).toEqual([
      ['0', 'passed'],
      ['1', 'passed'],
    ]);
    expect(code, output).toBe(0);
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
});
