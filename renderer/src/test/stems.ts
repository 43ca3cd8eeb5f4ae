// Stem records and page doubles for the stems tests: audio elements whose loading, playing and
// ending the test drives, and display frames the test runs one at a time.
import type { MixerAudio, MixerEnv } from '../lib/stems/stem_mixer.svelte';
import type { StemFileView, StemJobView, StemSetView } from '../lib/stems/stem_text';

export const stem = (role: string, extra: Partial<StemFileView> = {}): StemFileView => ({
  role,
  durationSec: 10,
  peakDb: -3,
  peaks: { min: [], max: [] },
  silent: false,
  measured: {},
  ...extra,
});

export const stemSet = (stems: StemFileView[], extra: Partial<StemSetView> = {}): StemSetView => ({
  id: 'set-1',
  createdAt: 0,
  providerName: 'Demucs',
  providerVersion: '4.0.1',
  model: 'htdemucs',
  modelLabel: 'Hybrid Transformer',
  backend: 'gpu',
  computeMs: 42_000,
  residualDb: -31.26,
  stems,
  ...extra,
});

export const stemJob = (extra: Partial<StemJobView> = {}): StemJobView => ({
  id: 'job-1',
  trackId: 't1',
  providerId: 'sep',
  providerName: 'Demucs',
  backend: 'auto',
  status: 'running',
  progress: 0,
  createdAt: 1_000,
  updatedAt: 1_000,
  ...extra,
});

export class FakeAudio implements MixerAudio {
  src = '';
  preload = '';
  volume = 1;
  currentTime = 0;
  readyState = 4;
  duration = Number.NaN;
  buffered: MixerAudio['buffered'] = { length: 0, start: () => 0, end: () => 0 };
  paused = true;
  ended = false;
  seeking = false;
  playFails = false;
  loads = 0;
  plays = 0;
  private readonly listeners = new Map<string, (() => void)[]>();

  play(): Promise<void> {
    this.plays++;
    if (this.playFails) return Promise.reject(new Error('NotAllowedError'));
    this.paused = false;
    return Promise.resolve();
  }
  pause(): void {
    this.paused = true;
  }
  load(): void {
    this.loads++;
  }
  removeAttribute(name: string): void {
    if (name === 'src') this.src = '';
  }
  addEventListener(type: string, listener: () => void): void {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), listener]);
  }
  fire(type: string): void {
    for (const l of this.listeners.get(type) ?? []) l();
  }
}

export function fakeMixerEnv() {
  const audios: FakeAudio[] = [];
  let frames = new Map<number, () => void>();
  let next = 1;
  const player = { paused: 0, playing: false };
  const clock = { ms: 0 };
  const env: MixerEnv = {
    createAudio: () => {
      const a = new FakeAudio();
      audios.push(a);
      return a;
    },
    requestFrame: (fn) => {
      frames.set(next, fn);
      return next++;
    },
    cancelFrame: (h) => void frames.delete(h as number),
    now: () => clock.ms,
    player: {
      pause: () => void player.paused++,
      isPlaying: () => player.playing,
    },
  };
  return {
    env,
    audios,
    player,
    /** The steady clock the mixer reads, in milliseconds; the test moves it. */
    clock,
    pendingFrames: () => frames.size,
    /** Runs the frames requested so far. */
    frame() {
      const due = frames;
      frames = new Map();
      for (const fn of due.values()) fn();
    },
  };
}
