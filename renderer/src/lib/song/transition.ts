// Joining two takes: whether their tempos and keys fit, the join request of "media:join", the
// seam region the new take opens with, and the texts of join failures. Pure functions.
import { errorCode } from '../core/reply';
import type { SectionsView } from './song_actions';
import type { Channel } from '../core/channels';

export const TEMPO_TOLERANCE = 0.08;
export const SEAM_HALF_BARS = 4;
export const TAIL_BARS = 8;

const FOLDS = [1, 0.25, 0.5, 2, 4];
const round3 = (x: number) => Math.round(x * 1000) / 1000;
const barSec = (bpm: number) => (4 * 60) / bpm;

export type TempoCheck =
  | { kind: 'match'; message: string }
  | { kind: 'stretch'; message: string; neededPct: number }
  | { kind: 'too-far'; message: string };

export function checkTempo(aBpm: number, bBpm: number): TempoCheck {
  let folded = bBpm;
  let best = Infinity;
  for (const f of FOLDS) {
    const candidate = bBpm * f;
    const distance = Math.abs(Math.log(candidate / aBpm));
    if (distance < best) {
      best = distance;
      folded = candidate;
    }
  }
  const ratio = folded / aBpm;
  const diff = Math.round(Math.abs(ratio - 1) * 1e9) / 1e9;
  const bpms = `A is ${Math.round(aBpm)} BPM, B is ${Math.round(bBpm)} BPM.`;
  if (diff <= TEMPO_TOLERANCE) return { kind: 'match', message: `Tempos match. ${bpms}` };
  const pct = Math.round(Math.round(diff * 1000) / 10);
  const needed = Math.floor((100 * aBpm) / folded + 0.5);
  if (needed < 70 || needed > 130) {
    return {
      kind: 'too-far',
      message: `Tempos differ by ${pct} %. That is more than a tempo change can fix (70 to 130 %). ${bpms}`,
    };
  }
  return { kind: 'stretch', message: `Tempos differ by ${pct} %. Match B to A first? ${bpms}`, neededPct: needed };
}

const CAMELOT = /^\s*(1[0-2]|[1-9])\s*([AB])\s*$/i;

export function camelotCompatible(a: string, b: string): boolean {
  const x = CAMELOT.exec(a ?? '');
  const y = CAMELOT.exec(b ?? '');
  if (!x || !y) return true;
  const [na, la] = [Number(x[1]), x[2].toUpperCase()];
  const [nb, lb] = [Number(y[1]), y[2].toUpperCase()];
  if (na === nb) return true;
  if (la !== lb) return false;
  const step = Math.abs(na - nb);
  return step === 1 || step === 11;
}

type Key = NonNullable<SectionsView['key']>;
const keyText = (k: Key) => `${k.key} ${k.scale}, ${k.camelot}`;

export function keyNote(a: Key | undefined, b: Key | undefined): string | null {
  if (!a || !b || camelotCompatible(a.camelot, b.camelot)) return null;
  return `Keys may clash: A is ${keyText(a)}, B is ${keyText(b)}. A key change on B can help.`;
}

export interface JoinRequest {
  aTrackId: string;
  aSha256: string;
  aCutSec: number;
  bTrackId: string;
  bSha256: string;
  bLenSec: number;
  crossfadeSec: number;
}

/** What joining answers: the new take and where its seam lies. */
export interface JoinResult {
  trackId: string;
  path: string;
  seamSec: number;
  crossfadeSec: number;
  durationSec: number;
}

export function joinRequest(
  a: { id: string; sha256: string; view: SectionsView },
  b: { id: string; sha256: string; view: SectionsView },
): JoinRequest {
  const bpm = a.view.bpm!;
  const limit = (a.view.duration ?? 0) - TAIL_BARS * barSec(bpm);
  const before = (a.view.downbeats ?? []).filter((d) => d <= limit);
  const cut = Math.max(0, before.length > 0 ? Math.max(...before) : limit);
  return {
    aTrackId: a.id,
    aSha256: a.sha256,
    aCutSec: round3(cut),
    bTrackId: b.id,
    bSha256: b.sha256,
    bLenSec: round3(b.view.duration ?? 0),
    crossfadeSec: round3(barSec(bpm)),
  };
}

export function seamRegion(seamSec: number, aBpm: number, joinedSec: number): { startSec: number; endSec: number } {
  const half = SEAM_HALF_BARS * barSec(aBpm);
  const clamp = (t: number) => Math.min(joinedSec, Math.max(0, t));
  return { startSec: round3(clamp(seamSec - half)), endSec: round3(clamp(seamSec + half)) };
}

const JOIN_TEXTS: Record<string, string> = {
  hash_mismatch: 'One of the tracks changed since it was picked. Pick it again.',
  too_long: 'The joined track would be longer than 20 minutes.',
  not_ported: 'Joining tracks needs the new engine host; this build cannot join yet.',
  unavailable: 'Joining tracks is not available in this build.',
  read_failed: 'A track could not be read.',
  decode_failed: 'A track could not be decoded.',
  write_failed: 'The joined track could not be saved.',
};

export function joinFailureText(error: string): string {
  const code = errorCode(error);
  if (code && JOIN_TEXTS[code]) return JOIN_TEXTS[code];
  for (const c of ['not_ported', 'hash_mismatch', 'unavailable']) if (error.includes(c)) return JOIN_TEXTS[c];
  return `Joining the tracks failed: ${error}`;
}

// The channel that joins two takes.
declare module '../core/channels' {
  interface Channels {
    'media:join': Channel<[request: JoinRequest], JoinResult>;
  }
}
