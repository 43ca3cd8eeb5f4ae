// Replaying a recipe: generate, then each later step in order, each waiting for the take of the
// step before. The Core's channels come in as dependencies so the steps can be followed in tests.
import { isObject, type Reply } from '../core/reply';
import type { QueueEntry, QueueSnapshot } from '../core/types';
import type { RecipeOp } from '../derive/recipe';
import type { GenerateRequest } from '../queue/labels';
import { readSnapshot } from '../queue/queue.svelte';

export const REPLAY_POLL_MS = 2000;
export const REPLAY_LIMIT_MS = 30 * 60 * 1000;

export const REPLAY_TEXTS = Object.freeze({
  noNewTake: 'the queue did not report the new take.',
  noFingerprint: 'the take from the step before has no audio fingerprint yet.',
  unavailable: 'this step is not available in this shell.',
  timeout: 'the step did not finish in time.',
});

export interface ReplayDeps {
  snapshot(): Promise<Reply<unknown>>;
  enqueue(request: GenerateRequest): Promise<Reply<unknown>>;
  /** Subscribes to pushed queue snapshots; answers the unsubscribe. */
  onSnapshot(listener: (payload: unknown) => void): () => void;
  extend: ((request: Record<string, unknown>) => Promise<Reply<unknown>>) | null;
  repaint: ((request: Record<string, unknown>) => Promise<Reply<unknown>>) | null;
  lineage: ((trackId: string) => Promise<Reply<unknown>>) | null;
  stretch: ((request: Record<string, unknown>) => Promise<Reply<unknown>>) | null;
  sleep(ms: number): Promise<void>;
  now(): number;
}

export type ReplayResult =
  { ok: true; total: number } | { ok: false; index: number; total: number; label: string; reason: string };

const OP_LABEL: Record<RecipeOp['op'], string> = { extend: 'Extend', repaint: 'Replace a section', 'key-tempo': 'Key and tempo' };

export function stepLabels(ops: readonly RecipeOp[]): string[] {
  return ['Generate', ...ops.map((o) => OP_LABEL[o.op])];
}

export function replayPrompt(ops: readonly RecipeOp[]): string {
  const n = ops.length;
  return `Replay steps queues the same recipe again: generate, then ${n} ${n === 1 ? 'step' : 'steps'} in order. Each step waits for the one before it. Engines can differ between machines, so you get the same recipe, not the same file.`;
}
export const replayRunning = (i: number, total: number, label: string) => `Replaying step ${i} of ${total}: ${label}.`;
export const replayFinished = (total: number) => `Replay finished: all ${total} steps ran.`;
export const replayStopped = (r: Extract<ReplayResult, { ok: false }>) =>
  `Replay stopped at step ${r.index} of ${r.total} (${r.label}): ${r.reason}`;

class Stop extends Error {}
const stop = (reason: string): never => {
  throw new Stop(reason);
};

const obj = (v: unknown): Record<string, unknown> | null => (isObject(v) ? v : null);

/** The track of a settled take; undefined while it still waits or runs. */
function settled(entry: QueueEntry): string | undefined {
  if (entry.status === 'pending' || entry.status === 'running') return undefined;
  if (entry.status === 'done') {
    const id = entry.job?.result?.trackId;
    return typeof id === 'string' && id !== '' ? id : stop(REPLAY_TEXTS.noNewTake);
  }
  const message = entry.error?.message;
  return stop(typeof message === 'string' && message !== '' ? message : `the take ended as ${entry.status}.`);
}

async function generate(prefill: GenerateRequest, deps: ReplayDeps): Promise<string> {
  const before = await deps.snapshot().catch(() => null);
  const noted = new Set((before?.ok ? (readSnapshot(before.data)?.entries ?? []) : []).map((e) => e.id));
  let id: string | null = null;
  let track: string | undefined;
  let wake: (() => void) | null = null;
  let failure: unknown = null;
  // Pushes that come before the enqueue reply names the take are kept: the take may settle in
  // one of them (a take's states only move forward, so a later look at them is still right).
  const early: (QueueSnapshot | null)[] = [];
  const look = (s: QueueSnapshot | null) => {
    if (id === null) {
      early.push(s);
      return;
    }
    const e = s?.entries.find((x) => x.id === id);
    if (!e || track !== undefined || failure !== null) return;
    try {
      track = settled(e);
    } catch (err) {
      failure = err;
    }
    if (track !== undefined || failure !== null) wake?.();
  };
  // Listening starts before the take is queued, so its settling cannot be missed.
  const unsubscribe = deps.onSnapshot((payload) => look(readSnapshot(payload)));
  try {
    const r = await deps.enqueue(prefill);
    if (!r.ok) stop(r.error);
    const reply = r.ok ? readSnapshot(r.data) : null;
    id = reply?.entries.find((e) => !noted.has(e.id))?.id ?? null;
    if (id === null) stop(REPLAY_TEXTS.noNewTake);
    look(reply);
    for (const s of early.splice(0)) look(s);
    if (track === undefined && failure === null) await new Promise<void>((resolve) => (wake = resolve));
    if (failure !== null) throw failure;
    return track!;
  } finally {
    unsubscribe();
  }
}

interface SourceFacts {
  sha256: string;
  durationSec: number;
}

async function lineageOf(trackId: string, deps: ReplayDeps): Promise<Record<string, unknown> | null> {
  if (!deps.lineage) return null;
  const r = await deps.lineage(trackId).catch(() => null);
  return r?.ok ? obj(r.data) : null;
}

async function sourceFacts(trackId: string, deps: ReplayDeps): Promise<SourceFacts> {
  const l = await lineageOf(trackId, deps);
  const sha = l?.sourceSha256;
  const chain = Array.isArray(l?.chain) ? (l!.chain as unknown[]) : [];
  const self = chain.map(obj).find((c) => c?.id === trackId);
  const durationSec = self?.durationSec;
  if (typeof sha !== 'string' || !/^[0-9a-f]{64}$/i.test(sha) || typeof durationSec !== 'number' || !(durationSec > 0)) {
    return stop(REPLAY_TEXTS.noFingerprint);
  }
  return { sha256: sha, durationSec };
}

async function derivativesOf(trackId: string, kind: string, deps: ReplayDeps): Promise<string[]> {
  const l = await lineageOf(trackId, deps);
  const list = Array.isArray(l?.derivatives) ? (l!.derivatives as unknown[]) : [];
  return list
    .map(obj)
    .filter((d) => d && typeof d.id === 'string' && obj(d.lineage)?.operation === kind)
    .map((d) => d!.id as string);
}

async function derive(
  op: Extract<RecipeOp, { op: 'extend' | 'repaint' }>,
  from: string,
  preset: string | undefined,
  deps: ReplayDeps,
): Promise<string> {
  const send = op.op === 'extend' ? deps.extend : deps.repaint;
  if (!send || !deps.lineage) return stop(REPLAY_TEXTS.unavailable);
  const facts = await sourceFacts(from, deps);
  const noted = new Set(await derivativesOf(from, op.op, deps));
  const request: Record<string, unknown> = {
    sourceTrackId: from,
    sourceSha256: facts.sha256,
    sourceDurationSec: facts.durationSec,
    region: { startSec: op.region.startSec, endSec: op.region.endSec },
    preset,
  };
  if (op.prompt !== undefined && op.prompt.trim() !== '') request.prompt = op.prompt;
  request.seed = op.seed;
  const r = await send(request);
  if (!r.ok) return stop(r.error);
  const answer = obj(r.data);
  if (answer?.status !== 'planned') {
    return stop(typeof answer?.message === 'string' ? answer.message : REPLAY_TEXTS.unavailable);
  }
  const deadline = deps.now() + REPLAY_LIMIT_MS;
  while (deps.now() < deadline) {
    await deps.sleep(REPLAY_POLL_MS);
    const fresh = (await derivativesOf(from, op.op, deps)).find((id) => !noted.has(id));
    if (fresh) return fresh;
  }
  return stop(REPLAY_TEXTS.timeout);
}

async function keyTempo(op: Extract<RecipeOp, { op: 'key-tempo' }>, from: string, deps: ReplayDeps): Promise<string> {
  if (!deps.stretch) return stop(REPLAY_TEXTS.unavailable);
  const r = await deps.stretch({ trackId: from, semitones: op.semitones, tempoPct: op.tempoPct, keepFormant: op.keepFormant });
  if (!r.ok) return stop(r.error);
  const id = obj(r.data)?.trackId;
  return typeof id === 'string' && id !== '' ? id : stop(REPLAY_TEXTS.noNewTake);
}

/** Runs every step, reporting each before it starts; the first failing step stops the replay. */
export async function runReplay(
  prefill: GenerateRequest,
  ops: readonly RecipeOp[],
  deps: ReplayDeps,
  progress: (index: number, total: number, label: string) => void,
): Promise<ReplayResult> {
  const labels = stepLabels(ops);
  const total = labels.length;
  let track = '';
  for (let i = 0; i < total; i++) {
    progress(i + 1, total, labels[i]);
    try {
      if (i === 0) {
        track = await generate(prefill, deps);
      } else {
        const op = ops[i - 1];
        track = op.op === 'key-tempo' ? await keyTempo(op, track, deps) : await derive(op, track, prefill.preset, deps);
      }
    } catch (e) {
      return { ok: false, index: i + 1, total, label: labels[i], reason: e instanceof Error ? e.message : String(e) };
    }
  }
  return { ok: true, total };
}
