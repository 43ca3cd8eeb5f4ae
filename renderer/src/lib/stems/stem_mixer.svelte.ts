// Plays the stems of one set together in the page: one audio element per stem, the first one is
// the clock and the others are pulled back to it when they drift. Volumes follow solo, mute and
// gain; pan only reaches the rendered mix. Starting the shared player stops the stems.
//
// WebKitGTK starts an element that has sat loaded and paused only after about as long as it sat
// (a set opened ten seconds before Play stayed silent for ten seconds, showing Pause at 0:00),
// while an element loaded at the press starts at once. So every start loads the stems afresh at
// the position and plays them at once. Like the shared player, a stem clock that stopped for good
// with its whole file at hand is loaded afresh at its spot (the stall watchdog decides when).
import { mediaUrl } from '../core/media';
import { STALL_FAILED, StallWatchdog } from '../playback/stall_watchdog';
import { defaultLane, laneAudible, laneVolume, normalizeGain, normalizePan, type LaneState, type StemSetView } from './stem_text';

export const DRIFT_LIMIT_SEC = 0.045;
export const RESTART_THRESHOLD_SEC = 0.05;
/** HTMLMediaElement.HAVE_METADATA: the length is known, and a fresh load is at its spot. */
const HAVE_METADATA = 1;
export const LOAD_WARNING = 'A stem could not be loaded.';
export const START_WARNING = 'Playback could not start.';

/** The part of an audio element the mixer uses. */
export interface MixerAudio {
  src: string;
  preload: string;
  volume: number;
  currentTime: number;
  readonly paused: boolean;
  readonly ended: boolean;
  readonly seeking: boolean;
  readonly readyState: number;
  readonly duration: number;
  readonly buffered: { readonly length: number; start(i: number): number; end(i: number): number };
  play(): Promise<void>;
  pause(): void;
  load(): void;
  removeAttribute(name: string): void;
  addEventListener(type: string, listener: () => void): void;
}

/** The application's shared player as the mixer sees it. */
export interface SharedPlayer {
  pause(): void;
  /** True once the shared player is playing because the user started it. */
  isPlaying(): boolean;
}

export interface MixerEnv {
  createAudio(): MixerAudio;
  requestFrame(fn: () => void): unknown;
  cancelFrame(handle: unknown): void;
  /** Milliseconds on a steady clock. */
  now(): number;
  player: SharedPlayer;
}

export function stemMediaUrl(trackId: string, setId: string, role: string): string {
  return mediaUrl('quarn-stem', `${trackId}/${setId}/${role}`);
}

export class StemMixer {
  lanes = $state<Record<string, LaneState>>({});
  position = $state(0);
  playing = $state(false);
  loading = $state(true);
  warning = $state<string | null>(null);
  readonly length: number;
  readonly roles: readonly string[];
  private readonly elements: MixerAudio[] = [];
  private readonly canPlay = new Set<number>();
  private frame: unknown = null;
  private disposed = false;
  private loads = 0;
  /** The position a fresh load starts at, once its metadata is known. */
  private startAt: number | null = null;
  private readonly watchdog = new StallWatchdog();
  private readonly urls: string[];

  constructor(
    trackId: string,
    set: StemSetView,
    private readonly env: MixerEnv,
  ) {
    const first = set.stems[0];
    this.length = first && Number.isFinite(first.durationSec) && first.durationSec > 0 ? first.durationSec : 0;
    this.roles = set.stems.map((s) => s.role);
    this.urls = set.stems.map((s) => stemMediaUrl(trackId, set.id, s.role));
    const lanes: Record<string, LaneState> = {};
    for (const role of this.roles) lanes[role] = defaultLane();
    this.lanes = lanes;
    set.stems.forEach((_stem, i) => {
      const el = env.createAudio();
      el.preload = 'auto';
      el.addEventListener('canplaythrough', () => {
        if (this.disposed) return;
        this.canPlay.add(i);
        if (this.canPlay.size === this.elements.length) this.loading = false;
      });
      el.addEventListener('error', () => {
        if (!this.disposed) this.warning = LOAD_WARNING;
      });
      el.addEventListener('ended', () => this.onEnded());
      el.addEventListener('loadedmetadata', () => {
        if (!this.disposed && this.startAt !== null && this.startAt > 0) el.currentTime = this.startAt;
      });
      el.src = this.urls[i];
      this.elements.push(el);
    });
    if (this.elements.length === 0) this.loading = false;
    this.applyVolumes();
  }

  audible(role: string): boolean {
    const lane = this.lanes[role];
    return lane ? laneAudible(lane, Object.values(this.lanes)) : false;
  }

  /** The position as a fraction of the length; 0 without a length. */
  get ratio(): number {
    return this.length > 0 ? Math.min(1, Math.max(0, this.position / this.length)) : 0;
  }

  private applyVolumes(): void {
    this.roles.forEach((role, i) => {
      const lane = this.lanes[role];
      this.elements[i].volume = lane ? laneVolume(lane, this.audible(role)) : 0;
    });
  }

  private setAll(time: number): void {
    for (const el of this.elements) el.currentTime = time;
  }

  private clock(): MixerAudio | undefined {
    return this.elements[0];
  }

  /** Every stem loaded again from its address, to start at `position`. */
  private loadAfresh(position: number): void {
    this.loads += 1;
    this.startAt = position;
    // A new address is a new load; the Core's route reads no query.
    this.elements.forEach((el, i) => (el.src = `${this.urls[i]}?load=${this.loads}`));
    this.setAll(position);
  }

  /** Starts every stem; false when one refused (playback is then paused with the warning). */
  private async startAll(): Promise<boolean> {
    const started = await Promise.allSettled(this.elements.map((el) => el.play()));
    if (this.disposed || !this.playing) return true;
    if (started.some((r) => r.status === 'rejected')) {
      this.pause();
      this.warning = START_WARNING;
      return false;
    }
    return true;
  }

  async play(): Promise<void> {
    if (this.playing || this.disposed || this.elements.length === 0) return;
    this.env.player.pause();
    this.applyVolumes();
    if (this.position >= this.length - RESTART_THRESHOLD_SEC) this.position = 0;
    this.loadAfresh(this.position);
    this.playing = true;
    this.watchdog.reset();
    if (this.warning === START_WARNING || this.warning === STALL_FAILED) this.warning = null;
    if (!(await this.startAll()) || this.disposed || !this.playing) return;
    if (this.frame === null) this.frame = this.env.requestFrame(() => this.tick());
  }

  private tick(): void {
    this.frame = null;
    if (!this.playing || this.disposed) return;
    if (this.env.player.isPlaying()) {
      this.pause();
      return;
    }
    const clock = this.clock();
    if (!clock) return;
    const action = this.watchdog.check(clock, this.playing, this.env.now());
    if (action.kind === 'recover') {
      this.loadAfresh(action.atSec);
      void this.startAll();
    } else if (action.kind === 'give-up') {
      this.pause();
      this.warning = STALL_FAILED;
      return;
    }
    // A fresh load reads 0 until its length is known and it is put at its spot.
    if (clock.readyState < HAVE_METADATA) {
      this.frame = this.env.requestFrame(() => this.tick());
      return;
    }
    const t = clock.currentTime;
    this.position = t;
    for (let i = 1; i < this.elements.length; i++) {
      if (Math.abs(this.elements[i].currentTime - t) > DRIFT_LIMIT_SEC) this.elements[i].currentTime = t;
    }
    this.frame = this.env.requestFrame(() => this.tick());
  }

  pause(): void {
    if (this.frame !== null) this.env.cancelFrame(this.frame);
    this.frame = null;
    for (const el of this.elements) el.pause();
    this.playing = false;
    this.watchdog.reset();
    const clock = this.clock();
    // A fresh load without its length yet reads 0; the position stays where it goes on from.
    if (clock && clock.readyState >= HAVE_METADATA) this.position = clock.currentTime;
  }

  toggle(): void {
    if (this.playing) this.pause();
    else void this.play();
  }

  seek(seconds: number): void {
    const s = Number.isFinite(seconds) ? seconds : 0;
    this.position = Math.min(this.length, Math.max(0, s));
    this.watchdog.reset();
    this.setAll(this.position);
  }

  private onEnded(): void {
    if (this.disposed) return;
    if (this.frame !== null) this.env.cancelFrame(this.frame);
    this.frame = null;
    for (const el of this.elements) el.pause();
    this.playing = false;
    this.position = 0;
    this.setAll(0);
  }

  private update(role: string, change: (lane: LaneState) => LaneState): void {
    const lane = this.lanes[role];
    if (!lane) return;
    this.lanes = { ...this.lanes, [role]: change(lane) };
    this.applyVolumes();
  }

  toggleMute(role: string): void {
    this.update(role, (l) => ({ ...l, muted: !l.muted }));
  }

  toggleSolo(role: string): void {
    this.update(role, (l) => ({ ...l, solo: !l.solo }));
  }

  setGain(role: string, gainDb: number): void {
    this.update(role, (l) => ({ ...l, gainDb: normalizeGain(gainDb) }));
  }

  setPan(role: string, pan: number): void {
    this.update(role, (l) => ({ ...l, pan: normalizePan(pan) }));
  }

  /** The lanes by role, for the mix request. */
  laneMap(): Map<string, LaneState> {
    return new Map(Object.entries(this.lanes));
  }

  /** Stops playback and lets go of every stem's audio. */
  dispose(): void {
    if (this.disposed) return;
    this.pause();
    this.disposed = true;
    for (const el of this.elements) {
      el.removeAttribute('src');
      el.load();
    }
  }
}

/** The page's own audio elements (kept in `holder`), display frames and shared player. */
export function browserMixerEnv(player: { pause(): void; phase: string; playIntent: boolean }, holder: HTMLElement): MixerEnv {
  return {
    createAudio: () => {
      const audio = document.createElement('audio');
      holder.append(audio);
      return audio as unknown as MixerAudio;
    },
    requestFrame: (fn) => requestAnimationFrame(fn),
    cancelFrame: (h) => cancelAnimationFrame(h as number),
    now: () => performance.now(),
    player: {
      pause: () => player.pause(),
      // The shared player reports "playing" a moment after it was paused; only a play the user
      // asked for since then counts.
      isPlaying: () => player.phase === 'playing' && player.playIntent,
    },
  };
}
