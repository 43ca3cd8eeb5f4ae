// Sample packs: several loops of the current prompt at one tempo and key, each its own queue
// entry, saved in a folder with a zip. The form rules and the one run at a time.
import { coreLink, quarn } from '../core/bridge';
import type { Reply } from '../core/reply';
import { isUnavailable } from '../recipe/key_tempo';
import type { Channel } from '../core/channels';

export const PACK_LIMITS = Object.freeze({
  maxCount: 32,
  maxBars: 64,
  defaultCount: 16,
  defaultBars: 4,
  defaultBpm: 120,
  maxBpm: 400,
});

export interface PackForm {
  count: number | null;
  bars: number | null;
  key: string;
  name: string;
}
export interface PackRequest {
  prompt: string;
  key: string;
  bpm: number;
  bars: number;
  count: number;
  name: string;
  preset: string;
}
export interface PackResult {
  files: unknown[];
  zip: string;
  partialNote?: string;
  failures: { index: number; message: string }[];
}

export function defaultForm(loopBars: number | null | undefined): PackForm {
  const bars = typeof loopBars === 'number' && loopBars > 0 ? Math.round(loopBars) : PACK_LIMITS.defaultBars;
  return { count: PACK_LIMITS.defaultCount, bars, key: 'A minor', name: 'Pack' };
}

const clampRound = (v: unknown, lo: number, hi: number, fallback: number) =>
  typeof v === 'number' && Number.isFinite(v) ? Math.min(hi, Math.max(lo, Math.round(v))) : fallback;

export function packRequest(
  form: PackForm,
  facts: { prompt: string; preset: string; bpm: number | null | undefined },
): { ok: true; request: PackRequest } | { ok: false; error: string } {
  if (facts.prompt.trim() === '') return { ok: false, error: 'Write a prompt first.' };
  if (form.key.trim() === '') return { ok: false, error: 'Give the pack a key.' };
  if (form.name.trim() === '') return { ok: false, error: 'Give the pack a name.' };
  const bpm = typeof facts.bpm === 'number' && Number.isFinite(facts.bpm) ? facts.bpm : PACK_LIMITS.defaultBpm;
  return {
    ok: true,
    request: {
      prompt: facts.prompt.trim(),
      key: form.key.trim(),
      bpm: clampRound(bpm, 1, PACK_LIMITS.maxBpm, PACK_LIMITS.defaultBpm),
      bars: clampRound(form.bars, 1, PACK_LIMITS.maxBars, PACK_LIMITS.defaultBars),
      count: clampRound(form.count, 1, PACK_LIMITS.maxCount, PACK_LIMITS.defaultCount),
      name: form.name.trim(),
      preset: facts.preset,
    },
  };
}

export function packSummary(r: PackResult): string {
  const n = r.files.length;
  const base = `${n} ${n === 1 ? 'loop' : 'loops'} + zip`;
  return r.partialNote ? `${base}; ${r.partialNote}` : base;
}

export function zipName(path: string): string {
  return path.split(/[\\/]/).pop() ?? path;
}

export type RunPhase = 'idle' | 'running' | 'done' | 'error';

function readResult(v: unknown): PackResult | null {
  if (typeof v !== 'object' || v === null) return null;
  const r = v as Partial<PackResult>;
  return {
    files: Array.isArray(r.files) ? r.files : [],
    zip: typeof r.zip === 'string' ? r.zip : '',
    partialNote: typeof r.partialNote === 'string' && r.partialNote !== '' ? r.partialNote : undefined,
    failures: Array.isArray(r.failures) ? r.failures : [],
  };
}

export class SamplePackRun {
  phase = $state<RunPhase>('idle');
  result = $state<PackResult | null>(null);
  error = $state<string | null>(null);
  private disabledForGood = $state(false);

  /** `hasChannels`: the shell that carries the pack channels is there. */
  constructor(private readonly hasChannels: () => boolean = () => (coreLink()?.host ?? null) !== null) {}

  /** A reply saying sample packs are unavailable hides them for good. */
  get available(): boolean {
    return !this.disabledForGood && this.hasChannels();
  }

  /** A failed reply or a thrown error; answers whether it meant "unavailable". */
  private failed(error: string): void {
    if (isUnavailable(error)) {
      this.disabledForGood = true;
      this.phase = 'idle';
      return;
    }
    this.phase = 'error';
    this.error = error;
  }

  private async call(run: () => Promise<Reply<unknown>>): Promise<Reply<unknown>> {
    try {
      return await run();
    } catch (e) {
      return { ok: false, error: e instanceof Error ? e.message : String(e) };
    }
  }

  async build(request: PackRequest): Promise<void> {
    if (!this.available || this.phase === 'running') return;
    this.phase = 'running';
    this.error = null;
    this.result = null;
    const r = await this.call(() => quarn().samplePack.build(request));
    if (!r.ok) return this.failed(r.error);
    const result = readResult(r.data);
    this.result = result;
    this.phase = result ? 'done' : 'idle';
  }

  async cancel(): Promise<void> {
    if (this.phase !== 'running') return;
    const r = await this.call(() => quarn().samplePack.cancel());
    if (!r.ok) this.failed(r.error);
  }

  async reveal(): Promise<void> {
    const r = await this.call(() => quarn().samplePack.reveal());
    if (!r.ok) this.failed(r.error);
  }

  dismiss(): void {
    if (this.phase === 'running') return;
    this.phase = 'idle';
    this.result = null;
    this.error = null;
  }
}

export const samplePack = new SamplePackRun();

// The channel that builds a sample pack.
declare module '../core/channels' {
  interface Channels {
    'media:sample-pack': Channel<[request: PackRequest], PackResult>;
  }
}
