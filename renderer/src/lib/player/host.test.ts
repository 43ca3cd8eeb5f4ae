import { fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flush, installFakeCore } from '../../test/fakes';
import type { LibraryTrack } from '../core/types';
import { setMediaUrlForm } from '../core/media';
import PlayerHost from './PlayerHost.svelte';
import { player } from '../playback/player.svelte';
import { STALL_FAILED } from '../playback/stall_watchdog';

const track = (id: string): LibraryTrack => ({
  id,
  name: `Take ${id}`,
  prompt: '',
  createdAt: 0,
  rating: 0,
  format: 'wav',
  tags: [],
});

function ranges(...pairs: [number, number][]) {
  return { length: pairs.length, start: (i: number) => pairs[i][0], end: (i: number) => pairs[i][1] };
}

function setup() {
  const core = installFakeCore({
    'queue:snapshot': { ok: true, data: { entries: [], pendingCount: 0 } },
    'library:list': { ok: true, data: [track('a'), track('b')] },
    'library:folders': { ok: true, data: [] },
    'library:analysis': { ok: false, error: 'none' },
    'library:media-observed': { ok: true, data: null },
  });
  const view = render(PlayerHost);
  const audio = view.container.querySelector('audio')!;
  const play = vi.spyOn(audio, 'play').mockResolvedValue(undefined);
  return { core, view, audio, play };
}

function observe(audio: HTMLAudioElement, duration: number, seekable: [number, number][]) {
  Object.defineProperty(audio, 'duration', { value: duration, configurable: true });
  Object.defineProperty(audio, 'seekable', { value: ranges(...seekable), configurable: true });
  Object.defineProperty(audio, 'buffered', { value: ranges([0, 1]), configurable: true });
}

beforeEach(() => {
  player.select(null);
  player.updateTracks([]);
});
afterEach(() => setMediaUrlForm({ kind: 'scheme' }));

describe('PlayerHost', () => {
  it('numbers loads and ignores the events of an earlier load', async () => {
    const { audio } = setup();
    player.select(track('a'), false);
    const first = audio.src;
    player.select(track('b'), false);
    expect([first, audio.src]).toEqual(['quarn-track://a?load=1', 'quarn-track://b?load=2']);
    Object.defineProperty(audio, 'currentSrc', { value: first, configurable: true });
    await fireEvent(audio, new Event('playing'));
    await fireEvent(audio, new Event('error'));
    expect([player.phase, player.error]).toEqual(['loading', null]);
    Object.defineProperty(audio, 'currentSrc', { value: 'quarn-track://b?load=2', configurable: true });
    await fireEvent(audio, new Event('playing'));
    expect(player.phase).toBe('playing');
  });

  it('recognises the loopback host form of the current load', async () => {
    setMediaUrlForm({ kind: 'localhost', protocol: 'http' });
    const { audio } = setup();
    player.select(track('a'), false);
    expect(audio.src).toBe('http://quarn-track.localhost/a?load=1');
    await fireEvent(audio, new Event('playing'));
    expect(player.phase).toBe('playing');
  });

  it('sends the same observation to the Core once per load', async () => {
    const { core, audio } = setup();
    player.select(track('a'), false);
    observe(audio, 100, [[0, 60]]);
    for (const ev of ['loadedmetadata', 'durationchange', 'progress', 'canplay']) await fireEvent(audio, new Event(ev));
    await flush();
    expect(core.callsOf('library:media-observed').map((c) => c.args)).toEqual([
      ['a', { durationSec: 100, seekable: true, seekableStartSec: 0, seekableEndSec: 60 }],
    ]);
    expect([player.phase, player.durationSec, player.seekable]).toEqual(['ready', 100, [{ startSec: 0, endSec: 60 }]]);
    player.select(track('a'), false);
    await fireEvent(audio, new Event('loadedmetadata'));
    await flush();
    expect(core.callsOf('library:media-observed')).toHaveLength(2);
  });

  it.each([
    { error: Object.assign(new Error('x'), { name: 'NotAllowedError' }), shown: "Playback couldn't start. Press Play again." },
    { error: Object.assign(new Error('x'), { name: 'AbortError' }), shown: null },
  ])('a failed play of the current load shows $shown', async ({ error, shown }) => {
    const { play } = setup();
    play.mockRejectedValue(error);
    player.select(track('a'), true);
    await flush();
    expect(player.error).toBe(shown);
  });

  it('a failed play of a superseded load is ignored', async () => {
    const { play } = setup();
    let reject!: (e: unknown) => void;
    play.mockImplementationOnce(() => new Promise((_, r) => (reject = r)));
    player.select(track('a'), true);
    player.select(track('b'), false);
    reject(Object.assign(new Error('x'), { name: 'NotSupportedError' }));
    await flush();
    expect(player.error).toBeNull();
  });

  it('words a media error with its code', async () => {
    const { audio } = setup();
    player.select(track('a'), false);
    Object.defineProperty(audio, 'error', { value: { code: 4 }, configurable: true });
    await fireEvent(audio, new Event('error'));
    expect(player.error).toBe('Audio could not be played (media error 4)');
    expect(screen.getByRole('alert').textContent).toBe('Audio could not be played (media error 4)');
  });

  it('Space and m act on the page, not on a text field', async () => {
    const { play } = setup();
    player.select(track('a'), false);
    await fireEvent.keyDown(window, { key: ' ' });
    expect(player.playIntent).toBe(true);
    expect(play).toHaveBeenCalled();
    const input = document.createElement('input');
    document.body.append(input);
    await fireEvent.keyDown(input, { key: ' ' });
    await fireEvent.keyDown(input, { key: 'm' });
    expect([player.playIntent, player.muted]).toEqual([true, false]);
    await fireEvent.keyDown(window, { key: 'm' });
    expect(player.muted).toBe(true);
    input.remove();
  });

  describe('a playback stall', () => {
    // The element as WebKit leaves it: playing wanted, not paused, no data ahead, `at` seconds in.
    function stalled(audio: HTMLAudioElement, buffered: [number, number][], at = 7.5) {
      let time = at;
      Object.defineProperty(audio, 'currentTime', {
        get: () => time,
        set: (t: number) => (time = t),
        configurable: true,
      });
      Object.defineProperty(audio, 'duration', { value: 20, configurable: true });
      Object.defineProperty(audio, 'buffered', { value: ranges(...buffered), configurable: true });
      Object.defineProperty(audio, 'seekable', { value: ranges([0, 20]), configurable: true });
      Object.defineProperty(audio, 'paused', { value: false, configurable: true });
      readyState(audio, 2);
    }
    const readyState = (audio: HTMLAudioElement, n: number) =>
      Object.defineProperty(audio, 'readyState', { value: n, configurable: true });
    const current = (audio: HTMLAudioElement) =>
      Object.defineProperty(audio, 'currentSrc', { value: audio.src, configurable: true });
    const load = (audio: HTMLAudioElement) => Number(audio.src.split('?load=')[1]);

    /** A take playing 7.5 s in, the store told so, when the element stalls with all its data. */
    async function playingThenStalled() {
      const s = setup();
      player.select(track('a'), true);
      current(s.audio);
      stalled(s.audio, [[0, 20]]);
      readyState(s.audio, 4);
      for (const ev of ['loadedmetadata', 'playing', 'timeupdate']) await fireEvent(s.audio, new Event(ev));
      readyState(s.audio, 2);
      await fireEvent(s.audio, new Event('waiting'));
      s.play.mockClear();
      return s;
    }

    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());

    it('with the whole file buffered is loaded again at the same spot, the store kept as it was', async () => {
      const { audio, play } = await playingThenStalled();
      vi.advanceTimersByTime(3000);
      expect(load(audio)).toBe(1);
      vi.advanceTimersByTime(1000);
      expect(load(audio)).toBe(2);
      expect(play).toHaveBeenCalledTimes(1);
      current(audio);
      // The new load starts at the beginning; the store hears nothing of that.
      audio.currentTime = 0;
      await fireEvent(audio, new Event('loadstart'));
      await fireEvent(audio, new Event('timeupdate'));
      expect([player.phase, player.currentTimeSec, player.durationSec]).toEqual(['waiting', 7.5, 20]);
      await fireEvent(audio, new Event('loadedmetadata'));
      expect(audio.currentTime).toBe(7.5);
      // Playing again: no second reload.
      readyState(audio, 4);
      await fireEvent(audio, new Event('playing'));
      vi.advanceTimersByTime(10_000);
      expect(load(audio)).toBe(2);
      expect(player.phase).toBe('playing');
    });

    it('reloads that do not help end in the error state, with the element paused', async () => {
      const { audio } = await playingThenStalled();
      const pause = vi.spyOn(audio, 'pause');
      for (let i = 0; i < 8; i++) {
        vi.advanceTimersByTime(4000);
        current(audio);
        await fireEvent(audio, new Event('loadedmetadata'));
      }
      expect(load(audio)).toBe(4);
      expect([player.phase, player.error, player.playIntent]).toEqual(['error', STALL_FAILED, false]);
      expect(pause).toHaveBeenCalled();
      await fireEvent(audio, new Event('pause'));
      expect(screen.getByRole('alert').textContent).toBe(STALL_FAILED);
      vi.advanceTimersByTime(20_000);
      expect(load(audio)).toBe(4);
    });

    it("a user's seek while the reload loads is where it goes on from", async () => {
      const { audio } = await playingThenStalled();
      vi.advanceTimersByTime(4000);
      expect(load(audio)).toBe(2);
      current(audio);
      audio.currentTime = 0;
      readyState(audio, 0);
      player.commitSeek(12);
      readyState(audio, 1);
      await fireEvent(audio, new Event('loadedmetadata'));
      expect(audio.currentTime).toBe(12);
      await fireEvent(audio, new Event('seeked'));
      expect([player.phase, player.currentTimeSec]).toEqual(['playing', 12]);
    });

    it("a user's pause while the reload loads keeps the spot and stays paused", async () => {
      const { audio, play } = await playingThenStalled();
      vi.advanceTimersByTime(4000);
      expect(play).toHaveBeenCalledTimes(1);
      current(audio);
      audio.currentTime = 0;
      player.pause();
      await fireEvent(audio, new Event('loadedmetadata'));
      expect(audio.currentTime).toBe(7.5);
      vi.advanceTimersByTime(20_000);
      expect([load(audio), play.mock.calls.length, player.playIntent]).toEqual([2, 1, false]);
    });

    it.each<[string, [number, number][], (audio: HTMLAudioElement) => Promise<unknown> | void, string]>([
      ['only part of the file is buffered', [[0, 12]], () => {}, 'quarn-track://a?load=1'],
      ['playback goes on by itself', [[0, 20]], (audio) => void readyState(audio, 4), 'quarn-track://a?load=1'],
      ['the user pauses', [[0, 20]], () => player.pause(), 'quarn-track://a?load=1'],
      [
        'the element says it paused',
        [[0, 20]],
        (audio) => {
          Object.defineProperty(audio, 'paused', { value: true, configurable: true });
          return fireEvent(audio, new Event('pause'));
        },
        'quarn-track://a?load=1',
      ],
      ['another take is chosen', [[0, 20]], () => player.select(track('b'), false), 'quarn-track://b?load=2'],
    ])('is left alone when %s', async (_what, buffered, then, src) => {
      const { audio } = await playingThenStalled();
      stalled(audio, buffered);
      await then(audio);
      vi.advanceTimersByTime(20_000);
      expect(audio.src).toBe(src);
    });
  });

  it('unloading releases the element after its emptied event', async () => {
    const { audio } = setup();
    player.select(track('a'), false);
    const done = player.unloadIfActive('a');
    expect(audio.hasAttribute('src')).toBe(false);
    await fireEvent(audio, new Event('emptied'));
    await done;
    expect([player.track, player.phase]).toEqual([null, 'idle']);
  });

  it('the transport names the neighbours and says what is missing', async () => {
    setup();
    await vi.waitFor(() => expect(player.libraryTracks).toHaveLength(2));
    expect(screen.getByText('No track selected')).toBeTruthy();
    expect(screen.getByText('–:–– / –:––')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Play' }).hasAttribute('disabled')).toBe(true);
    player.select(track('a'), false);
    await flush();
    const next = screen.getByRole('button', { name: 'Play next track, Take b' });
    expect(next.getAttribute('title')).toBe('Next: Take b');
    expect(screen.getByRole('button', { name: 'Previous track' }).getAttribute('title')).toBe('No previous track');
    expect(screen.getByText('Loading audio')).toBeTruthy();
    await fireEvent.click(next);
    expect(player.activeId).toBe('b');
  });

  it('the volume control mutes and shows a knob in whole percent', async () => {
    localStorage.setItem('quarn.display.v1', JSON.stringify({ version: 1, player: { volumeStyle: 'knob' } }));
    setup();
    player.setVolume(0.404);
    await flush();
    expect(document.querySelector('.dial')!.getAttribute('title')).toBe('Volume 40%');
    await fireEvent.click(screen.getByRole('button', { name: 'Mute' }));
    expect(screen.getByRole('button', { name: 'Unmute' }).getAttribute('aria-pressed')).toBe('true');
    expect(screen.getByRole('slider', { name: 'Volume' }).getAttribute('aria-valuetext')).toBe('0%');
    player.toggleMuted();
  });
});
