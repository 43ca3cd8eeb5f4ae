import { fireEvent, render, screen, waitFor, within } from '@testing-library/svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { flush, installFakeCore } from '../../test/fakes';
import type { LibraryTrack } from '../core/types';
import type { OfferedOperations } from '../derive/requests';
import type { ExportApi } from '../features/shell_modules';
import { curationSlot } from '../features/library_modules';

import ExportMenu from './ExportMenu.svelte';
import { exportOptions, plainError, stemCount, usableRange } from './export';
import LineageTree from './LineageTree.svelte';
import { lineageTree } from './lineage_tree';
import { barsText, clusterLetter, createSectionTimelineStore } from './sections.svelte';
import {
  clock,
  EXTEND_PRESETS,
  factChips,
  formatAudio,
  keySelection,
  presetPrefill,
  recipeRows,
  regionBox,
  regionOf,
  regionText,
  selectsRange,
  songActions,
  NO_GRID_NOTE,
  type ActionFlags,
} from './song_actions';
import { closeSongPage, openSongPage, runSongAction, songPage } from './song_page.svelte';
import SongPage from './SongPage.svelte';
import type { LineageView } from '../core/channel_records';
import { stem, stemSet } from '../../test/stems';

const take = (extra: Partial<LibraryTrack> = {}): LibraryTrack => ({
  id: 't1',
  name: 'Night drive',
  prompt: 'Dark techno, .',
  createdAt: 1,
  rating: 0,
  format: 'wav',
  tags: [],
  durationSec: 96,
  ...extra,
});

const FULL: OfferedOperations = {
  operations: [
    { id: 'music.extend', inputs: [{ role: 'source', maxRanges: 1 }] },
    { id: 'music.cover', inputs: [{ role: 'source' }], advancedControls: [{ id: 'strength' }] },
    { id: 'music.inpaint', inputs: [{ role: 'source', maxRanges: 1 }] },
  ],
};
const FLAGS: ActionFlags = {
  extendDialog: true,
  coverDialog: true,
  replaceDialog: true,
  exportMenu: true,
  hasRegion: true,
  tempo: false,
};

afterEach(() => {
  localStorage.clear();
  closeSongPage();
  curationSlot.set(null);
});

describe('song actions', () => {
  const byId = (d: OfferedOperations | null, flags: Partial<ActionFlags>) =>
    Object.fromEntries(songActions(d, { ...FLAGS, ...flags }).map((a) => [a.id, a.enabled ? 'on' : a.reason]));

  it('lists the actions in order, with the transition only with a tempo', () => {
    expect(songActions(FULL, FLAGS).map((a) => a.id)).toEqual([
      'extend',
      'extend-drop',
      'extend-outro',
      'replace',
      'cover',
      'stems',
      'export',
    ]);
    expect(songActions(FULL, { ...FLAGS, tempo: true }).map((a) => a.id)[3]).toBe('transition');
  });

  it.each([
    [FULL, {}, { extend: 'on', replace: 'on', cover: 'on', stems: 'on', export: 'on' }],
    [FULL, { hasRegion: false }, { replace: 'Select a region on the waveform first' }],
    [FULL, { replaceDialog: false, hasRegion: false }, { replace: 'Turned off in this build' }],
    [
      null,
      {},
      {
        extend: 'The current engine cannot do this',
        'extend-drop': 'The current engine cannot do this',
        cover: 'The current engine cannot do this',
      },
    ],
    [
      FULL,
      { extendDialog: false, exportMenu: false },
      { 'extend-outro': 'Turned off in this build', export: 'Turned off in this build' },
    ],
  ])('descriptor %#: flags %j', (d, flags, want) => {
    expect(byId(d, flags)).toMatchObject(want);
  });

  it('computes the preset prefills from the beat grid', () => {
    const [drop, outro] = EXTEND_PRESETS;
    const view = { bpm: 120, downbeats: [0, 45, 90], duration: 96 };
    expect(presetPrefill(drop, 'Dark techno', view)).toEqual({
      seconds: 26,
      prompt: 'Dark techno, builds into a big drop',
      note: '',
      startSec: 90,
    });
    expect(presetPrefill(outro, 'Dark techno, .', view)).toEqual({
      seconds: 10,
      prompt: 'Dark techno, outro, energy falls away, clean ending',
      note: '',
      startSec: 90,
    });
    expect(presetPrefill(drop, '  ', { downbeats: [1], duration: 96 })).toEqual({
      seconds: 30,
      prompt: 'builds into a big drop',
      note: NO_GRID_NOTE,
    });
    expect(presetPrefill(drop, 'x', { bpm: 120, downbeats: [178], duration: 180 }).seconds).toBe(30);
    expect(presetPrefill(outro, 'x', { bpm: 120, downbeats: [178], duration: 180 }).seconds).toBe(14);
  });

  it('runs actions through the openers', () => {
    const openers = { extend: vi.fn(() => true), cover: vi.fn(() => true), replace: vi.fn(() => true) };
    const view = { selection: { anchorSec: 30, focusSec: 10 }, exportOpen: false, stemsOpen: false };
    runSongAction('extend', take(), 96, view, openers);
    expect(openers.extend).toHaveBeenLastCalledWith(take(), 30);
    runSongAction('replace', take(), 96, view, openers);
    expect(openers.replace).toHaveBeenCalledWith(take(), { startSec: 10, endSec: 30 });
    runSongAction('extend-drop', take(), 96, view, openers, { bpm: 120, downbeats: [90], duration: 96 });
    expect(openers.extend).toHaveBeenLastCalledWith(take(), 90, expect.objectContaining({ seconds: 26, startSec: 90 }));
    runSongAction('export', take(), 96, view, openers);
    expect(view.exportOpen).toBe(true);
    runSongAction('stems', take(), 96, view, openers);
    expect(view).toMatchObject({ stemsOpen: true, exportOpen: true });
    runSongAction('stems', take(), 96, view, openers);
    expect(view.stemsOpen).toBe(false);
    const empty = { selection: { anchorSec: 12, focusSec: 12 }, exportOpen: false, stemsOpen: false };
    runSongAction('replace', take(), 96, empty, openers);
    expect(openers.replace).toHaveBeenCalledTimes(1);
    runSongAction('extend', take(), 96, empty, openers);
    expect(openers.extend).toHaveBeenLastCalledWith(take(), 12);
  });
});

describe('region selection', () => {
  it('grows with Shift and collapses with Escape', () => {
    let sel = { anchorSec: 0, focusSec: 0 };
    for (let i = 0; i < 3; i++) sel = keySelection({ key: 'ArrowRight', shiftKey: true }, sel, 100)!;
    expect(regionText(sel, 100)).toBe('Region 0:00.0 to 0:03.0, 0:03.0 long');
    sel = keySelection({ key: 'Escape' }, sel, 100)!;
    expect(regionText(sel, 100)).toBe('No region. Cursor at 0:03.0');
    sel = { anchorSec: 10, focusSec: 10 };
    sel = keySelection({ key: 'ArrowRight', shiftKey: true, ctrlKey: true }, sel, 100)!;
    expect(regionOf(sel, 100)).toEqual({ startSec: 10, endSec: 15 });
    expect(keySelection({ key: 'ArrowLeft' }, sel, 100)).toEqual({ anchorSec: 14, focusSec: 14 });
    expect(keySelection({ key: 'End', shiftKey: true }, sel, 100)).toEqual({ anchorSec: 10, focusSec: 100 });
    expect(keySelection({ key: 'a' }, sel, 100)).toBeNull();
  });

  it.each([
    [65.04, '1:05.0'],
    [65.25, '1:05.3'],
    [5, '0:05.0'],
    [0, '0:00.0'],
  ])('clock of %d is %s', (t, want) => expect(clock(t)).toBe(want));

  it('boxes and compares regions', () => {
    expect(regionBox({ startSec: 25, endSec: 50 }, 100)).toEqual({ left: 25, width: 25 });
    expect(regionBox({ startSec: 25, endSec: 50 }, 0)).toEqual({ left: 0, width: 0 });
    expect(regionOf({ anchorSec: 12, focusSec: 12 }, 100)).toBeNull();
    expect(selectsRange({ anchorSec: 20, focusSec: 10 }, 10, 20, 100)).toBe(true);
    expect(selectsRange({ anchorSec: 10, focusSec: 10 }, 10, 10, 100)).toBe(false);
  });
});

describe('take facts', () => {
  it('gives chips, recipe rows and the audio line', () => {
    const t = take({
      detected: { bpm: 119.6, keyPitchClass: 'A', keyMode: 'minor' },
      preset: 'fast',
      seed: 3,
      requestedDurationSec: 95,
      lyrics: '[Chorus]\nla la\n\nna na\n',
    });
    // Tempo and key are the detected facts of the take's row and carry the row's titles.
    expect(factChips(t)).toEqual([
      { label: 'BPM', value: '120', title: 'Detected tempo (default BPM provider)' },
      { label: 'Key', value: 'A minor', title: 'Detected key (default key provider)' },
      { label: 'Length', value: '1:36' },
    ]);
    expect(recipeRows(t)).toEqual([
      { label: 'Prompt', value: 'Dark techno, .' },
      { label: 'Preset', value: 'fast' },
      { label: 'Seed', value: '3' },
      { label: 'Asked for', value: '1:35' },
      { label: 'Lyrics', value: '2 lines' },
    ]);
    expect(formatAudio(take({ audio: { sampleRateHz: 44100, channels: 2, bitsPerSample: 16, codec: 'pcm' } }))).toBe(
      'WAV · 44.1 kHz · stereo · 16-bit PCM',
    );
    expect(formatAudio(take({ audio: { sampleRateHz: 48000, channels: 1, bitsPerSample: 32, codec: 'ieee-float' } }))).toBe(
      'WAV · 48 kHz · mono · 32-bit float',
    );
    expect(formatAudio(take({ format: 'flac' }))).toBe('FLAC');
  });
});

describe('sections', () => {
  it.each([
    [0, 'A'],
    [25, 'Z'],
    [26, 'A2'],
    [27, 'B2'],
    [-3, 'A'],
    [1.7, 'B'],
  ])('cluster %d reads %s', (n, want) => expect(clusterLetter(n)).toBe(want));

  it.each([
    [0, 'no bar grid'],
    [1, '1 bar'],
    [8, '8 bars'],
  ])('%d bars read %s', (n, want) => expect(barsText(n)).toBe(want));

  it('caches views, marks unavailable answers and retries only from an error', async () => {
    const answers: Record<string, { ok: boolean; data?: unknown; error?: string }> = {
      a: { ok: true, data: { duration: 10, segments: [] } },
      b: { ok: false, error: 'not_ported: sections' },
      c: { ok: false, error: 'decode failed' },
    };
    const load = vi.fn(async (id: string) => answers[id] as never);
    const store = createSectionTimelineStore(load);
    store.select('a');
    await flush();
    expect(store.state.status).toBe('ready');
    store.select('b');
    await flush();
    expect(store.state.status).toBe('unavailable');
    store.select('a');
    expect(store.state.status).toBe('ready');
    expect(load).toHaveBeenCalledTimes(2);
    store.select('c');
    await flush();
    expect(store.state).toEqual({ status: 'error', trackId: 'c', error: 'decode failed' });
    answers.c = { ok: true, data: { duration: 5 } };
    store.retry();
    await flush();
    expect(store.state.status).toBe('ready');
  });
});

describe('export', () => {
  it.each([
    ['mp3-320', null, '', { format: 'mp3' }],
    ['flac-16', null, ' ', { format: 'flac', bits: 16 }],
    ['wav-24', { startSec: 2, endSec: 8 }, ' Me ', { format: 'wav', bits: 24, startSec: 2, endSec: 8, artist: 'Me' }],
    ['wav-16', { startSec: 12, endSec: 12 }, '', { format: 'wav', bits: 16 }],
  ] as const)('%s with range %j and artist %j', (format, range, artist, want) => {
    expect(exportOptions(format, range, artist)).toEqual(want);
  });

  it('reads plain errors, usable ranges and stem counts', () => {
    expect(plainError('io_failed: disk full\nsecond line')).toBe('disk full\nsecond line');
    expect(plainError('  Disk Full: yes ')).toBe('Disk Full: yes');
    expect(usableRange({ startSec: -1, endSec: 3 })).toBeNull();
    expect(stemCount({ sets: [{ stems: [] }, { stems: [1, 2, 3] }] })).toBe(3);
    expect(stemCount(null)).toBe(0);
  });

  function fakeExport(reply: unknown): ExportApi & { calls: unknown[][] } {
    const calls: unknown[][] = [];
    return {
      calls,
      handoff: true,
      revealHandoff: async () => ({ ok: false, error: 'reveal_failed: gone' }),
      exportTrack: async (...args: unknown[]) => {
        calls.push(args);
        return typeof reply === 'function' ? reply(...args) : (reply as never);
      },
    };
  }

  it('exports, saves the artist, and offers the range only when usable', async () => {
    const api = fakeExport({ ok: true, data: { path: '/x.flac' } });
    const r = render(ExportMenu, {
      props: { trackId: 't1', api, range: { startSec: 12, endSec: 12 }, enabled: () => true, stems: 0 },
    });
    expect(screen.queryByRole('radio', { name: 'Selected range' })).toBeNull();
    await r.rerender({ range: { startSec: 2, endSec: 5 } });
    await fireEvent.click(screen.getByRole('radio', { name: 'FLAC 16-bit' }));
    await fireEvent.click(screen.getByRole('radio', { name: 'Selected range' }));
    await fireEvent.input(screen.getByLabelText('Artist'), { target: { value: '  Ada ' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Export' }));
    await waitFor(() => expect(screen.getByText('Exported.')).toBeTruthy());
    expect(api.calls[0]).toEqual(['t1', { format: 'flac', bits: 16, startSec: 2, endSec: 5, artist: 'Ada' }]);
    expect(localStorage.getItem('quarn.export.artist')).toBe('Ada');
    const stems = screen.getByRole('button', { name: 'Export stems (.zip)' }) as HTMLButtonElement;
    expect(stems.disabled).toBe(true);
    expect(stems.title).toBe('No stems yet: split this take first');
  });

  it('writes the hand-off folder, reveals it and shows plain failures', async () => {
    const api = fakeExport((_id: string, o: { format: string }) =>
      o.format === 'handoff' ? { ok: true, data: { folder: '/music/handoff' } } : { ok: false, error: 'x' },
    );
    render(ExportMenu, { props: { trackId: 't1', api, enabled: () => true, stems: 2 } });
    await fireEvent.click(screen.getByRole('button', { name: 'Hand-off folder (DAW)' }));
    await screen.findByText('Hand-off folder written to /music/handoff');
    await fireEvent.click(screen.getByRole('button', { name: 'Reveal' }));
    await screen.findByText('The hand-off folder could not be shown: gone');
  });

  it('asks the Core for the stem count when none is given', async () => {
    installFakeCore({ 'stems:track': { ok: true, data: { sets: [{ stems: ['a', 'b'] }] } } });
    render(ExportMenu, { props: { trackId: 't1', api: fakeExport({ ok: true, data: null }), enabled: () => true } });
    await waitFor(() =>
      expect((screen.getByRole('button', { name: 'Export stems (.zip)' }) as HTMLButtonElement).disabled).toBe(false),
    );
  });
});

const lineageRow = (id: string, lineage?: object) =>
  ({ ...take({ id, name: `Take ${id}` }), lineage }) as LineageView['chain'][number];

describe('lineage tree', () => {
  it('starts with the removed parent and levels the chain and derivatives', () => {
    const view: LineageView = {
      chain: [lineageRow('a', { operation: 'extend', parentRemoved: true })],
      derivatives: [lineageRow('d', { operation: 'cover' }), lineageRow('e')],
    };
    expect(lineageTree(view).map((n) => [n.id, n.level, n.made, n.current])).toEqual([
      ['parent-removed', 1, 'Deleted', false],
      ['a', 2, 'Original', true],
      ['d', 3, 'Cover', false],
      ['e', 3, 'Made from this take', false],
    ]);
    expect(lineageTree(view)[1].label).toBe('Take a, Original, this take');
    expect(lineageTree(view)[2].label).toBe('Take d, Cover, open its page');
    expect(lineageTree({ chain: [lineageRow('a')], derivatives: [] })).toEqual([]);
  });

  it('moves with the keys without wrapping and opens only other takes', async () => {
    const onnavigate = vi.fn();
    const view: LineageView = {
      chain: [lineageRow('a'), lineageRow('b', { operation: 'extend' })],
      derivatives: [lineageRow('c')],
    };
    render(LineageTree, { props: { view, onnavigate } });
    const items = screen.getAllByRole('treeitem');
    expect(items.map((i) => i.tabIndex)).toEqual([-1, 0, -1]);
    items[1].focus();
    await fireEvent.keyDown(items[1], { key: 'ArrowDown' });
    expect(document.activeElement).toBe(items[2]);
    await fireEvent.keyDown(items[2], { key: 'ArrowDown' });
    expect(document.activeElement).toBe(items[2]);
    await fireEvent.keyDown(items[2], { key: 'Enter' });
    expect(onnavigate).toHaveBeenCalledWith(expect.objectContaining({ id: 'c' }));
    await fireEvent.keyDown(items[2], { key: 'Home' });
    expect(document.activeElement).toBe(items[0]);
    await fireEvent.click(items[1]);
    expect(onnavigate).toHaveBeenCalledTimes(1);
  });
});

describe('the song page', () => {
  it('opens only with its gate and keeps the view for the same take', () => {
    expect(openSongPage(take())).toBe(false);
    localStorage.setItem('quarn.gate.songPage', '1');
    expect(openSongPage(take())).toBe(true);
    songPage.selection = { anchorSec: 1, focusSec: 5 };
    openSongPage(take());
    expect(songPage.selection).toEqual({ anchorSec: 1, focusSec: 5 });
    openSongPage(take({ id: 't2' }));
    expect(songPage.selection).toEqual({ anchorSec: 0, focusSec: 0 });
  });

  it('names the analysis its head figures come from', () => {
    localStorage.setItem('quarn.gate.songPage', '1');
    installFakeCore({
      'library:sections': { ok: false, error: 'unavailable' },
      'library:analysis': { ok: false, error: 'no analysis' },
    });
    openSongPage(take({ detected: { bpm: 120.2, keyPitchClass: 'D#', keyMode: 'major' }, durationSec: 95 }));
    render(SongPage, { props: { trackId: 't1', onback: () => {}, descriptor: FULL, exportApi: null } });
    const chips = screen.getAllByRole('listitem').filter((li) => li.classList.contains('chip'));
    expect(chips.map((li) => [li.textContent, li.getAttribute('title')])).toEqual([
      ['BPM 120', 'Detected tempo (default BPM provider)'],
      ['Key D# major', 'Detected key (default key provider)'],
      ['Length 1:35', null],
    ]);
  });

  it('selects a region with the keyboard and enables Replace section', async () => {
    localStorage.setItem('quarn.gate.songPage', '1');
    localStorage.setItem('quarn.gate.replaceSection', '1');
    installFakeCore({
      'library:sections': { ok: false, error: 'unavailable' },
      'library:analysis': { ok: false, error: 'no analysis' },
    });
    openSongPage(take());
    const onback = vi.fn();
    render(SongPage, { props: { trackId: 't1', onback, descriptor: FULL, exportApi: null } });
    expect(screen.getByRole('heading', { name: 'Night drive' })).toBeTruthy();
    const replace = screen.getByRole('button', { name: 'Replace section' }) as HTMLButtonElement;
    expect(replace.disabled).toBe(true);
    expect(replace.title).toBe('Select a region on the waveform first');
    const wave = screen.getByRole('slider', { name: 'Select a region of Night drive' });
    for (let i = 0; i < 3; i++) await fireEvent.keyDown(wave, { key: 'ArrowRight', shiftKey: true });
    expect(wave.getAttribute('aria-valuetext')).toBe('Region 0:00.0 to 0:03.0, 0:03.0 long');
    expect(replace.disabled).toBe(false);
    expect((screen.getByRole('button', { name: 'Export' }) as HTMLButtonElement).title).toBe('Turned off in this build');
    await fireEvent.click(screen.getByRole('button', { name: 'Library' }));
    expect(onback).toHaveBeenCalled();
  });

  it("opens the take's stems section from Stems, and the export panel counts the stems it shows", async () => {
    localStorage.setItem('quarn.gate.songPage', '1');
    localStorage.setItem('quarn.gate.exportMenu', '1');
    const set = stemSet([stem('stem.vocals'), stem('stem.drums')]);
    const core = installFakeCore({
      'library:sections': { ok: false, error: 'unavailable' },
      'library:analysis': { ok: false, error: 'no analysis' },
      'stems:track': { ok: true, data: { sets: [], job: null } },
      'stems:snapshot': {
        ok: true,
        data: {
          settings: { backend: 'auto' },
          providers: [{ id: 'sep', label: 'Sep', ready: true, stems: ['vocals', 'drums'] }],
        },
      },
      'stems:split': { ok: true, data: { sets: [set], job: null } },
    });
    const api: ExportApi = { exportTrack: vi.fn(), handoff: true, revealHandoff: null } as unknown as ExportApi;
    openSongPage(take());
    render(SongPage, { props: { trackId: 't1', onback: () => {}, descriptor: FULL, exportApi: api } });
    await fireEvent.click(screen.getByRole('button', { name: 'Export' }));
    await waitFor(() => expect(screen.getAllByText('No stems yet: split this take first').length).toBeGreaterThan(0));
    expect(screen.queryByRole('region', { name: 'Stems' })).toBeNull();
    await fireEvent.click(screen.getByRole('button', { name: 'Stems' }));
    const stems = await screen.findByRole('region', { name: 'Stems' });
    const split = await waitFor(() => within(stems).getByRole('button', { name: 'Split stems' }));
    await fireEvent.click(split);
    await waitFor(() => expect(core.callsOf('stems:split')).toHaveLength(1));
    expect(core.callsOf('stems:split')[0].args).toEqual(['t1', 'sep']);
    const zip = screen.getByRole('button', { name: 'Export stems (.zip)' }) as HTMLButtonElement;
    await waitFor(() => expect(zip.disabled).toBe(false));
    expect(screen.queryByText('No stems yet: split this take first')).toBeNull();
    // Another take closes the panel.
    openSongPage(take({ id: 't2' }));
    expect(songPage.stemsOpen).toBe(false);
  });
});
