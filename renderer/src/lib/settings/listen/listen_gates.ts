// The listen gates: the pending listening checks of the creation features, the verdicts, and
// the Markdown table row a verdict is recorded as.
import { resolveWevoHost } from '../../core/wevo';
import { causeText } from '../../core/user_message';
import { readKey, localStore, type KeyValueStorage } from '../../prefs/storage';

export const LISTEN_GATES_KEY = 'quarn.gate.listenGates';
const ENGINE_PROJECT = 'ralvox';

export interface PendingGate {
  id: string;
  label: string;
  engine: string;
  focus: string;
}

export const PENDING_GATES: readonly PendingGate[] = Object.freeze([
  { id: 'extend', label: 'Extend', engine: 'ace-step', focus: 'The seam at the region start: no click, tempo and key carry on.' },
  { id: 'cover', label: 'Cover', engine: 'ace-step', focus: 'Melody and structure survive; the new style is clearly heard.' },
  { id: 'repaint', label: 'Repaint', engine: 'ace-step', focus: 'Only the region changes; both region edges blend in.' },
  { id: 'stems', label: 'Stems', engine: 'demucs', focus: 'Each stem is clean; the summed stems match the source.' },
  { id: 'yue2', label: 'YuE2', engine: 'yue2', focus: 'Vocals are intelligible and follow the lyrics.' },
  {
    id: 'ralvox-ace',
    label: `${ENGINE_PROJECT} ACE A/B`,
    engine: 'ralvox-ace',
    focus: `Same seed and prompt: the ${ENGINE_PROJECT} take matches the reference take.`,
  },
]);

export const VERDICTS = Object.freeze(['pass', 'fail', 'unsure'] as const);
export type Verdict = (typeof VERDICTS)[number];

export const RECORD_COMMAND = 'listen_gate_record';
export const NO_SHELL = 'No dev shell command here; copy the row instead.';

/** On only when the stored value is exactly "1". */
export function listenGatesOn(storage: KeyValueStorage | null = localStore()): boolean {
  return readKey(LISTEN_GATES_KEY, storage) === '1';
}

function cell(text: string): string {
  const t = text.replace(/\s+/g, ' ').trim().replaceAll('|', '\\|');
  return t === '' ? '-' : t;
}

function localDate(d: Date): string {
  const p = (n: number) => String(n).padStart(2, '0');
  return `${String(d.getFullYear()).padStart(4, '0')}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

export interface VerdictFields {
  gate: string;
  engine: string;
  version: string;
  seed: string;
  verdict: Verdict;
  note: string;
}

export function verdictRow(f: VerdictFields, now: Date = new Date()): string {
  const cells = [localDate(now), f.gate, f.engine, f.version, f.seed, f.verdict, f.note].map(cell);
  return `| ${cells.join(' | ')} |`;
}

/** The status line after recording: where the row went, or why it did not. */
export async function recordVerdict(row: string, win: Window = window): Promise<string> {
  const host = resolveWevoHost(win);
  if (!host) return NO_SHELL;
  try {
    const path = await host.core.invoke(RECORD_COMMAND, { row });
    return `Recorded in ${String(path)}`;
  } catch (e) {
    return causeText(e) ?? String(e);
  }
}

/** Percentages of the take length, each clamped to 0..100; null when nothing is marked. */
export function regionMarker(start: number, end: number, length: number): { left: number; width: number } | null {
  if (!(length > 0) || !(end > start)) return null;
  const pct = (v: number) => Math.min(100, Math.max(0, (v / length) * 100));
  const left = pct(start);
  return { left, width: pct(end) - left };
}
