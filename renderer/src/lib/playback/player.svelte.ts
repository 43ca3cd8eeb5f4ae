// The one player store of the page. It owns playback state; only the player host talks to the
// audio element, through the adapter it attaches.
import type { LibraryTrack } from '../core/types';
import { clampTime, clipRanges, seekTarget, type TimeRange } from './ranges';

export type PlayerPhase = 'idle' | 'loading' | 'ready' | 'playing' | 'paused' | 'waiting' | 'seeking' | 'ended' | 'error';

export interface PlayerHostAdapter {
  load(id: string, autoplay: boolean): void;
  play(): void;
  pause(): void;
  seek(timeSec: number): void;
  setVolume(volume: number): void;
  setPlaybackRate(rate: number): void;
  unload(): Promise<void>;
}

export interface MediaObservation {
  durationSec: number;
  buffered: TimeRange[];
  seekable: TimeRange[];
}

const clamp = (x: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, x));

export class PlayerStore {
  track = $state<LibraryTrack | null>(null);
  libraryTracks = $state<LibraryTrack[]>([]);
  phase = $state<PlayerPhase>('idle');
  playIntent = $state(false);
  currentTimeSec = $state(0);
  previewTimeSec = $state<number | null>(null);
  durationSec = $state<number | null>(null);
  buffered = $state<TimeRange[]>([]);
  seekable = $state<TimeRange[]>([]);
  volume = $state(1);
  muted = $state(false);
  playbackRate = $state(1);
  error = $state<string | null>(null);
  private lastAudibleVolume = 1;
  private host: PlayerHostAdapter | null = null;
  /** Where a restored take goes once its media can seek; null when nothing waits. */
  private pendingSeekSec: number | null = null;

  get activeId(): string | null {
    return this.track?.id ?? null;
  }
  get displayTimeSec(): number {
    return this.previewTimeSec ?? this.currentTimeSec;
  }
  get canSeek(): boolean {
    return (this.durationSec ?? 0) > 0 && this.seekable.length > 0;
  }
  private neighbour(step: number): LibraryTrack | null {
    const id = this.activeId;
    if (id === null) return null;
    const i = this.libraryTracks.findIndex((t) => t.id === id);
    if (i < 0) return null;
    return this.libraryTracks[i + step] ?? null;
  }
  get previousTrack(): LibraryTrack | null {
    return this.neighbour(-1);
  }
  get nextTrack(): LibraryTrack | null {
    return this.neighbour(1);
  }
  get hostVolume(): number {
    return this.muted ? 0 : this.volume;
  }

  private resetMedia(): void {
    this.phase = this.track ? 'loading' : 'idle';
    this.currentTimeSec = this.pendingSeekSec ?? 0;
    this.previewTimeSec = null;
    this.durationSec = null;
    this.buffered = [];
    this.seekable = [];
    this.error = null;
  }

  attachHost(host: PlayerHostAdapter): () => void {
    this.host = host;
    host.setVolume(this.hostVolume);
    host.setPlaybackRate(this.playbackRate);
    if (this.track) host.load(this.track.id, this.playIntent);
    return () => {
      if (this.host === host) this.host = null;
    };
  }

  select(track: LibraryTrack | null, autoplay = true): void {
    this.pendingSeekSec = null;
    this.track = track;
    this.playIntent = track ? autoplay : false;
    this.resetMedia();
    if (track) this.host?.load(track.id, autoplay);
  }

  /** Selects `track` paused at `atSec`, the take a page loaded again finds in its player: the
   * position shows at once and the media goes there as soon as it can seek. */
  restore(track: LibraryTrack, atSec: number): void {
    this.select(track, false);
    if (!Number.isFinite(atSec) || atSec <= 0) return;
    this.pendingSeekSec = atSec;
    this.currentTimeSec = atSec;
  }

  toggle(track: LibraryTrack): void {
    if (track.id !== this.activeId) this.select(track);
    else if (this.playIntent) this.pause();
    else this.play();
  }

  previous(): void {
    const t = this.previousTrack;
    if (t) this.select(t, true);
  }
  next(): void {
    const t = this.nextTrack;
    if (t) this.select(t, true);
  }

  play(): void {
    if (!this.track) return;
    this.playIntent = true;
    this.error = null;
    this.host?.play();
  }
  pause(): void {
    if (!this.track) return;
    this.playIntent = false;
    this.host?.pause();
  }

  setVolume(v: number): void {
    const x = Number.isFinite(v) ? clamp(v, 0, 1) : 0;
    this.volume = x;
    if (x === 0) {
      this.muted = true;
    } else {
      this.muted = false;
      this.lastAudibleVolume = x;
    }
    this.host?.setVolume(this.hostVolume);
  }

  toggleMuted(): void {
    if (!this.muted) {
      this.muted = true;
    } else {
      this.muted = false;
      if (this.volume === 0) this.volume = this.lastAudibleVolume;
    }
    this.host?.setVolume(this.hostVolume);
  }

  setPlaybackRate(rate: number): void {
    this.playbackRate = Number.isFinite(rate) ? clamp(rate, 0.5, 2) : 1;
    this.host?.setPlaybackRate(this.playbackRate);
  }

  previewSeek(t: number | null): void {
    if (t === null || !this.canSeek) {
      this.previewTimeSec = null;
      return;
    }
    this.previewTimeSec = seekTarget(t, this.durationSec, this.seekable);
  }

  commitSeek(t: number): void {
    if (!this.canSeek || this.phase === 'seeking') return;
    const target = seekTarget(t, this.durationSec, this.seekable);
    this.previewTimeSec = target;
    this.phase = 'seeking';
    this.host?.seek(target);
  }

  /** Releases the media of `id` when it is the selected track; resolves once it is released. */
  async unloadIfActive(id: string): Promise<void> {
    if (this.activeId !== id) return;
    this.pendingSeekSec = null;
    this.playIntent = false;
    this.track = null;
    this.resetMedia();
    await this.host?.unload();
  }

  updateTracks(tracks: LibraryTrack[]): void {
    this.libraryTracks = [...tracks];
    const id = this.activeId;
    if (id !== null) {
      const fresh = tracks.find((t) => t.id === id);
      if (fresh) this.track = fresh;
    }
  }

  updateTrack(track: LibraryTrack): void {
    this.libraryTracks = this.libraryTracks.map((t) => (t.id === track.id ? track : t));
    if (this.activeId === track.id) this.track = track;
  }

  // ---- media reports (ignored while no track is selected) ----------------------------------

  mediaLoadStart(): void {
    if (!this.track) return;
    this.resetMedia();
  }

  mediaObserved(obs: MediaObservation): void {
    if (!this.track) return;
    const d = obs.durationSec;
    if (!Number.isFinite(d) || d <= 0) return;
    this.durationSec = d;
    this.buffered = clipRanges(obs.buffered, d);
    this.seekable = clipRanges(obs.seekable, d);
    if (this.phase === 'loading') this.phase = 'ready';
    if (this.pendingSeekSec !== null && this.canSeek && this.phase !== 'seeking') {
      const at = this.pendingSeekSec;
      this.pendingSeekSec = null;
      this.commitSeek(at);
    }
  }

  mediaTime(t: number): void {
    if (!this.track) return;
    this.currentTimeSec = clampTime(t, this.durationSec);
  }

  mediaPlaying(): void {
    if (!this.track) return;
    this.playIntent = true;
    this.phase = 'playing';
    this.error = null;
  }

  mediaPaused(): void {
    if (!this.track) return;
    // The pause that follows an end or an error is theirs: the end or the error stays shown.
    if (this.phase !== 'ended' && this.phase !== 'error') this.phase = 'paused';
  }

  mediaWaiting(): void {
    if (!this.track) return;
    if (this.playIntent && this.phase !== 'seeking') this.phase = 'waiting';
  }

  mediaSeeked(t: number, paused: boolean): void {
    if (!this.track) return;
    this.currentTimeSec = clampTime(t, this.durationSec);
    this.previewTimeSec = null;
    this.playIntent = !paused;
    this.phase = paused ? 'paused' : 'playing';
  }

  mediaEnded(): void {
    if (!this.track) return;
    if (this.durationSec !== null) this.currentTimeSec = this.durationSec;
    this.previewTimeSec = null;
    this.playIntent = false;
    this.phase = 'ended';
  }

  mediaError(message: string): void {
    if (!this.track) return;
    this.playIntent = false;
    this.phase = 'error';
    this.error = message;
  }
}

export const player = new PlayerStore();
