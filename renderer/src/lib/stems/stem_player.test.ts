import { describe, expect, it, vi } from 'vitest';
import { setMediaUrlForm } from '../core/media';
import { fakeMixerEnv, stem, stemSet } from '../../test/stems';
import { MixRender } from './mix_render.svelte';
import { MAX_RECOVERIES, STALL_FAILED, STALL_MS } from '../playback/stall_watchdog';
import { LOAD_WARNING, START_WARNING, StemMixer } from './stem_mixer.svelte';

const threeStems = () =>
  stemSet([
    stem('stem.vocals', { durationSec: 20 }),
    stem('stem.drums', { durationSec: 20 }),
    stem('stem.bass', { durationSec: 19.5 }),
  ]);

function mixer(set = threeStems()) {
  const f = fakeMixerEnv();
  const m = new StemMixer('t1', set, f.env);
  return { m, ...f };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

type FakeAudio = ReturnType<typeof mixer>['audios'][number];

/** The clock stem standing at `at` of its 20 s, wholly buffered, without data ahead: a stall. */
function stallClock(clockStem: FakeAudio, at?: number) {
  if (at !== undefined) clockStem.currentTime = at;
  clockStem.duration = 20;
  clockStem.buffered = { length: 1, start: () => 0, end: () => 20 };
  clockStem.readyState = 2;
}

describe('stem mixer', () => {
  it('loads every stem from its media address and ends loading once all can play through', () => {
    setMediaUrlForm({ kind: 'scheme' });
    const { m, audios } = mixer();
    expect(audios.map((a) => [a.src, a.preload])).toEqual([
      ['quarn-stem://t1/set-1/stem.vocals', 'auto'],
      ['quarn-stem://t1/set-1/stem.drums', 'auto'],
      ['quarn-stem://t1/set-1/stem.bass', 'auto'],
    ]);
    expect(m.length).toBe(20);
    audios[0].fire('canplaythrough');
    audios[2].fire('canplaythrough');
    expect(m.loading).toBe(true);
    audios[1].fire('canplaythrough');
    expect(m.loading).toBe(false);
  });

  it('uses the localhost media form when the page does', () => {
    setMediaUrlForm({ kind: 'localhost', protocol: 'http' });
    const { audios } = mixer();
    expect(audios[0].src).toBe('http://quarn-stem.localhost/t1/set-1/stem.vocals');
    setMediaUrlForm({ kind: 'scheme' });
  });

  it('warns about a stem that fails to load and keeps loading on', () => {
    const { m, audios } = mixer();
    audios[0].fire('canplaythrough');
    audios[1].fire('error');
    audios[2].fire('canplaythrough');
    expect(m.warning).toBe(LOAD_WARNING);
    expect(m.loading).toBe(true);
  });

  it('starts every stem at one position, pauses the shared player and follows the first stem', async () => {
    const { m, audios, player, frame, pendingFrames } = mixer();
    m.seek(4.5);
    audios[2].currentTime = 9;
    await m.play();
    expect(player.paused).toBe(1);
    expect(m.playing).toBe(true);
    expect(audios.map((a) => [a.currentTime, a.paused])).toEqual([
      [4.5, false],
      [4.5, false],
      [4.5, false],
    ]);
    // The clock moved on; one stem drifted by more than 45 ms, the other within the limit.
    audios[0].currentTime = 6;
    audios[1].currentTime = 6.04;
    audios[2].currentTime = 5.9;
    frame();
    expect(m.position).toBe(6);
    expect(audios.map((a) => a.currentTime)).toEqual([6, 6.04, 6]);
    expect(pendingFrames()).toBe(1);
    // A second play while playing changes nothing.
    await m.play();
    expect(player.paused).toBe(1);
  });

  it('stops when the shared player starts playing', async () => {
    const { m, audios, player, frame, pendingFrames } = mixer();
    await m.play();
    audios[0].currentTime = 3;
    player.playing = true;
    frame();
    expect(m.playing).toBe(false);
    expect(audios.every((a) => a.paused)).toBe(true);
    expect(m.position).toBe(3);
    expect(pendingFrames()).toBe(0);
  });

  it('starts from the beginning within 50 ms of the end and returns to it when a stem ends', async () => {
    const { m, audios } = mixer();
    m.seek(19.96);
    await m.play();
    expect(audios.map((a) => a.currentTime)).toEqual([0, 0, 0]);
    audios[0].currentTime = 12;
    audios[2].fire('ended');
    expect(m.playing).toBe(false);
    expect(m.position).toBe(0);
    expect(audios.every((a) => a.paused && a.currentTime === 0)).toBe(true);
  });

  it('leaves playback paused with a warning when a stem refuses to start', async () => {
    const { m, audios, pendingFrames } = mixer();
    audios[1].playFails = true;
    await m.play();
    expect(m.playing).toBe(false);
    expect(m.warning).toBe(START_WARNING);
    expect(audios.every((a) => a.paused)).toBe(true);
    expect(pendingFrames()).toBe(0);
  });

  it('loads every stem afresh at each start, at the position the start is from', async () => {
    setMediaUrlForm({ kind: 'scheme' });
    const { m, audios } = mixer();
    for (const a of audios) a.fire('canplaythrough');
    m.seek(4.5);
    await m.play();
    expect(audios.map((a) => a.src)).toEqual([
      'quarn-stem://t1/set-1/stem.vocals?load=1',
      'quarn-stem://t1/set-1/stem.drums?load=1',
      'quarn-stem://t1/set-1/stem.bass?load=1',
    ]);
    // A fresh load that forgot the position is put back there once its length is known.
    audios[1].currentTime = 0;
    audios[1].fire('loadedmetadata');
    expect(audios[1].currentTime).toBe(4.5);
    audios[0].currentTime = 8;
    m.pause();
    await m.play();
    expect(audios.map((a) => [a.src.endsWith('?load=2'), a.currentTime, a.paused])).toEqual([
      [true, 8, false],
      [true, 8, false],
      [true, 8, false],
    ]);
  });

  it('loads the stems afresh at the spot when the clock waits for data it holds whole', async () => {
    const { m, audios, clock, frame } = mixer();
    await m.play();
    const loads = () => audios.map((a) => a.src.split('?load=')[1]);
    const clockStem = audios[0];
    clockStem.currentTime = 3.25;
    clockStem.duration = 20;
    // Waiting while it still downloads is no stall, however long.
    clockStem.readyState = 2;
    clockStem.buffered = { length: 1, start: () => 0, end: () => 12 };
    frame();
    clock.ms += 10 * STALL_MS;
    frame();
    expect(loads()).toEqual(['1', '1', '1']);
    // Waiting with the whole stem at hand: loaded afresh at its spot once the stall has lasted.
    clockStem.buffered = { length: 1, start: () => 0, end: () => 20 };
    frame();
    clock.ms += STALL_MS - 1;
    frame();
    expect(loads()).toEqual(['1', '1', '1']);
    clock.ms += 1;
    const plays = audios.map((a) => a.plays);
    frame();
    expect(loads()).toEqual(['2', '2', '2']);
    expect(audios.map((a) => a.currentTime)).toEqual([3.25, 3.25, 3.25]);
    await flush();
    expect(audios.map((a, i) => a.plays - plays[i])).toEqual([1, 1, 1]);
    expect(m.playing).toBe(true);
    // Playing again: the count starts over.
    clockStem.readyState = 4;
    frame();
    clockStem.readyState = 2;
    frame();
    clock.ms += STALL_MS - 1;
    frame();
    expect(loads()).toEqual(['2', '2', '2']);
  });

  it('shows the position it goes on from while a fresh load of the clock has no length yet', async () => {
    const { m, audios, clock, frame } = mixer();
    m.seek(6);
    await m.play();
    const clockStem = audios[0];
    stallClock(clockStem);
    frame();
    frame();
    clock.ms += STALL_MS;
    frame();
    expect(clockStem.src.endsWith('?load=2')).toBe(true);
    // The fresh load, as an engine reports it before its metadata: at 0, nothing known.
    clockStem.readyState = 0;
    clockStem.currentTime = 0;
    frame();
    expect(m.position).toBe(6);
    // A pause then keeps it too, and the next start goes on from there.
    m.pause();
    expect(m.position).toBe(6);
    await m.play();
    expect(audios.map((a) => a.currentTime)).toEqual([6, 6, 6]);
    clockStem.readyState = 1;
    clockStem.fire('loadedmetadata');
    expect(clockStem.currentTime).toBe(6);
    clockStem.readyState = 4;
    clockStem.currentTime = 6.5;
    frame();
    expect(m.position).toBe(6.5);
  });

  it('stops with a warning when fresh loads do not get the clock going, and clears it on Play', async () => {
    const { m, audios, clock, frame, pendingFrames } = mixer();
    await m.play();
    const clockStem = audios[0];
    stallClock(clockStem, 3.25);
    const loads = () => Number(clockStem.src.split('?load=')[1]);
    for (let i = 0; i < 200 && m.playing; i++) {
      clock.ms += 100;
      frame();
      await flush();
    }
    expect(loads()).toBe(1 + MAX_RECOVERIES);
    expect([m.playing, m.warning, pendingFrames()]).toEqual([false, STALL_FAILED, 0]);
    expect(audios.every((a) => a.paused)).toBe(true);
    await m.play();
    expect([m.playing, m.warning]).toEqual([true, null]);
  });

  it('a seek by the user starts the wait of a stall over', async () => {
    const { m, audios, clock, frame } = mixer();
    await m.play();
    const clockStem = audios[0];
    stallClock(clockStem, 3.25);
    frame();
    frame();
    clock.ms += STALL_MS - 1;
    m.seek(3.25);
    frame();
    frame();
    clock.ms += STALL_MS - 1;
    frame();
    expect(clockStem.src.endsWith('?load=1')).toBe(true);
    clock.ms += 1;
    frame();
    expect(clockStem.src.endsWith('?load=2')).toBe(true);
  });

  it('seeks within the set length', () => {
    const { m, audios } = mixer();
    m.seek(25);
    expect(m.position).toBe(20);
    m.seek(-1);
    expect(m.position).toBe(0);
    m.seek(5);
    expect(audios.map((a) => a.currentTime)).toEqual([5, 5, 5]);
    expect(m.ratio).toBe(0.25);
  });

  it('sets the element volumes from solo, mute and gain at once', () => {
    const { m, audios } = mixer();
    const volumes = () => audios.map((a) => Number(a.volume.toFixed(3)));
    expect(volumes()).toEqual([1, 1, 1]);
    m.toggleSolo('stem.vocals');
    m.toggleSolo('stem.bass');
    expect(volumes()).toEqual([1, 0, 1]);
    m.toggleMute('stem.vocals');
    expect(volumes()).toEqual([1, 0, 1]);
    m.toggleSolo('stem.vocals');
    m.toggleSolo('stem.bass');
    expect(volumes()).toEqual([0, 1, 1]);
    m.setGain('stem.drums', -60);
    m.setGain('stem.bass', 6);
    expect(volumes()).toEqual([0, 0, 1]);
    m.setGain('stem.bass', -6.04);
    expect(m.lanes['stem.bass'].gainDb).toBe(-6);
    expect(volumes()[2]).toBe(0.501);
  });

  it('keeps pan for the mix only', () => {
    const { m, audios } = mixer();
    m.setPan('stem.drums', -0.337);
    expect(m.lanes['stem.drums'].pan).toBe(-0.34);
    expect(audios[1].volume).toBe(1);
  });

  it('has a zero length without stems or with a first stem of no duration', () => {
    const zero = mixer(stemSet([stem('stem.vocals', { durationSec: 0 }), stem('stem.drums', { durationSec: 9 })]));
    expect([zero.m.length, zero.m.ratio]).toEqual([0, 0]);
    const empty = mixer(stemSet([]));
    expect([empty.m.length, empty.m.loading]).toEqual([0, false]);
  });

  it('releases every stem when it goes', async () => {
    const { m, audios, pendingFrames } = mixer();
    await m.play();
    m.dispose();
    expect(m.playing).toBe(false);
    expect(pendingFrames()).toBe(0);
    expect(audios.map((a) => [a.paused, a.src, a.loads])).toEqual([
      [true, '', 1],
      [true, '', 1],
      [true, '', 1],
    ]);
  });
});

describe('mix render', () => {
  const request = { trackId: 't1', setId: 'set-1', channels: [] };

  it('renders once at a time and refreshes the library after a success', async () => {
    let answer!: (r: unknown) => void;
    const mix = vi.fn(() => new Promise<never>((r) => (answer = r as never)));
    const refreshLibrary = vi.fn();
    const r = new MixRender({ mix, refreshLibrary });
    expect(r.available).toBe(true);
    const first = r.render(request);
    void r.render(request);
    expect(r.state.kind).toBe('rendering');
    expect(mix).toHaveBeenCalledTimes(1);
    r.dismiss();
    expect(r.state.kind).toBe('rendering');
    answer({ ok: true, data: { trackId: 'new', path: '/x/audio.wav', peakDb: -0.8 } });
    await first;
    expect(r.state).toEqual({ kind: 'done', result: { trackId: 'new', path: '/x/audio.wav', peakDb: -0.8 } });
    expect(refreshLibrary).toHaveBeenCalledTimes(1);
    r.dismiss();
    expect(r.state.kind).toBe('idle');
  });

  it.each([
    [
      'a failure reply',
      async () => ({ ok: false, error: 'stem set has no Piano stem' }),
      { kind: 'error', text: 'stem set has no Piano stem' },
    ],
    ['a thrown failure', async () => Promise.reject(new Error('socket closed')), { kind: 'error', text: 'socket closed' }],
  ])('shows %s with its text', async (_name, mix, want) => {
    const r = new MixRender({ mix: mix as never, refreshLibrary: vi.fn() });
    await r.render(request);
    expect(r.state).toEqual(want);
    expect(r.available).toBe(true);
  });

  it.each(['not_ported: stems:mix', 'the mix is unavailable in this Core'])('hides rendering after %j', async (error) => {
    const r = new MixRender({ mix: async () => ({ ok: false, error }), refreshLibrary: vi.fn() });
    await r.render(request);
    expect(r.available).toBe(false);
    expect(r.state.kind).toBe('idle');
  });

  it('is not available without a mix call', async () => {
    const refreshLibrary = vi.fn();
    const r = new MixRender({ refreshLibrary });
    await r.render(request);
    expect([r.available, r.state.kind]).toEqual([false, 'idle']);
    await flush();
    expect(refreshLibrary).not.toHaveBeenCalled();
  });
});
