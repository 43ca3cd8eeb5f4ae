import { describe, expect, it } from 'vitest';
import { flush, installFakeCore } from '../../test/fakes';
import type { LibraryTrack } from '../core/types';
import { curationSlot } from '../features/library_modules';
import { player, PlayerStore } from '../playback/player.svelte';
import { seekTarget } from '../playback/ranges';
import { parseDisplayPrefs, readDisplayPreferences, writeCreateDisplayPreferences } from '../prefs/display';
import { activeFilterCount, bpmBoundLabel, buildTakeFilter, CURATION_COPY, CurationStore, emptyDraft } from './curation.svelte';
import { ANALYSIS_FIRST_ASKS, LIBRARY_COPY, LibraryStore, TRACK_BEING_DELETED } from './library.svelte';
import { createRefreshExecutor, createSerialExecutor } from './serial';
import { sortTracks } from './sort';

const t = (id: string, extra: Partial<LibraryTrack> = {}): LibraryTrack => ({
  id,
  name: id,
  prompt: '',
  createdAt: 0,
  rating: 0,
  format: 'wav',
  tags: [],
  ...extra,
});

async function loadedLibrary(tracks: LibraryTrack[], answers: Record<string, unknown> = {}) {
  curationSlot.set(null);
  const core = installFakeCore({
    'library:list': { ok: true, data: tracks },
    'library:folders': { ok: true, data: [] },
    ...answers,
  });
  const lib = new LibraryStore();
  // The asks after a new take's analysis are tested on their own, with timers the test turns.
  lib.analysisTimers = { set: () => null };
  await lib.refresh();
  return { core, lib };
}

describe('the serial chain and the coalescing refresh', () => {
  it('runs tasks one after another and keeps going after a failure', async () => {
    const serial = createSerialExecutor();
    const log: string[] = [];
    let release!: () => void;
    const a = serial(() => new Promise<void>((r) => (release = r)).then(() => void log.push('a')));
    const b = serial(async () => {
      log.push('b');
      throw new Error('b failed');
    });
    const c = serial(async () => log.push('c'));
    await flush();
    expect(log).toEqual([]);
    release();
    await a;
    await expect(b).rejects.toThrow('b failed');
    await c;
    expect(log).toEqual(['a', 'b', 'c']);
  });

  it('two refreshes asked while one runs cause exactly one more load, shared by all callers', async () => {
    const gates: (() => void)[] = [];
    let loads = 0;
    const refresh = createRefreshExecutor(
      () =>
        new Promise<void>((r) => {
          loads++;
          gates.push(r);
        }),
      createSerialExecutor(),
    );
    const first = refresh();
    const second = refresh();
    const third = refresh();
    expect(second).toBe(first);
    expect(third).toBe(first);
    await flush();
    gates.shift()!();
    await flush();
    gates.shift()!();
    await first;
    expect(loads).toBe(2);
  });
});

describe('the library store', () => {
  it('rating a take with the rating it has sends 0', async () => {
    const { core, lib } = await loadedLibrary([t('a', { rating: 1 }), t('b')], {
      'library:rate': (id: string, rating: number) => ({ ok: true, data: t(id, { rating }) }),
    });
    expect(await lib.rate('a', 1)).toBe(true);
    expect(await lib.rate('b', -1)).toBe(true);
    expect(core.callsOf('library:rate').map((c) => c.args)).toEqual([
      ['a', 0],
      ['b', -1],
    ]);
    expect(lib.tracks.map((x) => x.rating)).toEqual([0, -1]);
  });

  it('a failed load shows the load text; a vanished folder resets the folder filter', async () => {
    curationSlot.set(null);
    let folders: unknown = [
      { id: 'f2', name: 'B', createdAt: 0, sortOrder: 2 },
      { id: 'f1', name: 'A', createdAt: 0, sortOrder: 1 },
    ];
    installFakeCore({
      'library:list': { ok: false, error: 'disk said no at /home/u' },
      'library:folders': () => ({ ok: true, data: folders }),
    });
    const lib = new LibraryStore();
    await lib.refresh();
    expect(lib.error).toBe(LIBRARY_COPY.load);
    expect(lib.loaded).toBe(true);
    expect(lib.folders.map((f) => f.id)).toEqual(['f1', 'f2']);
    lib.selectFolder({ kind: 'folder', id: 'f2' });
    folders = [];
    await lib.refresh();
    expect(lib.folderFilter).toEqual({ kind: 'all' });
  });

  it('with the curation channels the list comes from "library:filter" without arguments', async () => {
    const core = installFakeCore({ 'library:filter': { ok: true, data: [t('x')] }, 'library:folders': { ok: true, data: [] } });
    curationSlot.set({
      filter: (f?: unknown) => (f === undefined ? core.client.invoke('library:filter') : core.client.invoke('library:filter', f)),
    } as never);
    const lib = new LibraryStore();
    await lib.refresh();
    expect(lib.tracks.map((x) => x.id)).toEqual(['x']);
    expect(core.callsOf('library:filter').map((c) => c.args)).toEqual([[]]);
    expect(core.callsOf('library:list')).toHaveLength(0);
    curationSlot.set(null);
  });

  it('removing the playing take stops it; a failed removal makes it current again, not playing', async () => {
    const p = player;
    const a = t('a');
    const { core, lib } = await loadedLibrary([a, t('b')], { 'library:remove': { ok: false, error: 'busy file' } });
    p.select(a, true);
    expect(p.playIntent).toBe(true);
    const removing = lib.remove('a');
    expect(lib.isRemoving('a')).toBe(true);
    expect(p.track).toBeNull();
    // A rename while the take is being removed is answered at once.
    expect(await lib.rename('a', 'x')).toBe(TRACK_BEING_DELETED);
    expect(await removing).toBe(false);
    expect(lib.error).toBe(LIBRARY_COPY.remove);
    expect(p.track?.id).toBe('a');
    expect(p.playIntent).toBe(false);
    expect(lib.isRemoving('a')).toBe(false);
    expect(core.callsOf('library:rename')).toHaveLength(0);

    core.answers['library:remove'] = { ok: true, data: null };
    expect(await lib.remove('a')).toBe(true);
    expect(lib.tracks.map((x) => x.id)).toEqual(['b']);
    expect(p.libraryTracks.map((x) => x.id)).toEqual(['b']);
    p.select(null);
  });

  it('rename answers the Core text of a refused rename; folder removal replaces both lists', async () => {
    const { lib } = await loadedLibrary([t('a', { folderId: 'f1' })], {
      'library:rename': { ok: false, error: 'name is too long' },
      'library:folder-create': { ok: true, data: { id: 'f1', name: 'Drums', createdAt: 0, sortOrder: 1 } },
      'library:folder-remove': { ok: true, data: { folders: [], tracks: [t('a')] } },
    });
    expect(await lib.rename('a', 'x'.repeat(500))).toBe('name is too long');
    expect((await lib.createFolder('Drums'))?.id).toBe('f1');
    lib.selectFolder({ kind: 'folder', id: 'f1' });
    expect(await lib.removeFolder('f1')).toBe(true);
    expect(lib.folders).toEqual([]);
    expect(lib.tracks[0].folderId).toBeUndefined();
    expect(lib.folderFilter).toEqual({ kind: 'none' });
  });

  it('hands a remix to Create once', () => {
    const lib = new LibraryStore();
    lib.setRemix({ prompt: 'p', durationSec: 10 });
    expect(lib.takeRemix()).toEqual({ prompt: 'p', durationSec: 10 });
    expect(lib.takeRemix()).toBeNull();
  });
});

describe('curation', () => {
  it.each([
    { draft: {}, count: 0, filter: { scope: 'live' } },
    { draft: { bpmMin: 40 }, count: 0, filter: { scope: 'live' } },
    { draft: { bpmMin: 41 }, count: 1, filter: { scope: 'live', bpmMin: 41 } },
    { draft: { bpmMax: 219, stems: 'with' }, count: 2, filter: { scope: 'live', hasStems: true, bpmMax: 219 } },
    {
      draft: { stems: 'without', like: 'liked', tag: 'drums' },
      count: 3,
      filter: { scope: 'live', like: 'liked', tag: 'drums', hasStems: false },
    },
    {
      draft: { operation: 'extend', engine: 'e', keyPitchClass: 'A', keyMode: 'minor' },
      count: 4,
      filter: { scope: 'live', operation: 'extend', engine: 'e', keyPitchClass: 'A', keyMode: 'minor' },
    },
  ])('$draft counts $count active filters', ({ draft, count, filter }) => {
    const d = { ...emptyDraft(), ...draft };
    expect(activeFilterCount(d)).toBe(count);
    expect(buildTakeFilter(d, 'live')).toEqual(filter);
  });

  it.each([
    [40, 'Any'],
    [220, 'Any'],
    [39, 'Any'],
    [96, '96 BPM'],
  ])('tempo bound %d reads %s', (v, label) => {
    expect(bpmBoundLabel(v as number)).toBe(label);
  });

  function curationCore(answers: Record<string, unknown>) {
    const core = installFakeCore({
      'library:list': { ok: true, data: [] },
      'library:folders': { ok: true, data: [] },
      ...answers,
    });
    const api = {
      filter: (f?: unknown) => window.quarn!.library.list().then(() => core.client.invoke('library:filter', f)),
      tagCounts: () => core.client.invoke('library:tagCounts'),
      addTag: (id: string, tag: string) => core.client.invoke('library:addTag', id, tag),
      removeTag: (id: string, tag: string) => core.client.invoke('library:removeTag', id, tag),
      trash: (id: string) => core.client.invoke('library:trash', id),
      restore: (id: string) => core.client.invoke('library:restore', id),
      emptyTrashConfirm: () => core.client.invoke('library:emptyTrashConfirm'),
      emptyTrash: (token: string) => core.client.invoke('library:emptyTrash', token),
    } as never;
    const lib = new LibraryStore();
    return { core, store: new CurationStore(lib, () => api) };
  }

  it('the library view without filters shows the plain library; the trash view sends scope "trashed"', async () => {
    const { core, store } = curationCore({ 'library:filter': { ok: true, data: [t('z')] } });
    await store.reload();
    expect(store.results).toBeNull();
    expect(core.callsOf('library:filter')).toHaveLength(0);
    await store.setView('trash');
    expect(core.callsOf('library:filter')[0].args).toEqual([{ scope: 'trashed' }]);
    expect(store.results?.map((x) => x.id)).toEqual(['z']);
  });

  it('only the latest filter request sets the rows', async () => {
    const gates: ((v: unknown) => void)[] = [];
    const { store } = curationCore({ 'library:filter': () => new Promise((r) => gates.push(r)) });
    const first = store.setDraft({ tag: 'old' });
    await flush();
    const second = store.setDraft({ tag: 'new' });
    await flush();
    await flush();
    gates[1]({ ok: true, data: [t('new')] });
    gates[0]({ ok: true, data: [t('old')] });
    await Promise.all([first, second]);
    expect(store.results?.map((x) => x.id)).toEqual(['new']);
  });

  it('a failing filter shows its fixed text', async () => {
    const { store } = curationCore({ 'library:filter': { ok: false, error: 'sql: near x' } });
    await store.setDraft({ like: 'liked' });
    expect(store.error).toBe(CURATION_COPY.filter);
  });

  it('empties the trash with the token the Core gave, and reports a partial failure', async () => {
    const { core, store } = curationCore({
      'library:emptyTrashConfirm': { ok: true, data: { count: 3, token: 'tok-1' } },
      'library:emptyTrash': { ok: true, data: { removed: 2, failed: 1 } },
      'library:filter': { ok: true, data: [] },
      'library:tagCounts': { ok: true, data: [{ tag: 'drums', count: 2 }] },
    });
    await store.setView('trash');
    await store.askEmptyTrash();
    expect(store.pendingEmpty).toEqual({ count: 3, token: 'tok-1' });
    await store.emptyTrash();
    expect(core.callsOf('library:emptyTrash').map((c) => c.args)).toEqual([['tok-1']]);
    expect(store.pendingEmpty).toBeNull();
    expect(store.status).toBe('2 removed from the trash.');
    expect(store.error).toBe(CURATION_COPY.empty);
    expect(store.tags).toEqual([{ tag: 'drums', count: 2 }]);
  });

  it('trash and restore say what happened', async () => {
    const { store } = curationCore({ 'library:trash': { ok: true, data: null }, 'library:restore': { ok: false, error: 'x' } });
    await store.trash('a', 'Night bus');
    expect(store.status).toBe('Night bus moved to the trash.');
    await store.restore('a', 'Night bus');
    expect(store.error).toBe(CURATION_COPY.restore);
  });
});

describe('player, display preferences and sorting', () => {
  it.each([
    { t: 95, at: 90 },
    { t: 45, at: 30 },
    { t: 75, at: 75 },
  ])('seeking to $t s with ranges 0–30 and 60–90 goes to $at', ({ t: target, at }) => {
    expect(
      seekTarget(target, 120, [
        { startSec: 0, endSec: 30 },
        { startSec: 60, endSec: 90 },
      ]),
    ).toBe(at);
    const p = new PlayerStore();
    p.select(t('a'), false);
    p.mediaObserved({
      durationSec: 120,
      buffered: [],
      seekable: [
        { startSec: 0, endSec: 30 },
        { startSec: 60, endSec: 90 },
      ],
    });
    p.commitSeek(target);
    expect(p.displayTimeSec).toBe(at);
    expect(p.phase).toBe('seeking');
  });

  it('a stored playback rate of 3 reads 1 and a sort order "size" reads "newest"', () => {
    const doc = parseDisplayPrefs(JSON.stringify({ version: 1, player: { playbackRate: 3 }, library: { sortOrder: 'size' } }));
    expect(doc.player.playbackRate).toBe(1);
    expect(doc.library.sortOrder).toBe('newest');
    writeCreateDisplayPreferences({ generationStyle: 'bloom' });
    expect(readDisplayPreferences().create.generationStyle).toBe('bloom');
  });

  it.each([
    { order: 'newest', ids: ['b', 'a', 'c', 'd'] },
    { order: 'oldest', ids: ['d', 'c', 'a', 'b'] },
    { order: 'name', ids: ['a', 'c', 'd', 'b'] },
    { order: 'bpm', ids: ['c', 'a', 'b', 'd'] },
  ] as const)('sorting by $order', ({ order, ids }) => {
    const tracks = [
      t('b', { name: 'Élan', detected: { bpm: 120 } }),
      t('a', { name: 'apple', detected: { bpm: 90 } }),
      t('c', { name: 'Citrus', detected: { bpm: 70 } }),
      t('d', { name: 'dusk' }),
    ];
    expect(sortTracks(tracks, order).map((x) => x.id)).toEqual(ids);
  });
});

describe('finished takes join the library', () => {
  it('one row at a time, newest first, without reloading the whole library', async () => {
    const { core, lib } = await loadedLibrary([t('a', { createdAt: 1 })], {
      'library:detail': (id: unknown) => ({
        ok: true,
        data: { track: t(String(id), { createdAt: id === 'c' ? 3 : 2 }), provenance: 'recorded' },
      }),
    });
    const listsBefore = core.callsOf('library:list').length;
    await lib.addFinished(['b', 'c', 'a', 'b']);
    expect(lib.tracks.map((x) => x.id)).toEqual(['c', 'b', 'a']);
    expect(core.callsOf('library:detail').map((c) => c.args)).toEqual([
      ['b', false],
      ['c', false],
    ]);
    expect(core.callsOf('library:list').length).toBe(listsBefore);
    expect(player.libraryTracks.map((x) => x.id)).toEqual(['c', 'b', 'a']);
  });

  it('a take found in the trash stays out of the list and is answered, without a reload', async () => {
    const { core, lib } = await loadedLibrary([t('a', { createdAt: 1 })], {
      'library:detail': (id: unknown) => ({
        ok: true,
        data: { track: t(String(id), { createdAt: 2, ...(id === 'gone' ? { trashedAt: 5 } : {}) }) },
      }),
    });
    const listsBefore = core.callsOf('library:list').length;
    expect(await lib.addFinished(['gone', 'b'])).toEqual(['gone']);
    expect(lib.tracks.map((x) => x.id)).toEqual(['b', 'a']);
    expect(player.libraryTracks.map((x) => x.id)).toEqual(['b', 'a']);
    expect(core.callsOf('library:list').length).toBe(listsBefore);
  });

  it('falls back to one reload when a row cannot be read alone', async () => {
    const { core, lib } = await loadedLibrary([t('a')], {
      'library:detail': { ok: false, error: 'unknown track z' },
    });
    const listsBefore = core.callsOf('library:list').length;
    await lib.addFinished(['z']);
    expect(core.callsOf('library:list').length).toBe(listsBefore + 1);
  });
});

describe("a new take's analysis", () => {
  // A library whose timers the test turns, and a Core whose jobs for take "n" go by `jobs`.
  async function following(jobs: () => { status: string }[] | undefined) {
    const { core, lib } = await loadedLibrary([t('a')], {
      'library:detail': (id: unknown) => ({ ok: true, data: { track: t(String(id)), processorJobs: jobs() } }),
    });
    const due: (() => void)[] = [];
    lib.analysisTimers = { set: (fn) => due.push(fn) };
    const turn = async () => {
      due.shift()?.();
      await flush();
    };
    return { core, lib, due, turn };
  }

  it('is asked after until its jobs are over, then the list is loaded again for its badges', async () => {
    let jobs: { status: string }[] | undefined;
    const { core, lib, due, turn } = await following(() => jobs);
    const lists = core.callsOf('library:list').length;
    lib.followAnalysis('n');
    await flush();
    // The Core adds the jobs a moment after the take: asked again.
    for (const next of [[{ status: 'queued' }], [{ status: 'running' }, { status: 'done' }]]) {
      expect(due).toHaveLength(1);
      jobs = next;
      await turn();
    }
    expect(core.callsOf('library:list').length).toBe(lists);
    jobs = [{ status: 'done' }, { status: 'error' }];
    await turn();
    expect(due).toHaveLength(0);
    expect(core.callsOf('library:detail').map((c) => c.args)).toEqual(Array(4).fill(['n', false]));
    expect(core.callsOf('library:list').length).toBe(lists + 1);
    // Once followed to its end, the take can be followed again (a retry).
    lib.followAnalysis('n');
    await flush();
    expect(core.callsOf('library:list').length).toBe(lists + 2);
  });

  it('lets go of a take that gets no jobs, and asks once per take at a time', async () => {
    const { core, lib, due, turn } = await following(() => []);
    const lists = core.callsOf('library:list').length;
    lib.followAnalysis('n');
    lib.followAnalysis('n');
    await flush();
    while (due.length > 0) await turn();
    expect(core.callsOf('library:detail')).toHaveLength(ANALYSIS_FIRST_ASKS);
    expect(core.callsOf('library:list').length).toBe(lists);
  });

  it('a finished take is followed from the detail that brought its row, without asking again', async () => {
    const { core, lib, due } = await following(() => [{ status: 'done' }]);
    const lists = core.callsOf('library:list').length;
    await lib.addFinished(['n']);
    await flush();
    expect(core.callsOf('library:detail')).toHaveLength(1);
    expect(due).toHaveLength(0);
    expect(core.callsOf('library:list').length).toBe(lists + 1);
  });
});
