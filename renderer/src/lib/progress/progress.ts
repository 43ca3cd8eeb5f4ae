// What the progress view knows of a take while it is made: its phase, the plan the engine read
// from the prompt, codes, diffusion steps and decode timings, from either the detailed progress
// record of a first-generation engine or the coarse job states every engine reports. Pure.
import { isObject } from '../core/reply';
import type { QueueEntry } from '../core/types';

export const PHASE_ORDER = ['plan', 'codes', 'load', 'diffuse', 'decode', 'finish'] as const;
export type Phase = 'queued' | (typeof PHASE_ORDER)[number] | 'done';
export const RANK: Readonly<Record<Phase, number>> = Object.freeze({
  queued: 0,
  plan: 1,
  codes: 2,
  load: 3,
  diffuse: 4,
  decode: 5,
  finish: 6,
  done: 7,
});
export const PHASE_LABEL: Readonly<Record<Phase, string>> = Object.freeze({
  queued: 'Waiting',
  plan: 'Reading your prompt',
  codes: 'Sketching the song',
  load: 'Setting up',
  diffuse: 'Shaping the sound',
  decode: 'Rendering audio',
  finish: 'Saving',
  done: 'Ready',
});
export const COARSE_RAIL: readonly Phase[] = Object.freeze(['plan', 'diffuse', 'finish']);
export const CODES_PER_SECOND = 5;

export function phaseLabel(phase: Phase, coarse: boolean): string {
  return coarse && phase === 'diffuse' ? 'Making the audio' : PHASE_LABEL[phase];
}

export type PlanField = 'caption' | 'bpm' | 'key' | 'timeSignature' | 'durationSec';

export type GenEvent =
  | { kind: 'phase'; phase: Phase }
  | { kind: 'plan'; field: PlanField; value: string | number }
  | { kind: 'codes'; count: number }
  | { kind: 'step'; step: number; total: number; t: number }
  | { kind: 'decodeShape'; frames: number }
  | { kind: 'metric'; name: string; ms: number }
  | { kind: 'result'; trackId: string };

export interface GenState {
  phase: Phase;
  startedAt: number | null;
  phaseAt: Partial<Record<Phase, number>>;
  plan: Partial<Record<PlanField, string | number>>;
  codes: number;
  step: number;
  steps: number;
  noise: number;
  decodeFrames: number | null;
  metrics: Record<string, number>;
  trackId: string | null;
  coarse: boolean;
  /** When a take that failed, was stopped or was interrupted ended; its timings stop there. */
  endedAt: number | null;
}

export function initialState(): GenState {
  return {
    phase: 'queued',
    startedAt: null,
    phaseAt: {},
    plan: {},
    codes: 0,
    step: 0,
    steps: 0,
    noise: 1,
    decodeFrames: null,
    metrics: {},
    trackId: null,
    coarse: false,
    endedAt: null,
  };
}

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const obj = (v: unknown): Record<string, unknown> | null => (isObject(v) ? v : null);
const usable = (v: unknown) => (typeof v === 'string' && v.trim() !== '') || finite(v);

function isPhase(v: unknown): v is Phase {
  return typeof v === 'string' && Object.prototype.hasOwnProperty.call(RANK, v);
}

/** The events a detailed progress record holds; anything but an object holds none. */
export function richEvents(progress: unknown): GenEvent[] {
  const p = obj(progress);
  if (!p) return [];
  const out: GenEvent[] = [];
  if (typeof p.phase === 'string' && p.phase.trim() !== '' && isPhase(p.phase)) out.push({ kind: 'phase', phase: p.phase });
  const plan = obj(p.plan);
  if (plan) {
    const key = usable(plan.keyscale) ? plan.keyscale : plan.key;
    const fields: [PlanField, unknown][] = [
      ['caption', plan.caption],
      ['bpm', plan.bpm],
      ['key', key],
      ['timeSignature', plan.timeSignature],
      ['durationSec', plan.durationSec],
    ];
    for (const [field, value] of fields) {
      if (usable(value)) out.push({ kind: 'plan', field, value: value as string | number });
    }
  }
  if (finite(p.codes) && p.codes >= 0) out.push({ kind: 'codes', count: p.codes });
  const step = obj(p.step);
  if (step && finite(step.step) && step.step >= 0 && finite(step.total) && step.total > 0) {
    out.push({ kind: 'step', step: Math.min(step.step, step.total), total: step.total, t: finite(step.t) ? step.t : 1 });
  }
  if (finite(p.latentFrames) && p.latentFrames > 0) out.push({ kind: 'decodeShape', frames: p.latentFrames });
  const metrics = obj(p.metrics);
  if (metrics) {
    for (const name of ['lm', 'diffuse', 'decode']) {
      const ms = metrics[name];
      if (finite(ms)) out.push({ kind: 'metric', name, ms });
    }
  }
  return out;
}

const JOB_PHASE: Record<string, Phase> = { queued: 'queued', lm: 'plan', synth: 'diffuse', finishing: 'finish', done: 'done' };

/** The phase that the coarse job states give, for engines without a detailed record. */
export function coarsePhase(entry: Pick<QueueEntry, 'status' | 'job'>): Phase | null {
  if (entry.status === 'pending') return 'queued';
  if (entry.status === 'done') return 'done';
  if (entry.status === 'running') return JOB_PHASE[entry.job?.status ?? 'queued'] ?? null;
  return null;
}

/** One event applied; phases only move forward. */
export function reduce(state: GenState, event: GenEvent, now: number): GenState {
  switch (event.kind) {
    case 'phase': {
      if (RANK[event.phase] <= RANK[state.phase]) return state;
      const next = { ...state, phase: event.phase, phaseAt: { ...state.phaseAt, [event.phase]: now } };
      if (next.startedAt === null && event.phase !== 'queued') next.startedAt = now;
      return next;
    }
    case 'plan':
      return { ...state, plan: { ...state.plan, [event.field]: event.value } };
    case 'codes':
      return { ...state, codes: Math.max(state.codes, event.count) };
    case 'step':
      return { ...state, step: event.step, steps: event.total, noise: event.t };
    case 'decodeShape':
      return { ...state, decodeFrames: event.frames };
    case 'metric':
      return { ...state, metrics: { ...state.metrics, [event.name]: event.ms } };
    case 'result':
      return { ...state, trackId: event.trackId };
  }
}

const ENDED_WITHOUT_RESULT: readonly string[] = Object.freeze(['failed', 'cancelled', 'interrupted']);

/**
 * The moment, on the view's clock, that a take which ended without a result ended: its own
 * "finishedAt" (milliseconds since the epoch, like `wall`) carried over to the view's clock, never
 * before a phase the view saw it reach nor after `now`; `now` when the entry has no end time.
 */
function endedAt(entry: Pick<QueueEntry, 'finishedAt'>, state: GenState, now: number, wall: number): number {
  if (!finite(entry.finishedAt)) return now;
  const latestPhase = Math.max(-Infinity, ...Object.values(state.phaseAt).filter(finite));
  return Math.min(now, Math.max(latestPhase, now - (wall - entry.finishedAt)));
}

/**
 * Follows one take across queue updates. A different entry starts afresh; the time one decode
 * frame took is kept for the next takes, so their decode can be estimated from the start.
 * `wall` is the time since the epoch at `now`, to read the entry's own end time.
 */
export class TakeTracker {
  entryId: string | null = null;
  state: GenState = initialState();
  msPerFrame: number | null = null;
  private sawRich = false;

  update(entry: QueueEntry, now: number, wall: number = Date.now()): GenState {
    if (entry.id !== this.entryId) {
      this.entryId = entry.id;
      this.state = { ...initialState(), coarse: true };
      this.sawRich = false;
    }
    let s = this.state;
    const events = richEvents(entry.job?.generationProgress);
    if (events.length > 0) this.sawRich = true;
    for (const e of events) s = reduce(s, e, now);
    const coarse = coarsePhase(entry);
    if (coarse !== null && (events.length === 0 || RANK[coarse] >= RANK.finish)) {
      s = reduce(s, { kind: 'phase', phase: coarse }, now);
    }
    const decodeMs = s.metrics.decode;
    if (finite(decodeMs) && decodeMs > 0 && s.decodeFrames !== null && s.decodeFrames > 0) {
      this.msPerFrame = decodeMs / s.decodeFrames;
    }
    s = { ...s, coarse: !this.sawRich };
    const trackId = entry.job?.result?.trackId;
    if (entry.status === 'done' && typeof trackId === 'string' && trackId !== '' && s.trackId === null) {
      s = reduce(s, { kind: 'result', trackId }, now);
    }
    if (ENDED_WITHOUT_RESULT.includes(entry.status) && s.endedAt === null) {
      s = { ...s, endedAt: endedAt(entry, s, now, wall) };
    }
    this.state = s;
    return s;
  }
}

export interface DecodeEstimate {
  fraction: number;
  remainingMs: number;
  totalMs: number;
}

export function decodeEstimate(state: GenState, msPerFrame: number | null, now: number): DecodeEstimate | null {
  const start = state.phaseAt.decode;
  if (state.phase !== 'decode' || start === undefined || msPerFrame === null || state.decodeFrames === null) return null;
  const total = msPerFrame * state.decodeFrames;
  if (!(total > 0)) return null;
  const elapsed = (state.endedAt ?? now) - start;
  return { fraction: Math.min(0.97, elapsed / total), remainingMs: Math.max(0, total - elapsed), totalMs: total };
}

export function overall(state: GenState, estimate: DecodeEstimate | null): number {
  if (state.phase === 'done') return 1;
  if (state.phase === 'finish') return 0.98;
  const lm = state.phase === 'queued' ? 0 : state.phase === 'plan' ? 0.03 : state.codes > 0 ? 0.08 : 0;
  const diffuse = state.steps > 0 ? (0.12 * state.step) / state.steps : 0;
  const decode = estimate ? 0.75 * estimate.fraction : 0;
  const sum = lm + diffuse + decode;
  if (!Number.isFinite(sum)) return 0;
  return Math.min(0.97, Math.max(0, sum));
}

/** How long each seen phase of `list` lasted (or lasts so far), in list order; a take that ended
 * without a result stops counting when it ended. */
export function phaseDurations(state: GenState, list: readonly Phase[], now: number): { phase: Phase; ms: number }[] {
  const seen = list.filter((p) => state.phaseAt[p] !== undefined);
  return seen.map((phase, i) => {
    const start = state.phaseAt[phase]!;
    const next = seen[i + 1];
    const end = next !== undefined ? state.phaseAt[next]! : (state.phaseAt.done ?? state.endedAt ?? now);
    return { phase, ms: Math.max(0, end - start) };
  });
}

/** How a take that ended without a result ended, in the words the view shows for it. */
export interface TakeEnd {
  /** Beside the style choice: "Take cancelled", "Take failed", "Take interrupted". */
  note: string;
  /** The state word of the phase it ended in, in place of "in progress". */
  word: string;
  /** The live status, in place of the phase it was in. */
  status: string;
}

const END_WORDS: Readonly<Record<string, { note: string; word: string; status: string }>> = Object.freeze({
  cancelled: { note: 'Take cancelled', word: 'stopped', status: 'Stopped' },
  failed: { note: 'Take failed', word: 'failed', status: 'Failed' },
  interrupted: { note: 'Take interrupted', word: 'interrupted', status: 'Interrupted' },
});

/** The end of a take that was stopped, failed or was interrupted; none while it runs or once done. */
export function takeEnd(status: string, state: GenState): TakeEnd | null {
  const words = END_WORDS[status];
  if (!words) return null;
  const where = state.phase === 'queued' ? ' before it started' : ` while ${phaseLabel(state.phase, state.coarse).toLowerCase()}`;
  return { note: words.note, word: words.word, status: words.status + where };
}

/** The phase list the view shows: the coarse one until detailed progress arrives. */
export function phaseList(state: GenState): readonly Phase[] {
  return state.coarse ? COARSE_RAIL : PHASE_ORDER;
}

export function isDone(state: GenState, p: Phase): boolean {
  return state.phase === 'done' || RANK[p] < RANK[state.phase];
}

function firstClause(text: unknown): string {
  if (typeof text !== 'string') return '';
  return text.split(/[,.]/)[0].trim();
}

export function takeTitle(state: GenState, prompt: string): string {
  return firstClause(state.plan.caption) || firstClause(prompt) || 'New take';
}

/** The note after the phase label: only while decoding. */
export function decodeNote(state: GenState, msPerFrame: number | null): string {
  if (state.phase !== 'decode') return '';
  if (msPerFrame === null || state.decodeFrames === null) return ', first run here: measuring';
  return `, about ${Math.ceil((msPerFrame * state.decodeFrames) / 1000)} s (estimate)`;
}

export function phaseDetail(state: GenState, p: Phase, estimate: DecodeEstimate | null): string {
  if (p === 'codes') return state.codes > 0 ? `${state.codes} codes` : '';
  if (p === 'diffuse') return state.steps > 0 ? `step ${state.step} of ${state.steps}` : '';
  if (p === 'decode' && state.phase === 'decode') {
    return estimate ? `about ${Math.ceil(estimate.remainingMs / 1000)} s left (estimate)` : 'first run here: measuring';
  }
  return '';
}

/**
 * The take the view shows: the running one, else the one started last since the view was
 * created (a tie goes to the later entry in the list).
 */
export function shownEntry(
  entries: readonly QueueEntry[],
  activeId: string | null | undefined,
  since: number,
): QueueEntry | null {
  if (activeId) {
    const a = entries.find((e) => e.id === activeId);
    if (a) return a;
  }
  let best: QueueEntry | null = null;
  for (const e of entries) {
    if (typeof e.startedAt !== 'number' || e.startedAt < since) continue;
    if (!best || e.startedAt >= (best.startedAt ?? 0)) best = e;
  }
  return best;
}

/** The request of "Queue a variation": the same take with the next seed, when it has one; the
 * seed wraps after 4294967295 so the engine never gets one outside its range. */
export function variationOf(request: unknown): Record<string, unknown> {
  const r = obj(request) ?? {};
  const copy = JSON.parse(JSON.stringify(r)) as Record<string, unknown>;
  if (typeof copy.seed === 'number' && Number.isFinite(copy.seed)) copy.seed = (copy.seed + 1) % 4294967296;
  return copy;
}

// ---- the picture's randomness ------------------------------------------------------------------

/** 32-bit FNV-1a over the text's UTF-16 code units. */
export function fnv1a(text: string): number {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h >>> 0;
}

export function pictureSeed(request: unknown): number {
  const r = obj(request) ?? {};
  if (finite(r.seed)) return r.seed >>> 0;
  return fnv1a(typeof r.prompt === 'string' ? r.prompt : '');
}

/** The Mulberry32 generator; a seed of 0 starts from 1. */
export function mulberry32(seed: number): () => number {
  let a = seed >>> 0 || 1;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function hash2(x: number, y: number): number {
  const s = Math.sin(x * 127.1 + y * 311.7) * 43758.5453;
  return s - Math.floor(s);
}

/** Smooth value noise in [0, 1). */
export function valueNoise(x: number, y: number): number {
  const xi = Math.floor(x);
  const yi = Math.floor(y);
  const fx = x - xi;
  const fy = y - yi;
  const sx = fx * fx * (3 - 2 * fx);
  const sy = fy * fy * (3 - 2 * fy);
  const a = hash2(xi, yi);
  const b = hash2(xi + 1, yi);
  const c = hash2(xi, yi + 1);
  const d = hash2(xi + 1, yi + 1);
  return a + (b - a) * sx + (c - a) * sy + (a - b - c + d) * sx * sy;
}

// ---- palettes ------------------------------------------------------------------------------------

export interface Palette {
  bg: string;
  accent: string;
  highlight: string;
}

const LIGHT = /^#[c-f][0-9a-f][c-f][0-9a-f][c-f][0-9a-f]$/i;

/** The skin's colours first, then three sets from random hues suited to a light or dark skin. */
export function palettes(skin: Partial<Palette>, random: () => number): Palette[] {
  const first: Palette = {
    bg: skin.bg || '#101014',
    accent: skin.accent || '#c0392b',
    highlight: skin.highlight || '#9a9aa5',
  };
  const light = LIGHT.test(first.bg.trim());
  const out = [first];
  for (let i = 0; i < 3; i++) {
    const h = Math.floor(random() * 360);
    out.push(
      light
        ? { bg: `hsl(${h}, 25%, 94%)`, accent: `hsl(${h + 25}, 65%, 42%)`, highlight: `hsl(${h + 180}, 50%, 55%)` }
        : { bg: `hsl(${h}, 35%, 7%)`, accent: `hsl(${h + 25}, 80%, 60%)`, highlight: `hsl(${h + 180}, 60%, 70%)` },
    );
  }
  return out;
}

// ---- the finished waveform -------------------------------------------------------------------------

export const REVEAL_BUCKETS = 240;

/** 240 buckets, each the largest magnitude of its share of the samples, scaled to the largest. */
export function peakBuckets(min: readonly number[], max: readonly number[], buckets = REVEAL_BUCKETS): number[] {
  const n = Math.min(min.length, max.length);
  const out = new Array<number>(buckets).fill(0);
  if (n === 0) return out;
  for (let b = 0; b < buckets; b++) {
    const from = Math.floor((b * n) / buckets);
    const to = Math.max(from + 1, Math.floor(((b + 1) * n) / buckets));
    let m = 0;
    for (let i = from; i < Math.min(to, n); i++) {
      m = Math.max(m, Math.abs(min[i]) || 0, Math.abs(max[i]) || 0);
    }
    out[b] = m;
  }
  const top = Math.max(0.000001, ...out);
  return out.map((v) => v / top);
}

// ---- generation styles ----------------------------------------------------------------------------

export type GenerationStyle = 'ribbon' | 'bloom' | 'stage';
export function styleOptions(devStage: boolean): { value: GenerationStyle; label: string }[] {
  const opts: { value: GenerationStyle; label: string }[] = [
    { value: 'ribbon', label: 'Ribbon' },
    { value: 'bloom', label: 'Bloom' },
  ];
  if (devStage) opts.push({ value: 'stage', label: 'Stage (developer preview)' });
  return opts;
}
export function offeredStyle(stored: string, devStage: boolean): GenerationStyle {
  return styleOptions(devStage).some((o) => o.value === stored) ? (stored as GenerationStyle) : 'ribbon';
}
