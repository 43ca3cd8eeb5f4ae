// How a queued take is named and described in the queue panel, the take lanes and the progress
// view. Pure functions of the entry.
import { isObject } from '../core/reply';
import type { QueueEntry } from '../core/types';

/** The request of a take: what the Create draft builds and the queue channels receive, and what
 * the renderer reads back from queue entries (the Core keeps members it does not know). */
export interface GenerateRequest {
  prompt: string;
  durationSec: number;
  preset?: string;
  /** An engine operation other than a full song, for example a loop. */
  operation?: string;
  seed?: number;
  lyrics?: string;
  config?: GenerateConfig;
  [k: string]: unknown;
}
export interface GenerateConfig {
  negativePrompt?: string;
  autoLyrics?: boolean;
  bpm?: number;
  keyscale?: string;
  steps?: number;
  guidance?: number;
  lmModel?: string;
  synthModel?: string;
  timeSignature?: string;
  shift?: number;
  solver?: string;
  adapter?: string;
  adapterScale?: number;
  rewritePrompt?: boolean;
  advanced?: Record<string, boolean | number | string>;
  lmSeed?: number;
  [k: string]: unknown;
}

export const TERMINAL_STATUSES: readonly string[] = Object.freeze(['done', 'failed', 'cancelled', 'interrupted']);

export function isTerminal(entry: Pick<QueueEntry, 'status'>): boolean {
  return TERMINAL_STATUSES.includes(entry.status);
}

const STATUS_LABEL: Record<string, string> = {
  pending: 'Pending',
  running: 'Running',
  done: 'Done',
  failed: 'Failed',
  cancelled: 'Stopped',
  interrupted: 'Interrupted',
};
const JOB_LABEL: Record<string, string> = {
  queued: 'Starting',
  lm: 'Composing',
  synth: 'Rendering',
  finishing: 'Finishing',
  done: 'Done',
  error: 'Failed',
};

export function queueLabel(entry: Pick<QueueEntry, 'status' | 'job'>): string {
  if (entry.status === 'running' && entry.job) {
    return JOB_LABEL[entry.job.status] ?? STATUS_LABEL.running;
  }
  return STATUS_LABEL[entry.status] ?? entry.status;
}

function record(v: unknown): Record<string, unknown> {
  return isObject(v) ? v : {};
}

/** The entry's request when it is an object, else an empty one. */
export function requestOf(entry: Pick<QueueEntry, 'request'>): Partial<GenerateRequest> {
  return record(entry.request) as Partial<GenerateRequest>;
}

export function promptOf(entry: Pick<QueueEntry, 'request'>): string {
  const p = requestOf(entry).prompt;
  return typeof p === 'string' ? p : '';
}

const present = (v: unknown) => v !== undefined && v !== null && v !== '';

export function isHiddenComparison(entry: Pick<QueueEntry, 'comparison'>): boolean {
  return !!entry.comparison && entry.comparison.revealed !== true;
}

export function queueDescription(entry: Pick<QueueEntry, 'request' | 'comparison'>): string {
  if (isHiddenComparison(entry)) return 'Controlled variant hidden';
  const r = requestOf(entry);
  const c = record(r.config);
  const parts: string[] = [];
  if (present(r.durationSec)) parts.push(`${r.durationSec}s`);
  if (present(r.preset)) parts.push(String(r.preset));
  if (present(c.steps)) parts.push(`${c.steps} steps`);
  if (present(r.seed)) parts.push(`seed ${r.seed}`);
  if (present(c.guidance)) parts.push(`CFG ${c.guidance}`);
  if (present(c.shift)) parts.push(`shift ${c.shift}`);
  if (present(c.solver)) parts.push(String(c.solver));
  if (present(c.lmSeed)) parts.push(`LM seed ${c.lmSeed}`);
  if (present(c.synthModel)) parts.push(String(c.synthModel));
  if (present(c.adapter)) {
    parts.push(present(c.adapterScale) ? `style ${c.adapter} @ ${c.adapterScale}` : `style ${c.adapter}`);
  }
  return parts.join(' · ');
}

export function queueTitle(entry: Pick<QueueEntry, 'comparison'>, fallback: string): string {
  return entry.comparison ? `Candidate ${entry.comparison.blindLabel} · ${fallback}` : fallback;
}

/**
 * A take that the Core closed on before it finished and that can be queued again as a new take
 * from its stored request. Blind comparison candidates are left to their pair (queuing one alone
 * would show which it is) and derived takes belong to their library track.
 */
export function canTryAgain(entry: Pick<QueueEntry, 'status' | 'comparison' | 'request'>): boolean {
  if (entry.status !== 'interrupted' || entry.comparison) return false;
  const r = record(entry.request);
  return typeof r.prompt === 'string' && r.kind !== 'derive';
}

/** The result track of a finished take, when the engine reported one. */
export function resultTrackId(entry: Pick<QueueEntry, 'job'>): string | null {
  const id = entry.job?.result?.trackId;
  return typeof id === 'string' && id !== '' ? id : null;
}
