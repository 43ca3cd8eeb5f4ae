// Times JSON.stringify(doc, null, 1) and JSON.parse on the document that bench_json dumps
// (QUARN_BENCH_DUMP=<path>), for comparison with the C++ writer and reader.
import { readFileSync } from 'node:fs';

const text = readFileSync(process.argv[2], 'utf8');
const doc = JSON.parse(text);
const time = (label, fn) => {
  for (let i = 0; i < 5; i++) fn(); // warm up
  const runs = 30;
  const t0 = process.hrtime.bigint();
  let out;
  for (let i = 0; i < runs; i++) out = fn();
  const ms = Number(process.hrtime.bigint() - t0) / 1e6 / runs;
  console.log(`${label}: ${ms.toFixed(2)} ms per run`);
  return out;
};
const again = time('JSON.stringify indent 1', () => JSON.stringify(doc, null, 1));
time('JSON.parse', () => JSON.parse(text));
console.log(`identical output: ${again === text}`);
