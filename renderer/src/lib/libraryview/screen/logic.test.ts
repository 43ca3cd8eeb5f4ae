import { describe, expect, test } from 'vitest';
import type { LibraryTrack, QueueEntry } from '../../core/types';
import { emptyDraft } from '../../library/curation.svelte';
import { PlayAll } from './play_all.svelte';
import { exportMessage, playlistItems, reorderIds } from './playlists.svelte';
import { applyWorkspace, draftFromSpec, sidebarFilter, specFromView } from './spec_logic';
import {
  comparisonForTrack,
  detectedBadges,
  emptyState,
  fmtDuration,
  folderDisplayName,
  inFolderSet,
  keepGaps,
  keepPlaces,
  matchesTrackQuery,
  remixFallback,
  sourceRows,
  targetBadges,
  tracksInView,
  viewLabel,
  windowRange,
  anchoredScrollTop,
} from './view_logic';

const row = (id: string, over: Partial<LibraryTrack> = {}): LibraryTrack => ({
  id,
  name: `Take ${id}`,
  prompt: 'warm synthwave',
  createdAt: 1_700_000_000_000,
  rating: 0,
  format: 'wav',
  tags: [],
  ...over,
});

describe('folder names', () => {
  test.each([
    ['All Tracks', 'All Tracks (user folder)'],
    ['no folder', 'no folder (user folder)'],
    ['Folder A', 'Folder A'],
    ['All tracks 2', 'All tracks 2'],
  ])('%s shows as %s', (name, shown) => expect(folderDisplayName(name)).toBe(shown));
});

describe('scope', () => {
  const rows = [row('a', { folderId: 'f1' }), row('b'), row('c', { folderId: 'f2' })];
  test.each([
    [{ kind: 'all' } as const, null, ['a', 'b', 'c']],
    [{ kind: 'none' } as const, null, ['b']],
    [{ kind: 'folder', id: 'f2' } as const, null, ['c']],
    [{ kind: 'none' } as const, { folderIds: [], unfiled: false }, ['a', 'b', 'c']],
    [{ kind: 'all' } as const, { folderIds: ['f1'], unfiled: true }, ['a', 'b']],
    [{ kind: 'all' } as const, { folderIds: ['f1', 'f2'], unfiled: false }, ['a', 'c']],
  ])('filter %o with workspace %o keeps %o', (filter, ws, ids) => {
    expect(tracksInView(rows, filter, ws).map((t) => t.id)).toEqual(ids);
  });

  test('a folder set with nothing in it holds every track', () => {
    expect(inFolderSet({ folderIds: [], unfiled: false }, { folderId: 'x' })).toBe(true);
    expect(inFolderSet({ folderIds: [], unfiled: true }, { folderId: 'x' })).toBe(false);
  });

  test('filter results take the library row of the same id and keep the others', () => {
    const lib = [row('a', { name: 'Renamed' })];
    const results = [row('a'), row('z')];
    expect(sourceRows(lib, results).map((t) => t.name)).toEqual(['Renamed', 'Take z']);
    expect(sourceRows(lib, null)).toEqual(lib);
  });
});

describe('held row places', () => {
  const ids = (rows: LibraryTrack[]) => rows.map((t) => t.id);

  test('without a held order the sorted rows show as they are', () => {
    const sorted = [row('b'), row('a')];
    expect(ids(keepPlaces(sorted, null))).toEqual(['b', 'a']);
  });

  test('a row whose sort key changed stays where it was held', () => {
    // Sorted by name after "a" was renamed to come last; held while it was first.
    const sorted = [row('b', { name: 'Bravo' }), row('c', { name: 'Charlie' }), row('a', { name: 'Zulu' })];
    const kept = keepPlaces(sorted, ['a', 'b', 'c']);
    expect(ids(kept)).toEqual(['a', 'b', 'c']);
    // The rows shown are the new ones: the edit itself shows.
    expect(kept[0].name).toBe('Zulu');
  });

  test('a new row keeps its sorted place and a row that left is gone', () => {
    const sorted = [row('new'), row('c'), row('a')];
    expect(ids(keepPlaces(sorted, ['a', 'b', 'c']))).toEqual(['new', 'a', 'c']);
  });

  test('rows that left a held list keep their places as gaps, after the row that came before them', () => {
    const places = (rows: LibraryTrack[], held: LibraryTrack[] | null) =>
      keepGaps(rows, held).map((p) => (p.gone ? `(${p.track.id})` : p.track.id));
    const held = [row('a'), row('b'), row('c'), row('d')];
    expect(places([row('a'), row('c'), row('d')], held)).toEqual(['a', '(b)', 'c', 'd']);
    // The first and the last, and two side by side.
    expect(places([row('b'), row('c')], held)).toEqual(['(a)', 'b', 'c', '(d)']);
    expect(places([row('a'), row('d')], held)).toEqual(['a', '(b)', '(c)', 'd']);
    // A new row above them all does not move a gap away from its neighbour.
    expect(places([row('new'), row('a'), row('c'), row('d')], held)).toEqual(['new', 'a', '(b)', 'c', 'd']);
    // Everything gone: the places stay, in order.
    expect(places([], held)).toEqual(['(a)', '(b)', '(c)', '(d)']);
    // Not held: nothing is kept.
    expect(places([row('a'), row('c')], null)).toEqual(['a', 'c']);
    // A gap shows the row as it was last seen.
    expect(keepGaps([row('a')], [row('a'), row('b', { name: 'Rain loop' })])[1].track.name).toBe('Rain loop');
  });
});

describe('search', () => {
  const t = row('a', {
    name: 'Night Drive',
    tags: ['lo-fi'],
    detected: { bpm: 119.6, keyPitchClass: 'A', keyMode: 'minor' } as LibraryTrack['detected'],
  });
  test.each([
    ['120 bpm', true],
    ['a minor', true],
    ['NIGHT', true],
    ['lo-fi', true],
    ['synthwave', true],
    ['   ', true],
    ['119 bpm', false],
    ['b major', false],
  ])('%s matches: %s', (q, hit) => expect(matchesTrackQuery(t, q)).toBe(hit));

  test('a row without detected facts is not found by tempo', () => {
    expect(matchesTrackQuery(row('b'), '0 bpm')).toBe(false);
  });
});

describe('heading and empty states', () => {
  const folders = [{ id: 'f', name: 'all tracks', createdAt: 0, sortOrder: 0 }];
  test.each([
    [{ kind: 'all' } as const, null, 'All tracks'],
    [{ kind: 'none' } as const, null, 'No folder'],
    [{ kind: 'folder', id: 'f' } as const, null, 'all tracks (user folder)'],
    [{ kind: 'folder', id: 'gone' } as const, null, 'Folder'],
    [{ kind: 'all' } as const, { name: 'Mixing' }, 'Mixing'],
  ])('%o / %o reads %s', (f, ws, label) => expect(viewLabel(f, folders, ws)).toBe(label));

  test('texts by case', () => {
    expect(emptyState('No folder', ' x ', false)).toEqual({
      text: 'No tracks in no folder match \u201cx\u201d.',
      action: 'clear-search',
    });
    expect(emptyState('All tracks', '', true)).toEqual({ text: 'No takes match these filters.', action: 'show-all' });
    expect(emptyState('Demos', '  ', false).text).toBe('No tracks are filed here yet. Choose this folder on any track row.');
  });
});

describe('row facts', () => {
  test.each([
    [187, '3:07'],
    [59.6, '1:00'],
    [0, '0:00'],
    [undefined, '\u2013:\u2013\u2013'],
    [null, '\u2013:\u2013\u2013'],
  ])('duration %s shows %s', (sec, text) => expect(fmtDuration(sec)).toBe(text));

  test.each([
    [119.96, '120 BPM'],
    [119.94, '119.9 BPM'],
    [92, '92 BPM'],
  ])('detected tempo %s shows %s', (bpm, text) => {
    expect(detectedBadges(row('a', { detected: { bpm } as LibraryTrack['detected'] }))[0].text).toBe(text);
  });

  test('the key shows only with both parts', () => {
    expect(detectedBadges(row('a', { detected: { keyPitchClass: 'C' } as LibraryTrack['detected'] }))).toEqual([]);
    expect(detectedBadges(row('a', { detected: { keyPitchClass: 'F#', keyMode: 'major' } as LibraryTrack['detected'] }))).toEqual(
      [{ text: 'F# major', title: 'Detected key (default key provider)' }],
    );
  });

  test('targets need a positive tempo and a key that is not blank', () => {
    expect(targetBadges(row('a', { config: { bpm: 0, keyscale: '  ' } }))).toEqual([]);
    expect(targetBadges(row('a', { config: { bpm: 128, keyscale: ' D minor ' } })).map((b) => b.text)).toEqual([
      '128 BPM target',
      'D minor target',
    ]);
  });
});

describe('remix fallback', () => {
  test('prefers the requested duration and fills the preset', () => {
    expect(remixFallback(row('a', { requestedDurationSec: 44.6, durationSec: 47 }))).toEqual({
      prompt: 'warm synthwave',
      durationSec: 45,
      preset: 'fast',
    });
  });
  test('keeps seed, lyrics and engine settings when present', () => {
    const got = remixFallback(row('a', { durationSec: 12.2, preset: 'hq', seed: 0, lyrics: 'la', config: { bpm: 90 } }));
    expect(got).toEqual({ prompt: 'warm synthwave', durationSec: 12, preset: 'hq', seed: 0, lyrics: 'la', config: { bpm: 90 } });
  });
  test('a take with no duration asks for 30 seconds', () => {
    expect(remixFallback(row('a')).durationSec).toBe(30);
  });
});

describe('blind comparison of a row', () => {
  const cmp = (revealed: boolean) => ({ groupId: 'g', blindLabel: 'B' as const, revealed });
  test('the entry of the row job carries the comparison', () => {
    const entries: QueueEntry[] = [{ id: 'e', status: 'done', jobId: 'j1', comparison: cmp(false) }];
    expect(comparisonForTrack(row('a', { generationJobId: 'j1' }), entries)).toEqual(cmp(false));
    expect(comparisonForTrack(row('a'), entries)).toBeNull();
  });
  test('a running entry with the same recipe claims a row made after it started', () => {
    const t = row('a', { preset: 'fast', seed: 7, requestedDurationSec: 30, createdAt: 2000, config: { bpm: 90 } });
    const entry: QueueEntry = {
      id: 'e',
      status: 'running',
      startedAt: 1000,
      comparison: cmp(false),
      request: { prompt: 'warm synthwave', preset: 'fast', seed: 7, durationSec: 30, config: { bpm: 90 } },
    };
    expect(comparisonForTrack(t, [entry])).toEqual(cmp(false));
    expect(comparisonForTrack({ ...t, createdAt: 500 }, [entry])).toBeNull();
    expect(comparisonForTrack({ ...t, config: { bpm: 91 } }, [entry])).toBeNull();
    expect(comparisonForTrack(t, [{ ...entry, comparison: cmp(true) }])).toBeNull();
  });
});

describe('windowing', () => {
  test.each([
    [10_000, 0, 600, 100, { start: 0, end: 12 }],
    [10_000, 50_000, 600, 100, { start: 494, end: 512 }],
    [10_000, 999_400, 600, 100, { start: 9988, end: 10_000 }],
    [3, 0, 600, 100, { start: 0, end: 3 }],
    [0, 0, 600, 100, { start: 0, end: 0 }],
  ])('%i rows at %i px in %i px of %i px rows: %o', (n, top, vp, h, want) => {
    expect(windowRange(n, top, vp, h)).toEqual(want);
  });
});

describe('scroll anchoring', () => {
  const ids = (s: string) => (s === '' ? [] : s.split(' '));
  test.each([
    // A take arriving at the top moves the list down by one row, out of sight above.
    ['c b a', 'd c b a', 0, null, 100],
    ['c b a', 'e d c b a', 0, 250, 200],
    // Scrolled down, the pointer's row (b at 150 + 120) stays: a row arriving below it moves nothing.
    ['d c b a', 'd c b x a', 150, 120, null],
    ['d c b a', 'x d c b a', 150, 120, 250],
    // Rows leaving above the anchor bring the list back up, never above its top.
    ['d c b a', 'b a', 200, 10, 0],
    ['d c b a', 'b a', 250, 10, 50],
    // The anchor left: the next row still listed is kept instead.
    ['d c b a', 'x y d b a', 100, 0, 200],
    ['d c b a', 'd c b a', 100, 50, null],
    ['', 'a', 0, null, null],
    ['a', '', 0, null, null],
  ])('%s to %s at %i px, pointer at %o: %o', (before, after, top, y, want) => {
    expect(anchoredScrollTop(ids(before), ids(after), top, y, 100)).toBe(want);
  });
});

describe('workspace specs', () => {
  test.each([
    [
      { folderIds: ['f'], unfiled: false },
      { kind: 'folder', id: 'f' },
    ],
    [{ folderIds: [], unfiled: true }, { kind: 'none' }],
    [{ folderIds: ['f', 'g'], unfiled: false }, { kind: 'all' }],
    [{ folderIds: ['f'], unfiled: true }, { kind: 'all' }],
    [{ folderIds: [], unfiled: false }, { kind: 'all' }],
  ])('%o selects %o in the sidebar', (spec, filter) => expect(sidebarFilter(spec)).toEqual(filter));

  test('a single selected folder is saved as its id', () => {
    const draft = { ...emptyDraft(), like: 'liked', bpmMin: 90 };
    expect(specFromView(draft, { kind: 'folder', id: 'f' }, null)).toEqual({
      filter: { like: 'liked', bpmMin: 90 },
      folderIds: ['f'],
      unfiled: false,
    });
    expect(specFromView(emptyDraft(), { kind: 'none' }, null)).toEqual({ filter: {}, folderIds: [], unfiled: true });
  });

  test('an active workspace whose folders match the sidebar keeps its own folder set', () => {
    const ws = { folderIds: ['f', 'g'], unfiled: true };
    expect(specFromView(emptyDraft(), { kind: 'all' }, ws)).toEqual({ filter: {}, folderIds: ['f', 'g'], unfiled: true });
    expect(specFromView(emptyDraft(), { kind: 'folder', id: 'h' }, ws)).toEqual({ filter: {}, folderIds: ['h'], unfiled: false });
  });

  test('a spec gives back its draft, and none gives the empty view', () => {
    const spec = {
      filter: { like: 'liked', hasStems: false, bpmMax: 128, keyPitchClass: 'A', keyMode: 'minor', tag: 'x' },
      folderIds: ['f'],
      unfiled: false,
    };
    expect(draftFromSpec(spec)).toEqual({
      ...emptyDraft(),
      like: 'liked',
      stems: 'without',
      bpmMax: 128,
      keyPitchClass: 'A',
      keyMode: 'minor',
      tag: 'x',
    });
    expect(draftFromSpec({ filter: { like: 'neutral' } }).like).toBe('');
    expect(applyWorkspace(spec).filter).toEqual({ kind: 'folder', id: 'f' });
    expect(applyWorkspace(null)).toEqual({ draft: emptyDraft(), filter: { kind: 'all' } });
  });
});

describe('playlists', () => {
  test.each([
    [1, '/m/a.m3u', 0, 'Saved 1 take to /m/a.m3u.'],
    [3, '/m/b.m3u', 2, 'Saved 3 takes to /m/b.m3u (2 skipped).'],
    [0, '/m/c.m3u', 0, 'Saved 0 takes to /m/c.m3u.'],
  ])('%i entries, %i skipped', (n, path, skipped, text) => expect(exportMessage(n, path, skipped)).toBe(text));

  test('moving the last shown item up lands before the shown item above it in the full order', () => {
    // "x" is in the playlist but not in the library, so it is not shown.
    expect(reorderIds(['a', 'b', 'x', 'c'], ['a', 'b', 'c'], 2, 1)).toEqual(['a', 'c', 'b', 'x']);
    expect(reorderIds(['a', 'b'], ['a', 'b'], 0, 5)).toEqual(['b', 'a']);
    expect(reorderIds(['a', 'b'], ['a', 'b'], 1, 1)).toBeNull();
    expect(reorderIds(['a'], ['z'], 0, 0)).toBeNull();
  });

  test('items follow the playlist order and leave out unknown ids', () => {
    const p = { id: 'p', name: 'P', trackIds: ['c', 'gone', 'a'] };
    expect(playlistItems(p, [row('a'), row('c')]).map((t) => t.id)).toEqual(['c', 'a']);
  });

  test('play all skips trashed takes and follows the player to the end', () => {
    const selected: string[] = [];
    const fake = {
      activeId: null as string | null,
      select(t: LibraryTrack | null) {
        this.activeId = t?.id ?? null;
        if (t) selected.push(t.id);
      },
    };
    const all = new PlayAll(fake);
    all.start('p', [row('a', { trashedAt: 5 }), row('b'), row('c')]);
    expect(selected).toEqual(['b']);
    all.ended();
    expect(selected).toEqual(['b', 'c']);
    all.ended();
    expect(all.playlistId).toBeNull();
    all.start('p', [row('b'), row('c')]);
    fake.activeId = 'other';
    all.ended();
    expect([all.playlistId, selected.at(-1)]).toEqual([null, 'b']);
    all.start('p', [row('a', { trashedAt: 1 })]);
    expect(all.playlistId).toBeNull();
  });
});
