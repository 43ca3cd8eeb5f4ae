// The engine doctor's three lines from the answer of "engine:doctor".
import { isObject } from '../../core/reply';

export const GPU_OWNER_LABELS: Readonly<Record<string, string>> = Object.freeze({
  training: 'Training',
  processor: 'Analysis',
  engine: 'Engine',
  derive: 'Edit',
  llm: 'Local model',
});

/** The number, a blank, and the singular for one, else the plural. */
export function counted(n: number, singular: string, plural: string): string {
  return `${n} ${n === 1 ? singular : plural}`;
}

/** How long ago `since` was, in the largest whole unit that fits. */
export function ago(since: number, now: number): string {
  const minutes = Math.max(0, Math.floor((now - since) / 60_000));
  if (minutes < 1) return 'just now';
  if (minutes < 60) return `${counted(minutes, 'minute', 'minutes')} ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${counted(hours, 'hour', 'hours')} ago`;
  return `${counted(Math.floor(hours / 24), 'day', 'days')} ago`;
}

const count = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// A machine without a graphics device runs the slot's holder on its processor: the line names that.
// A free processor slot says "nothing": "Nobody" there read as the name of the engine running on it.
function gpuLine(d: Record<string, unknown>, now: number): string {
  const cpu = d.computeDevice === 'cpu';
  const head = cpu ? 'Using the CPU: ' : 'Using the GPU: ';
  const owner = d.gpuOwner;
  if (!isObject(owner)) return cpu ? `${head}nothing` : `${head}Nobody`;
  const kind = typeof owner.kind === 'string' ? owner.kind : '';
  let line = `${head}${GPU_OWNER_LABELS[kind] ?? kind}`;
  if (typeof owner.id === 'string') line += ` (${owner.id})`;
  if (typeof d.since === 'number' && Number.isFinite(d.since)) line += `, since ${ago(d.since, now)}`;
  return line;
}

function engineLine(d: Record<string, unknown>): string {
  const engine = d.engine;
  if (!isObject(engine)) return 'Engine: none selected';
  const minutes = engine.idleUnloadMinutes;
  const unload =
    typeof minutes === 'number' && Number.isFinite(minutes) && minutes > 0
      ? `unloads after ${counted(minutes, 'minute', 'minutes')} idle`
      : 'unloads when idle: Never';
  return `Engine: ${String(engine.id)}, ${engine.loaded === true ? 'loaded' : 'not loaded'}, ${unload}`;
}

function queueLine(d: Record<string, unknown>): string {
  const q = isObject(d.queue) ? d.queue : {};
  return `Queue: ${count(q.pending)} waiting, ${count(q.running)} running${q.paused === true ? ' (paused)' : ''}`;
}

/** The GPU, engine and queue lines, in that order. */
export function doctorLines(answer: unknown, now: number): string[] {
  const d = isObject(answer) ? answer : {};
  return [gpuLine(d, now), engineLine(d), queueLine(d)];
}
