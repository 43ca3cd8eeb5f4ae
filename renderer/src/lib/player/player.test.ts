import { describe, expect, it } from 'vitest';
import type { LibraryTrack } from '../core/types';
import { playerKey } from './keyboard';
import { PlayerStore, type PlayerHostAdapter } from '../playback/player.svelte';
import { clipRanges, formatClock, isCurrentSource, seekTarget } from '../playback/ranges';
import { audioFormatLine, generationTargets, newestFinish, queueStatusText } from './transport_text';

const track = (id: string, extra: Partial<LibraryTrack> = {}): LibraryTrack => ({
  id,
  name: `Take ${id}`,
  prompt: '',
  createdAt: 0,
  rating: 0,
  format: 'wav',
  tags: [],
  ...extra,
});

function host() {
  const calls: unknown[][] = [];
  let release!: () => void;
  const adapter: PlayerHostAdapter = {
    load: (...a) => void calls.push(['load', ...a]),
    play: () => void calls.push(['play']),
    pause: () => void calls.push(['pause']),
    seek: (t) => void calls.push(['seek', t]),
    setVolume: (v) => void calls.push(['volume', v]),
    setPlaybackRate: (r) => void calls.push(['rate', r]),
    unload: () => {
      calls.push(['unload']);
      return new Promise<void>((r) => (release = r));
    },
  };
  return { adapter, calls, release: () => release() };
}

function loaded(seekable = [{ startSec: 0, endSec: 100 }]) {
  const p = new PlayerStore();
  const h = host();
  p.attachHost(h.adapter);
  p.select(track('a'), false);
  p.mediaObserved({ durationSec: 100, buffered: [], seekable });
  return { p, h };
}

describe('seeking rules', () => {
  it.each([
    { t: 95, d: 100, ranges: [[0, 60]], at: 60 },
    {
      t: 42,
      d: 100,
      ranges: [
        [0, 30],
        [50, 60],
      ],
      at: 50,
    },
    {
      t: 40,
      d: 100,
      ranges: [
        [0, 30],
        [50, 60],
      ],
      at: 30,
    },
    {
      t: 40,
      d: 100,
      ranges: [
        [50, 60],
        [0, 30],
      ],
      at: 50,
    },
    { t: -5, d: 100, ranges: [[0, 100]], at: 0 },
    { t: 500, d: null, ranges: [], at: 500 },
    { t: 500, d: 100, ranges: [], at: 100 },
  ])('$t s on $d s with $ranges → $at', ({ t, d, ranges, at }) => {
    expect(
      seekTarget(
        t,
        d,
        ranges.map(([startSec, endSec]) => ({ startSec, endSec })),
      ),
    ).toBe(at);
  });

  it('clips ranges to the duration and drops broken or empty ones', () => {
    expect(
      clipRanges(
        [
          { startSec: -1, endSec: 5 },
          { startSec: 90, endSec: Number.POSITIVE_INFINITY },
          { startSec: 120, endSec: 130 },
          { startSec: 50, endSec: 150 },
        ],
        100,
      ),
    ).toEqual([
      { startSec: 0, endSec: 5 },
      { startSec: 50, endSec: 100 },
    ]);
  });

  it.each([
    { sec: 65.9, text: '1:05' },
    { sec: 0, text: '0:00' },
    { sec: null, text: '–:––' },
    { sec: Number.NaN, text: '–:––' },
    { sec: -1, text: '–:––' },
  ])('formatClock($sec)', ({ sec, text }) => {
    expect(formatClock(sec)).toBe(text);
  });
});

describe('current source', () => {
  it.each([
    { url: 'quarn-track://01hxa?load=3', ok: true },
    { url: 'quarn-track://01hxa?load=2', ok: false },
    { url: 'quarn-track://01hxb?load=3', ok: false },
    { url: 'http://quarn-track.localhost/01hxa?load=3', ok: true },
    { url: 'https://QUARN-TRACK.localhost/01hxa/extra?load=3', ok: true },
    { url: 'http://localhost/01hxa?load=3', ok: false },
    { url: 'quarn-stem://01hxa?load=3', ok: false },
    { url: '', ok: false },
  ])('$url', ({ url, ok }) => {
    expect(isCurrentSource(url, '01hxa', 3)).toBe(ok);
  });
});

describe('player store', () => {
  it('ignores media reports while no track is selected', () => {
    const p = new PlayerStore();
    p.mediaPlaying();
    p.mediaObserved({ durationSec: 10, buffered: [], seekable: [{ startSec: 0, endSec: 10 }] });
    p.mediaError('x');
    expect([p.phase, p.playIntent, p.durationSec, p.error]).toEqual(['idle', false, null, null]);
  });

  it('selecting resets the media state and loads through the host', () => {
    const { p, h } = loaded();
    expect(p.phase).toBe('ready');
    p.mediaTime(40);
    p.select(track('b'));
    expect([p.phase, p.currentTimeSec, p.durationSec, p.seekable, p.playIntent]).toEqual(['loading', 0, null, [], true]);
    expect(h.calls.filter((c) => c[0] === 'load')).toEqual([
      ['load', 'a', false],
      ['load', 'b', true],
    ]);
  });

  it('commits a seek once, into the seekable range, and the seeked report settles it', () => {
    const { p, h } = loaded([{ startSec: 0, endSec: 60 }]);
    p.previewSeek(95);
    expect(p.displayTimeSec).toBe(60);
    p.commitSeek(95);
    p.commitSeek(10);
    expect(p.phase).toBe('seeking');
    expect(h.calls.filter((c) => c[0] === 'seek')).toEqual([['seek', 60]]);
    p.mediaWaiting();
    expect(p.phase).toBe('seeking');
    p.mediaSeeked(60, true);
    expect([p.phase, p.previewTimeSec, p.currentTimeSec, p.playIntent]).toEqual(['paused', null, 60, false]);
  });

  it('cannot seek without a seekable range', () => {
    const { p, h } = loaded([]);
    p.previewSeek(10);
    p.commitSeek(10);
    expect([p.canSeek, p.previewTimeSec, h.calls.some((c) => c[0] === 'seek')]).toEqual([false, null, false]);
  });

  it('shows waiting only while sound is wanted', () => {
    const { p } = loaded();
    p.mediaWaiting();
    expect(p.phase).toBe('ready');
    p.play();
    p.mediaWaiting();
    expect(p.phase).toBe('waiting');
    p.mediaPlaying();
    p.mediaEnded();
    p.mediaPaused();
    expect([p.phase, p.currentTimeSec, p.playIntent]).toEqual(['ended', 100, false]);
  });

  it('keeps an error shown through the pause that follows it, until Play', () => {
    const { p } = loaded();
    p.play();
    p.mediaPlaying();
    p.mediaError('Playback stopped');
    p.mediaPaused();
    expect([p.phase, p.error, p.playIntent]).toEqual(['error', 'Playback stopped', false]);
    p.play();
    p.mediaPlaying();
    p.mediaPaused();
    expect([p.phase, p.error]).toEqual(['paused', null]);
  });

  it('restores the volume around muting and sends 0 to the host while muted', () => {
    const { p, h } = loaded();
    p.setVolume(0.4);
    p.toggleMuted();
    p.toggleMuted();
    expect([p.volume, p.muted]).toEqual([0.4, false]);
    p.setVolume(0);
    expect(p.muted).toBe(true);
    p.toggleMuted();
    expect([p.volume, p.muted]).toEqual([0.4, false]);
    p.setVolume(Number.NaN);
    p.setVolume(7);
    expect(h.calls.filter((c) => c[0] === 'volume').map((c) => c[1])).toEqual([1, 0.4, 0, 0.4, 0, 0.4, 0, 1]);
  });

  it.each([
    { rate: 3, set: 2 },
    { rate: 0.1, set: 0.5 },
    { rate: Number.NaN, set: 1 },
    { rate: 1.25, set: 1.25 },
  ])('playback rate $rate → $set', ({ rate, set }) => {
    const p = new PlayerStore();
    p.setPlaybackRate(rate);
    expect(p.playbackRate).toBe(set);
  });

  it('toggles, steps through the library order and refreshes the selected track', () => {
    const p = new PlayerStore();
    const h = host();
    p.attachHost(h.adapter);
    p.updateTracks([track('a'), track('b'), track('c')]);
    p.toggle(track('b'));
    expect([p.previousTrack?.id, p.nextTrack?.id]).toEqual(['a', 'c']);
    p.toggle(track('b'));
    expect(p.playIntent).toBe(false);
    p.toggle(track('b'));
    expect(p.playIntent).toBe(true);
    p.next();
    expect(p.activeId).toBe('c');
    p.next();
    expect(p.activeId).toBe('c');
    p.updateTrack(track('c', { name: 'Renamed' }));
    expect(p.track?.name).toBe('Renamed');
    p.updateTracks([track('c', { name: 'Again' }), track('a')]);
    expect([p.track?.name, p.previousTrack, p.nextTrack?.id]).toEqual(['Again', null, 'a']);
  });

  it('a play failure stops the intent and pressing Play clears the error', () => {
    const { p } = loaded();
    p.play();
    p.mediaError("Playback couldn't start. Press Play again.");
    expect([p.phase, p.playIntent, p.error]).toEqual(['error', false, "Playback couldn't start. Press Play again."]);
    p.play();
    expect(p.error).toBeNull();
  });

  it('attaching a host hands it the volume, rate and the selected track; detach forgets only its own host', () => {
    const p = new PlayerStore();
    p.setVolume(0.3);
    p.toggleMuted();
    p.setPlaybackRate(1.5);
    p.select(track('a'), false);
    const first = host();
    const detachFirst = p.attachHost(first.adapter);
    expect(first.calls).toEqual([
      ['volume', 0],
      ['rate', 1.5],
      ['load', 'a', false],
    ]);
    const second = host();
    p.attachHost(second.adapter);
    detachFirst();
    p.play();
    expect(second.calls.at(-1)).toEqual(['play']);
  });

  it('unloadIfActive waits for the host to release the media, and only for the selected track', async () => {
    const { p, h } = loaded();
    await p.unloadIfActive('other');
    expect(h.calls.some((c) => c[0] === 'unload')).toBe(false);
    let done = false;
    const pending = p.unloadIfActive('a').then(() => (done = true));
    expect([p.track, p.phase]).toEqual([null, 'idle']);
    await Promise.resolve();
    expect(done).toBe(false);
    h.release();
    await pending;
    expect(done).toBe(true);
  });
});

describe('a take the page kept', () => {
  it('is selected paused at its spot, shown at once and sought once its media can seek', () => {
    const p = new PlayerStore();
    const h = host();
    p.attachHost(h.adapter);
    p.restore(track('a'), 42.5);
    expect([p.activeId, p.playIntent, p.displayTimeSec]).toEqual(['a', false, 42.5]);
    p.mediaLoadStart();
    expect(p.displayTimeSec).toBe(42.5);
    // Metadata without a seekable range yet: nothing is sought.
    p.mediaObserved({ durationSec: 100, buffered: [], seekable: [] });
    expect(h.calls.filter((c) => c[0] === 'seek')).toEqual([]);
    p.mediaObserved({ durationSec: 100, buffered: [], seekable: [{ startSec: 0, endSec: 100 }] });
    p.mediaObserved({ durationSec: 100, buffered: [], seekable: [{ startSec: 0, endSec: 100 }] });
    p.mediaSeeked(42.5, true);
    p.mediaObserved({ durationSec: 100, buffered: [], seekable: [{ startSec: 0, endSec: 100 }] });
    expect(h.calls.filter((c) => c[0] === 'seek')).toEqual([['seek', 42.5]]);
    expect(h.calls.filter((c) => c[0] === 'load')).toEqual([['load', 'a', false]]);
    expect([p.phase, p.currentTimeSec]).toEqual(['paused', 42.5]);
  });

  it('gives way to a take the user chooses before its media loads', () => {
    const p = new PlayerStore();
    const h = host();
    p.attachHost(h.adapter);
    p.restore(track('a'), 30);
    p.select(track('b'));
    expect(p.displayTimeSec).toBe(0);
    p.mediaObserved({ durationSec: 100, buffered: [], seekable: [{ startSec: 0, endSec: 100 }] });
    expect(h.calls.filter((c) => c[0] === 'seek')).toEqual([]);
  });

  it.each([0, -3, Number.NaN])('at %s starts from the beginning without a seek', (at) => {
    const p = new PlayerStore();
    const h = host();
    p.attachHost(h.adapter);
    p.restore(track('a'), at);
    p.mediaObserved({ durationSec: 100, buffered: [], seekable: [{ startSec: 0, endSec: 100 }] });
    expect([p.displayTimeSec, h.calls.filter((c) => c[0] === 'seek')]).toEqual([0, []]);
  });
});

describe('keyboard', () => {
  const key = (init: KeyboardEventInit, target: Element = document.body) => {
    const e = new KeyboardEvent('keydown', init);
    Object.defineProperty(e, 'target', { value: target });
    return playerKey(e);
  };
  it.each([
    { init: { key: ' ' }, result: 'toggle-play' },
    { init: { key: 'm' }, result: 'toggle-mute' },
    { init: { key: 'M' }, result: 'toggle-mute' },
    { init: { key: ' ', ctrlKey: true }, result: null },
    { init: { key: ' ', altKey: true }, result: null },
    { init: { key: 'm', metaKey: true }, result: null },
    { init: { key: ' ', repeat: true }, result: null },
    { init: { key: 'k' }, result: null },
  ])('$init → $result', ({ init, result }) => {
    expect(key(init)).toBe(result);
  });

  it.each([
    '<input>',
    '<textarea></textarea>',
    '<button></button>',
    '<select></select>',
    '<a href="#">x</a>',
    '<div role="slider"></div>',
    '<div role="button"></div>',
    '<div contenteditable="true"></div>',
  ])('keys aimed at %s are left alone', (html) => {
    const host = document.createElement('div');
    host.innerHTML = html;
    const el = host.firstElementChild!;
    if (el.hasAttribute('contenteditable')) Object.defineProperty(el, 'isContentEditable', { value: true });
    expect(key({ key: ' ' }, el)).toBeNull();
  });

  it('an already handled key is ignored', () => {
    const e = new KeyboardEvent('keydown', { key: ' ', cancelable: true });
    e.preventDefault();
    expect(playerKey(e)).toBeNull();
  });
});

describe('transport texts', () => {
  it.each([
    { t: { format: 'wav' }, line: 'WAV' },
    {
      t: { format: 'wav', audio: { sampleRateHz: 44100, channels: 2, bitsPerSample: 24, codec: 'pcm' } },
      line: 'WAV · 44.1 kHz · stereo · 24-bit PCM',
    },
    {
      t: { format: 'wav', audio: { sampleRateHz: 48000, channels: 6, bitsPerSample: 32, codec: 'ieee-float' } },
      line: 'WAV · 48 kHz · 6 ch · 32-bit float',
    },
  ])('format line $line', ({ t, line }) => {
    expect(audioFormatLine(t)).toBe(line);
  });

  it('shows generation targets only for a positive tempo and a non-blank key', () => {
    expect(generationTargets({ config: { bpm: 0, keyscale: '  ' } })).toEqual([]);
    expect(generationTargets({ config: { bpm: 128, keyscale: ' F minor ' } })).toEqual([
      { text: '128 BPM target', title: 'Generation target, not detected tempo' },
      { text: 'F minor target', title: 'Generation target, not detected key' },
    ]);
  });

  it.each([
    { active: null, pending: 0, text: '' },
    { active: null, pending: 2, text: 'Queued · 2 pending' },
    { active: { id: 'a', status: 'running' }, pending: 0, text: 'Starting' },
    { active: { id: 'a', status: 'running', job: { status: 'lm', progress: 0 } }, pending: 1, text: 'Composing · 1 pending' },
    { active: { id: 'a', status: 'running', job: { status: 'error', progress: 0 } }, pending: 0, text: 'Failed' },
  ])('queue status $text', ({ active, pending, text }) => {
    expect(queueStatusText(active, pending)).toBe(text);
  });

  it('finds the newest finish among finished entries', () => {
    expect(
      newestFinish([
        { id: 'a', status: 'done', finishedAt: 5 },
        { id: 'b', status: 'failed', finishedAt: 9 },
        { id: 'c', status: 'done' },
      ]),
    ).toBe(5);
  });
});
