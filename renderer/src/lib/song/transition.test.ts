import { describe, expect, it } from 'vitest';
import { camelotCompatible, checkTempo, joinFailureText, joinRequest, keyNote, seamRegion } from './transition';

describe('tempo and key checks', () => {
  it.each([
    [128, 65, 'match', 'Tempos match. A is 128 BPM, B is 65 BPM.', undefined],
    [128, 100, 'stretch', 'Tempos differ by 22 %. Match B to A first? A is 128 BPM, B is 100 BPM.', 128],
    [100, 140, 'stretch', 'Tempos differ by 40 %. Match B to A first? A is 100 BPM, B is 140 BPM.', 71],
    [
      120,
      170,
      'too-far',
      'Tempos differ by 29 %. That is more than a tempo change can fix (70 to 130 %). A is 120 BPM, B is 170 BPM.',
      undefined,
    ],
  ])('A %d and B %d: %s', (a, b, kind, message, needed) => {
    const c = checkTempo(a, b);
    expect(c.kind).toBe(kind);
    expect(c.message).toBe(message);
    if (needed !== undefined) expect((c as { neededPct: number }).neededPct).toBe(needed);
  });

  it.each([
    ['8A', '9A', true],
    ['8A', '8B', true],
    ['8A', '10A', false],
    ['12B', '1B', true],
    [' 3a ', '4A', true],
    ['x', '5B', true],
    ['8A', '9B', false],
  ])('%s and %s compatible: %s', (a, b, want) => expect(camelotCompatible(a, b)).toBe(want));

  it('writes the clash note', () => {
    expect(keyNote({ key: 'A', scale: 'minor', camelot: '8A' }, { key: 'D', scale: 'major', camelot: '10B' })).toBe(
      'Keys may clash: A is A minor, 8A, B is D major, 10B. A key change on B can help.',
    );
    expect(keyNote({ key: 'A', scale: 'minor', camelot: '8A' }, { key: 'E', scale: 'minor', camelot: '9A' })).toBeNull();
  });
});

describe('joining', () => {
  it('cuts A at the last downbeat before its tail and builds the request', () => {
    const a = { id: 'a', sha256: 'x', view: { bpm: 120, duration: 100, downbeats: [0, 50, 82, 84, 98] } };
    const b = { id: 'b', sha256: 'y', view: { bpm: 120, duration: 60.12345 } };
    // Eight bars at 120 BPM are 16 s: the cut is the last downbeat at or before 84 s.
    expect(joinRequest(a, b)).toEqual({
      aTrackId: 'a',
      aSha256: 'x',
      aCutSec: 84,
      bTrackId: 'b',
      bSha256: 'y',
      bLenSec: 60.123,
      crossfadeSec: 2,
    });
    expect(joinRequest({ ...a, view: { bpm: 120, duration: 10, downbeats: [] } }, b).aCutSec).toBe(0);
    expect(seamRegion(84, 120, 140)).toEqual({ startSec: 76, endSec: 92 });
    expect(seamRegion(4, 120, 140)).toEqual({ startSec: 0, endSec: 12 });
  });

  it.each([
    ['hash_mismatch: a changed', 'One of the tracks changed since it was picked. Pick it again.'],
    ['too_long: 21 min', 'The joined track would be longer than 20 minutes.'],
    ['engine says not_ported here', 'Joining tracks needs the new engine host; this build cannot join yet.'],
    ['disk full', 'Joining the tracks failed: disk full'],
  ])('%s reads %s', (error, want) => expect(joinFailureText(error)).toBe(want));
});

import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { vi } from 'vitest';
import { held, installFakeCore } from '../../test/fakes';
import { library } from '../library/library.svelte';
import { createSectionTimelineStore } from './sections.svelte';
import TransitionDialog from './TransitionDialog.svelte';
import type { LibraryTrack } from '../core/types';
import { createKeyTempoStore, type KeyTempoAsk } from '../songtools/key_tempo.svelte';

describe('the transition dialog', () => {
  const row = (id: string, name: string) => ({ id, name, prompt: '', createdAt: 1, rating: 0, format: 'wav', tags: [] });

  it('checks B, joins the takes and hands over the seam', async () => {
    installFakeCore({ 'library:list': { ok: true, data: [row('j', 'Joined take')] } });
    const store = createSectionTimelineStore(async () => ({
      ok: true,
      data: { bpm: 65, duration: 60, key: { key: 'E', scale: 'minor', camelot: '9A' } },
    }));
    const join = vi.fn(async (_request: unknown) => ({
      ok: true as const,
      data: { trackId: 'j', seamSec: 84, durationSec: 140 },
    }));
    const onjoined = vi.fn();
    render(TransitionDialog, {
      props: {
        track: row('a', 'Night'),
        view: { bpm: 128, duration: 100, downbeats: [80], key: { key: 'A', scale: 'minor', camelot: '8A' } },
        tracks: [row('a', 'Night'), row('b', 'Day')],
        store,
        initialB: 'b',
        deps: { join, hash: async (id: string) => `${id}`.padEnd(64, '0') },
        onjoined,
        onclose: () => {},
      },
    });
    // The dialog's tempos are the section analysis's, and say so.
    expect(screen.getByText('From Night at 128 BPM.').title).toBe('Tempo found by the section analysis');
    const tempos = await screen.findByText('Tempos match. A is 128 BPM, B is 65 BPM.');
    expect(tempos.title).toBe('Tempo found by the section analysis');
    await fireEvent.click(screen.getByRole('button', { name: 'Join the tracks' }));
    await waitFor(() => expect(onjoined).toHaveBeenCalled());
    expect(join.mock.calls[0][0]).toMatchObject({ aTrackId: 'a', aCutSec: 80, bTrackId: 'b', bLenSec: 60, crossfadeSec: 1.875 });
    expect(onjoined).toHaveBeenCalledWith(
      expect.objectContaining({ id: 'j', name: 'Joined take' }),
      { startSec: 76.5, endSec: 91.5 },
      'smooth DJ transition from Night into Day',
    );
    // The library list itself was refreshed, so the joined take is listed there too.
    expect(library.tracks.map((t) => t.id)).toEqual(['j']);
  });

  it('names the section analysis as the source of a key clash', async () => {
    const store = createSectionTimelineStore(async () => ({
      ok: true,
      data: { bpm: 120, duration: 60, key: { key: 'A', scale: 'major', camelot: '11B' } },
    }));
    render(TransitionDialog, {
      props: {
        track: row('a', 'Night'),
        view: { bpm: 117.49, duration: 100, key: { key: 'D#', scale: 'minor', camelot: '2A' } },
        tracks: [row('a', 'Night'), row('b', 'Day')],
        store,
        initialB: 'b',
        onjoined: () => {},
        onclose: () => {},
      },
    });
    expect(screen.getByText('From Night at 117 BPM.')).toBeTruthy();
    const clash = await screen.findByText('Keys may clash: A is D# minor, 2A, B is A major, 11B. A key change on B can help.');
    expect(clash.title).toBe('Keys found by the section analysis');
  });

  it('reads B when it is chosen', async () => {
    const store = createSectionTimelineStore(async () => ({ ok: false, error: 'decode failed' }));
    render(TransitionDialog, {
      props: {
        track: row('a', 'Night'),
        view: { bpm: 128, duration: 100 },
        tracks: [row('a', 'Night'), row('b', 'Day')],
        store,
        onjoined: () => {},
        onclose: () => {},
      },
    });
    await fireEvent.change(screen.getByLabelText('Track B'), { target: { value: 'b' } });
    await screen.findByText('The tempo of track B could not be read.');
  });
});

describe('Match B to A in the transition dialog', () => {
  const take = (over: Partial<LibraryTrack> = {}): LibraryTrack => ({
    id: 't1',
    name: 'Night drive',
    prompt: 'warm synthwave at night',
    createdAt: 1_700_000_000_000,
    rating: 0,
    format: 'wav',
    tags: ['synthwave', 'retro'],
    durationSec: 30,
    seed: 7,
    ...over,
  });
  const A = take({ id: 'a', name: 'Night drive' });
  const B = take({ id: 'b', name: 'Porch blues' });
  const B2 = take({ id: 'b2', name: 'Porch blues (128 %)' });
  const view = (bpm: number) => ({ duration: 60, bpm, segments: [], transitions: [], downbeats: [0, 30] });
  const views: Record<string, ReturnType<typeof view>> = { b: view(100), b2: view(128) };

  async function opened() {
    const h = held<KeyTempoAsk>();
    const keyTempo = createKeyTempoStore(
      () => h.call,
      async () => {},
    );
    const store = createSectionTimelineStore(async (id) => ({ ok: true, data: views[id] }));
    render(TransitionDialog, {
      props: {
        track: A,
        view: view(128),
        tracks: [A, B, B2],
        keyTempo,
        store,
        initialB: 'b',
        onjoined: () => {},
        onclose: () => {},
      },
    });
    await screen.findByText('Tempos differ by 22 %. Match B to A first? A is 128 BPM, B is 100 BPM.');
    await fireEvent.click(screen.getByRole('button', { name: 'Match B to A (128 %)' }));
    return h;
  }

  it("makes B's version at the needed tempo and takes it as the new B", async () => {
    const h = await opened();
    const dialog = screen.getByRole('dialog', { name: 'Key and tempo: Porch blues' });
    expect(screen.queryByRole('dialog', { name: 'Transition into a track' })).toBeNull();
    expect(screen.getByRole('slider', { name: 'Tempo in percent of the original' }).getAttribute('aria-valuetext')).toBe('128 %');
    await fireEvent.click(screen.getByRole('button', { name: 'Create version' }));
    expect(h.calls).toEqual([{ trackId: 'b', semitones: 0, tempoPct: 128, keepFormant: true }]);
    await fireEvent.keyDown(dialog, { key: 'Escape' });
    expect(screen.getByRole('dialog', { name: 'Key and tempo: Porch blues' })).toBeTruthy();
    h.answer({ ok: true, data: { trackId: 'b2', path: '/b2', bpm: 128, key: 'E minor', semitones: 0, tempoPct: 128 } });
    await fireEvent.click(await screen.findByRole('button', { name: 'Open new version' }));
    await screen.findByText('Tempos match. A is 128 BPM, B is 128 BPM.');
    expect((screen.getByRole('combobox', { name: 'Track B' }) as HTMLSelectElement).value).toBe('b2');
    expect(screen.getByRole('button', { name: 'Join the tracks' })).toBeTruthy();
  });

  it('closing the key and tempo dialog after the version was made takes that version as B', async () => {
    const h = await opened();
    await fireEvent.click(screen.getByRole('button', { name: 'Create version' }));
    h.answer({ ok: true, data: { trackId: 'b2', path: '/b2', bpm: 128, key: 'E minor', semitones: 0, tempoPct: 128 } });
    await screen.findByRole('button', { name: 'Open new version' });
    await fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    await screen.findByText('Tempos match. A is 128 BPM, B is 128 BPM.');
    expect((screen.getByRole('combobox', { name: 'Track B' }) as HTMLSelectElement).value).toBe('b2');
  });

  it('closing the key and tempo dialog returns with B unchanged', async () => {
    await opened();
    await fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    await screen.findByRole('dialog', { name: 'Transition into a track' });
    expect((screen.getByRole('combobox', { name: 'Track B' }) as HTMLSelectElement).value).toBe('b');
    expect(screen.getByRole('button', { name: 'Match B to A (128 %)' })).toBeTruthy();
  });
});
