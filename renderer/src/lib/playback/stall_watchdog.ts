// Notices a media element that stopped for good with its whole file at hand. WebKitGTK can leave
// an element paused for buffering when its download completed at that moment: it stays at
// HAVE_CURRENT_DATA, not paused, its time standing, and never goes on by itself; a fresh load at
// the same spot plays again. Every page player asks this one watchdog what to do: it only reads
// the element, and the player does the reload, the position and the error in its own way. It
// imports nothing: the window tests run this very module in the desktop's web engine.

/** What the watchdog reads of a media element. */
export interface WatchedMedia {
  readonly paused: boolean;
  readonly ended: boolean;
  readonly seeking: boolean;
  readonly readyState: number;
  readonly currentTime: number;
  readonly duration: number;
  readonly buffered: { readonly length: number; start(i: number): number; end(i: number): number };
}

export type StallAction =
  /** Nothing to do: playing, paused, seeking, waiting for data, or not stalled for long yet. */
  | { kind: 'wait' }
  /** Load the source again and go on playing from `atSec`, where the sound stopped. */
  | { kind: 'recover'; atSec: number }
  /** Reloads did not help: stop and show the error. */
  | { kind: 'give-up' };

/** How long an element holding its whole file may stand still before it is loaded again. */
export const STALL_MS = 3000;
/** Reloads of one stall before the player gives up. */
export const MAX_RECOVERIES = 3;
/** Media time played past the spot of a reload that shows the reload helped. */
export const HELPED_SEC = 1;
/** The player's error once reloads did not help. */
export const STALL_FAILED = 'Playback stopped and could not go on. Press Play to try again.';
/** HTMLMediaElement.HAVE_FUTURE_DATA: enough to play on from here. */
const HAVE_FUTURE_DATA = 3;
/** Slack at both ends of the buffered range, as engines round the last frame. */
const EDGE_SEC = 0.05;
/** A smaller change of position is no movement. */
const MOVED_SEC = 0.001;

/** The element holds its whole file: one buffered range from the start to the end. */
export function wholeBuffered(el: WatchedMedia): boolean {
  const d = el.duration;
  if (!Number.isFinite(d) || d <= 0) return false;
  const b = el.buffered;
  for (let i = 0; i < b.length; i++) if (b.start(i) <= EDGE_SEC && b.end(i) >= d - EDGE_SEC) return true;
  return false;
}

export interface StallWatchdogOptions {
  stallMs?: number;
  maxRecoveries?: number;
}

/**
 * The decision over time for one player. `check` is called often while the player runs (each
 * frame or on a short timer); `reset` whenever the user acts (play, pause, seek) or a new source
 * is chosen, so that what happened before never counts against the user's new choice.
 */
export class StallWatchdog {
  private readonly stallMs: number;
  private readonly maxRecoveries: number;
  /** Since when the element has stood still with its whole file, while it should play. */
  private since: number | null = null;
  private lastTime = Number.NaN;
  private recoveries = 0;
  /** Where the last reload started from; cleared once playback went well past it. */
  private recoveredAt: number | null = null;

  constructor(options: StallWatchdogOptions = {}) {
    this.stallMs = options.stallMs ?? STALL_MS;
    this.maxRecoveries = options.maxRecoveries ?? MAX_RECOVERIES;
  }

  reset(): void {
    this.since = null;
    this.lastTime = Number.NaN;
    this.recoveries = 0;
    this.recoveredAt = null;
  }

  /** What to do about `el` at `nowMs` (a steady clock), given whether its player wants it to play. */
  check(el: WatchedMedia, wanted: boolean, nowMs: number): StallAction {
    if (!wanted || el.paused || el.ended || el.seeking) {
      this.since = null;
      return { kind: 'wait' };
    }
    const t = el.currentTime;
    // Any change of position is movement (a reload's own jump to its spot too); only playing
    // well past the spot of a reload shows that the reload helped.
    if (!(Math.abs(t - this.lastTime) <= MOVED_SEC)) {
      this.lastTime = t;
      this.since = null;
      if (this.recoveredAt !== null && t >= this.recoveredAt + HELPED_SEC) {
        this.recoveries = 0;
        this.recoveredAt = null;
      }
      return { kind: 'wait' };
    }
    // Data ahead, or data still coming: an ordinary wait, however long.
    if (el.readyState >= HAVE_FUTURE_DATA || !wholeBuffered(el)) {
      this.since = null;
      return { kind: 'wait' };
    }
    this.since ??= nowMs;
    if (nowMs - this.since < this.stallMs) return { kind: 'wait' };
    this.since = null;
    if (this.recoveries >= this.maxRecoveries) {
      this.reset();
      return { kind: 'give-up' };
    }
    this.recoveries += 1;
    this.recoveredAt = t;
    return { kind: 'recover', atSec: t };
  }
}
