// Builders of the derived-take requests (cover, extend, repaint) from the dialogs' choices, and
// the checks whether the active engine offers those operations. Pure functions.
import { serialiseCaption } from './caption_tags';

export interface SourceTrack {
  id: string;
  durationSec?: number | null;
  preset?: string | null;
  seed?: number | null;
}
export interface DeriveSource {
  track: SourceTrack;
  /** The source audio's SHA-256, or empty while unknown. */
  sha256: string;
  fallbackPreset: string;
}
export type Built<T> = { ok: true; value: T } | { ok: false; error: string };

export interface Region {
  startSec: number;
  endSec: number;
}

// ---- constants -------------------------------------------------------------------------------

export const COVER_STRENGTH = Object.freeze({ min: 0.2, max: 0.8, step: 0.05, default: 0.5 });
export const COVER_MODE_OPTIONS = Object.freeze([
  { value: 'close', label: 'Close remix' },
  { value: 'new', label: 'New take on it' },
] as const);
export const COVER_LYRIC_OPTIONS = Object.freeze([
  { value: 'keep', label: 'Keep lyrics' },
  { value: 'new', label: 'New lyrics' },
] as const);
export const COVER_OPERATION = 'music.cover';
export const COVER_CONTROLS = Object.freeze(['strength', 'loose'] as const);

export const EXTEND_SECONDS = Object.freeze({ min: 10, max: 120, step: 5, default: 30 });
export const EXTEND_MAX_REGION_SEC = 240;
export const EXTEND_SIDE_OPTIONS = Object.freeze([
  { value: 'before', label: 'Before' },
  { value: 'after', label: 'After' },
] as const);
export const EXTEND_OPERATION = 'music.extend';

export const REPAINT_OPERATION = 'music.inpaint';
export const REPAINT_MIN_SEC = 1;
export const REPAINT_MAX_SEC = 240;
export const REPAINT_EDGE_KEEP = Object.freeze({ min: 0, max: 1, step: 0.05, default: 0.5 });
export const REPAINT_CROSSFADE = Object.freeze({ min: 0.05, max: 1 });

export type CoverMode = 'close' | 'new';
export type ExtendSide = 'before' | 'after';
export type ExtendStart = 'edge' | 'playhead';

// ---- engine descriptor -----------------------------------------------------------------------

/** What the checks below read of the active engine's descriptor (core/types.ts EngineDescriptor). */
export interface OfferedOperations {
  operations?: {
    id?: string;
    inputs?: { role?: string; maxRanges?: number }[];
    advancedControls?: { id?: string }[];
  }[];
}

function operation(d: OfferedOperations | null | undefined, id: string) {
  return Array.isArray(d?.operations) ? d.operations.find((op) => op?.id === id) : undefined;
}
function hasSource(op: ReturnType<typeof operation>, needsRange: boolean): boolean {
  return (op?.inputs ?? []).some(
    (i) => i?.role === 'source' && (!needsRange || (typeof i.maxRanges === 'number' && i.maxRanges >= 1)),
  );
}
function hasControl(op: ReturnType<typeof operation>, id: string): boolean {
  return (op?.advancedControls ?? []).some((c) => c?.id === id);
}

export function advertisesCover(d: OfferedOperations | null | undefined): boolean {
  const op = operation(d, COVER_OPERATION);
  return !!op && hasSource(op, false) && hasControl(op, 'strength');
}
export function modeOptions(d: OfferedOperations | null | undefined) {
  const op = operation(d, COVER_OPERATION);
  return op && hasControl(op, 'loose') ? [...COVER_MODE_OPTIONS] : [COVER_MODE_OPTIONS[0]];
}
export function advertisesExtend(d: OfferedOperations | null | undefined): boolean {
  const op = operation(d, EXTEND_OPERATION);
  return !!op && hasSource(op, true);
}
export function advertisesRepaint(d: OfferedOperations | null | undefined): boolean {
  const op = operation(d, REPAINT_OPERATION);
  return !!op && hasSource(op, true);
}

// ---- shared ----------------------------------------------------------------------------------

const round2 = (x: number) => Math.round(x * 100) / 100;
const round3 = (x: number) => Math.round(x * 1000) / 1000;
const clamp = (x: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, x));
const SHA256_HEX = /^[0-9a-f]{64}$/;

interface Common {
  durationSec: number;
  preset: string;
  seed?: number;
}

function common(source: DeriveSource, noLength: string): Built<Common> {
  const d = source.track.durationSec;
  if (typeof d !== 'number' || !Number.isFinite(d) || d <= 0) return { ok: false, error: noLength };
  if (!SHA256_HEX.test(source.sha256)) return { ok: false, error: 'This take has no audio fingerprint yet.' };
  const c: Common = { durationSec: d, preset: source.track.preset || source.fallbackPreset };
  if (typeof source.track.seed === 'number') c.seed = source.track.seed;
  return { ok: true, value: c };
}

function withText<T extends object>(req: T, prompt: string, lyrics: string, seed?: number) {
  const out: Record<string, unknown> = { ...(req as Record<string, unknown>) };
  if (prompt !== '') out.prompt = prompt;
  if (lyrics.trim() !== '') out.lyrics = lyrics;
  if (seed !== undefined) out.seed = seed;
  return out;
}

export function formatDuration(seconds: number): string {
  const s = Math.round(seconds);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

// ---- cover -----------------------------------------------------------------------------------

export function clampStrength(x: number): number {
  if (!Number.isFinite(x)) return COVER_STRENGTH.default;
  return round2(clamp(x, COVER_STRENGTH.min, COVER_STRENGTH.max));
}

export interface CoverRequest {
  sourceTrackId: string;
  sourceSha256: string;
  sourceDurationSec: number;
  strength: number;
  preset: string;
  prompt?: string;
  lyrics?: string;
  seed?: number;
}
export interface CoverSubmission {
  request: CoverRequest;
  mode: CoverMode;
  aceTask: 'cover-nofsq' | 'cover';
  advanced: { strength: number; loose: boolean };
}
export interface CoverChoices {
  strength: number;
  mode: CoverMode;
  styleTags: readonly string[];
  styleText: string;
  lyrics: string;
}

export function buildCoverRequest(source: DeriveSource, choices: CoverChoices): Built<CoverSubmission> {
  const c = common(source, 'This take has no known length, so it cannot be covered.');
  if (!c.ok) return c;
  const strength = clampStrength(choices.strength);
  const prompt = serialiseCaption(choices.styleTags, choices.styleText.trim());
  const request = withText(
    {
      sourceTrackId: source.track.id,
      sourceSha256: source.sha256,
      sourceDurationSec: c.value.durationSec,
      strength,
      preset: c.value.preset,
    },
    prompt,
    choices.lyrics,
    c.value.seed,
  ) as unknown as CoverRequest;
  return {
    ok: true,
    value: {
      request,
      mode: choices.mode,
      aceTask: choices.mode === 'close' ? 'cover-nofsq' : 'cover',
      advanced: { strength, loose: choices.mode === 'new' },
    },
  };
}

// ---- extend ----------------------------------------------------------------------------------

export function clampSeconds(x: number): number {
  if (!Number.isFinite(x)) return EXTEND_SECONDS.default;
  return clamp(Math.round(x), EXTEND_SECONDS.min, EXTEND_SECONDS.max);
}

export function startOptions(side: ExtendSide, playheadKnown: boolean) {
  const opts: { value: ExtendStart; label: string }[] = [
    { value: 'edge', label: side === 'after' ? 'End of track' : 'Start of track' },
  ];
  if (playheadKnown) opts.push({ value: 'playhead', label: 'Playhead' });
  return opts;
}

export interface ExtendRequest {
  sourceTrackId: string;
  sourceSha256: string;
  sourceDurationSec: number;
  region: Region;
  preset: string;
  prompt?: string;
  lyrics?: string;
  seed?: number;
}
export interface ExtendChoices {
  seconds: number;
  side: ExtendSide;
  start: ExtendStart;
  playheadSec?: number | null;
  prompt: string;
  lyrics: string;
}

export function buildExtendRequest(source: DeriveSource, choices: ExtendChoices): Built<ExtendRequest> {
  const c = common(source, 'This take has no known length, so it cannot be extended.');
  if (!c.ok) return c;
  const duration = c.value.durationSec;
  const seconds = clampSeconds(choices.seconds);
  const room = EXTEND_MAX_REGION_SEC - seconds;
  const ph = choices.playheadSec;
  const playhead = choices.start === 'playhead' && typeof ph === 'number' && Number.isFinite(ph) ? clamp(ph, 0, duration) : null;
  let start: number;
  let end: number;
  if (choices.side === 'after') {
    start = Math.max(playhead ?? duration, duration - room);
    end = duration + seconds;
  } else {
    start = -seconds;
    end = Math.min(playhead ?? 0, room);
  }
  const request = withText(
    {
      sourceTrackId: source.track.id,
      sourceSha256: source.sha256,
      sourceDurationSec: duration,
      region: { startSec: round3(start), endSec: round3(end) },
      preset: c.value.preset,
    },
    choices.prompt.trim(),
    choices.lyrics,
    c.value.seed,
  ) as unknown as ExtendRequest;
  return { ok: true, value: request };
}

// ---- repaint ---------------------------------------------------------------------------------

export function clampEdgeKeep(x: number): number {
  if (!Number.isFinite(x)) return REPAINT_EDGE_KEEP.default;
  return round2(clamp(x, REPAINT_EDGE_KEEP.min, REPAINT_EDGE_KEEP.max));
}

export type RepaintRequest = ExtendRequest;
export interface RepaintSubmission {
  request: RepaintRequest;
  edges: { keep: number; crossfadeSec: number };
}
export interface RepaintChoices {
  region: Region;
  styleTags: readonly string[];
  styleText: string;
  lyrics: string;
  edgeKeep: number;
}

export function buildRepaintRequest(source: DeriveSource, choices: RepaintChoices): Built<RepaintSubmission> {
  const c = common(source, 'This take has no known length, so a section cannot be replaced.');
  if (!c.ok) return c;
  const duration = c.value.durationSec;
  const { startSec, endSec } = choices.region;
  if (!Number.isFinite(startSec) || !Number.isFinite(endSec) || !(startSec < endSec)) {
    return { ok: false, error: 'Pick a section with a start before its end.' };
  }
  if (startSec < 0 || endSec > duration) return { ok: false, error: 'The section must sit inside the take.' };
  const length = endSec - startSec;
  if (length < REPAINT_MIN_SEC) return { ok: false, error: `Pick a section at least ${REPAINT_MIN_SEC} s long.` };
  if (length > REPAINT_MAX_SEC) return { ok: false, error: `Pick a section at most ${REPAINT_MAX_SEC} s long.` };
  const prompt = serialiseCaption(choices.styleTags, choices.styleText.trim());
  if (prompt === '' && choices.lyrics.trim() === '') {
    return { ok: false, error: 'Type new lyrics or a new style for the section.' };
  }
  const keep = clampEdgeKeep(choices.edgeKeep);
  const crossfadeSec = round2(Math.min(0.05 + (1 - keep) * 0.95, length / 2));
  const request = withText(
    {
      sourceTrackId: source.track.id,
      sourceSha256: source.sha256,
      sourceDurationSec: duration,
      region: { startSec, endSec },
      preset: c.value.preset,
    },
    prompt,
    choices.lyrics,
    c.value.seed,
  ) as unknown as RepaintRequest;
  return { ok: true, value: { request, edges: { keep, crossfadeSec } } };
}
