// How a take is told apart from the other takes of its prompt, for display only (the stored name
// stays as it is). The Core names a take from the first line of its prompt, cut to 48 characters,
// then " — " and its seed, and a take made from another one as that take's name followed by the
// operation in parentheses: so the part that differs comes last, where a narrow row cuts it off.
// The row keeps that end in sight, and shows the take's kind and time beside the name.
import { operationLabel } from './lineage.svelte';

/** The seed and the derive operations the Core puts at the end of a take's name. */
const DISTINCT_END = /(?: \u2014 -?\d+(?:\.\d+)?)?(?: \([^()]+\))*$/u;

/** The name in two parts: what may be cut short, and the end that tells the take apart. */
export function splitTakeName(name: string): { head: string; tail: string } {
  const end = DISTINCT_END.exec(name)?.[0] ?? '';
  if (end === '' || end.length === name.length) return { head: name, tail: '' };
  return { head: name.slice(0, name.length - end.length), tail: end };
}

/** The kind of a take made from another one, in the lineage wording; none for an original. */
export function takeKind(lineage: unknown): string | null {
  const op = lineage && typeof lineage === 'object' ? (lineage as { operation?: unknown }).operation : undefined;
  return typeof op === 'string' && op.trim() !== '' ? operationLabel(op) : null;
}

/** The hour and minute of a moment in the user's locale; empty for no moment. */
export function takeTime(ms: number | null | undefined): string {
  if (typeof ms !== 'number' || !Number.isFinite(ms) || ms <= 0) return '';
  return new Date(ms).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
}

/** The caption beside a take's name: its kind when it was made from another take, and its time. */
export function takeCaption(kind: string | null, ms: number | null | undefined): string {
  return [kind ?? '', takeTime(ms)].filter((part) => part !== '').join(' · ');
}
