// npm run check: the type check, the layout check and the lint run side by side, since each keeps
// one core busy at most; each one's output is printed whole when it ends, and the run fails when
// any of them does.
import { spawn } from 'node:child_process';

const ROOT = new URL('../', import.meta.url).pathname;
const CHECKS = [
  ['svelte-check', '--tsconfig', './tsconfig.json', '--fail-on-warnings'],
  ['prettier', '--check', '.'],
  ['eslint', '.'],
];

const run = ([tool, ...args]) =>
  new Promise((resolve) => {
    const child = spawn(`${ROOT}node_modules/.bin/${tool}`, args, { cwd: ROOT, stdio: ['ignore', 'pipe', 'pipe'] });
    const output = [];
    child.stdout.on('data', (d) => output.push(d));
    child.stderr.on('data', (d) => output.push(d));
    child.on('error', (e) => output.push(Buffer.from(`${e.message}\n`)));
    child.on('close', (code, signal) => {
      process.stdout.write(`> ${tool} ${args.join(' ')}\n${Buffer.concat(output).toString()}`);
      if (code !== 0) process.stdout.write(`${tool} failed (${signal ?? code})\n`);
      resolve(code === 0);
    });
  });

const passed = await Promise.all(CHECKS.map(run));
process.exit(passed.every(Boolean) ? 0 : 1);
