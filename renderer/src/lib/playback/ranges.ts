// Pure rules of the player: clipping media ranges and placing a seek target.

export interface TimeRange {
  startSec: number;
  endSec: number;
}

/** Ranges clipped to 0..duration; ranges with a non-finite bound or empty after clipping go. */
export function clipRanges(ranges: readonly TimeRange[], durationSec: number): TimeRange[] {
  const out: TimeRange[] = [];
  for (const r of ranges) {
    if (!Number.isFinite(r.startSec) || !Number.isFinite(r.endSec)) continue;
    const startSec = Math.max(0, Math.min(durationSec, r.startSec));
    const endSec = Math.max(0, Math.min(durationSec, r.endSec));
    if (endSec > startSec) out.push({ startSec, endSec });
  }
  return out;
}

/** A time clamped to 0..duration (only from below while the duration is unknown). */
export function clampTime(t: number, durationSec: number | null): number {
  const x = Number.isFinite(t) ? t : 0;
  const low = Math.max(0, x);
  return durationSec === null ? low : Math.min(durationSec, low);
}

/**
 * Where a seek to `t` lands: inside a seekable range it stays; otherwise it moves to the nearest
 * range boundary, the first one met winning a tie (ranges in order, start before end).
 */
export function seekTarget(t: number, durationSec: number | null, seekable: readonly TimeRange[]): number {
  const x = clampTime(t, durationSec);
  if (seekable.length === 0) return x;
  if (seekable.some((r) => x >= r.startSec && x <= r.endSec)) return x;
  let best = seekable[0].startSec;
  let bestDist = Math.abs(x - best);
  for (const r of seekable) {
    for (const b of [r.startSec, r.endSec]) {
      const d = Math.abs(x - b);
      if (d < bestDist) {
        best = b;
        bestDist = d;
      }
    }
  }
  return best;
}

/** "m:ss" rounded down, or "–:––" for an unknown time. */
export function formatClock(sec: number | null | undefined): string {
  if (typeof sec !== 'number' || !Number.isFinite(sec) || sec < 0) return '–:––';
  const whole = Math.floor(sec);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

export function rateLabel(rate: number): string {
  return `${rate}×`;
}

/** Whether a media element's URL belongs to the load `epoch` of track `id`. */
export function isCurrentSource(url: string, id: string, epoch: number): boolean {
  let u: URL;
  try {
    u = new URL(url);
  } catch {
    return false;
  }
  let named: string;
  if (u.protocol === 'quarn-track:') {
    named = u.hostname;
  } else if (u.hostname.toLowerCase() === 'quarn-track.localhost') {
    named = u.pathname.split('/').filter((s) => s !== '')[0] ?? '';
  } else {
    return false;
  }
  return named === id && u.searchParams.get('load') === String(epoch);
}
