import { afterEach, describe, expect, test } from 'vitest';
import { flush, installFakeCore } from '../../../test/fakes';
import type { LibraryTrack } from '../../core/types';
import type { EngineDescriptor } from '../../core/channel_records';
import { library } from '../../library/library.svelte';
import { activeDescriptor, openFromRow, refreshActiveDescriptor, restoreScroll, trackFiling } from './library_view.svelte';
import { filterContains, latestDoneAt, tracksInView, viewLabel } from './view_logic';

const row = (id: string, folderId?: string): LibraryTrack => ({
  id,
  name: `Take ${id}`,
  prompt: '',
  createdAt: 1,
  rating: 0,
  format: 'wav',
  tags: [],
  ...(folderId ? { folderId } : {}),
});

afterEach(() => {
  library.tracks = [];
  library.folders = [];
  library.selectFolder({ kind: 'all' });
  document.body.innerHTML = '';
});

describe('views', () => {
  test.each([
    [{ kind: 'all' } as const, undefined, true],
    [{ kind: 'all' } as const, 'f1', true],
    [{ kind: 'none' } as const, undefined, true],
    [{ kind: 'none' } as const, 'f1', false],
    [{ kind: 'folder', id: 'f1' } as const, 'f1', true],
    [{ kind: 'folder', id: 'f1' } as const, 'f2', false],
    [{ kind: 'folder', id: 'f1' } as const, undefined, false],
  ])('filter %j contains a track in %s: %s', (filter, folderId, want) => {
    expect(filterContains(filter, folderId)).toBe(want);
  });

  test('a workspace view decides over the folder filter', () => {
    const rows = [row('a', 'f1'), row('b', 'f2'), row('c')];
    const ids = (ws: { folderIds: string[]; unfiled: boolean } | null, filter = { kind: 'all' } as const) =>
      tracksInView(rows, filter, ws).map((t) => t.id);
    expect(ids({ folderIds: [], unfiled: false })).toEqual(['a', 'b', 'c']);
    expect(ids({ folderIds: ['f2'], unfiled: true })).toEqual(['b', 'c']);
    expect(ids({ folderIds: ['f1'], unfiled: false })).toEqual(['a']);
    expect(ids(null)).toEqual(['a', 'b', 'c']);
  });

  test('labels: the workspace, the built-in views, a user folder named like one, an unknown folder', () => {
    const folders = [{ id: 'f1', name: 'No folder', createdAt: 0, sortOrder: 0 }];
    expect(viewLabel({ kind: 'all' }, folders, { name: 'Mixes' })).toBe('Mixes');
    expect(viewLabel({ kind: 'all' }, folders, null)).toBe('All tracks');
    expect(viewLabel({ kind: 'none' }, folders, null)).toBe('No folder');
    expect(viewLabel({ kind: 'folder', id: 'f1' }, folders, null)).toBe('No folder (user folder)');
    expect(viewLabel({ kind: 'folder', id: 'gone' }, folders, null)).toBe('Folder');
  });

  test('the latest finish counts only done entries', () => {
    expect(latestDoneAt([])).toBe(0);
    expect(
      latestDoneAt([
        { status: 'done', finishedAt: 5 },
        { status: 'failed', finishedAt: 9 },
        { status: 'done' },
        { status: 'done', finishedAt: 7 },
      ]),
    ).toBe(7);
  });
});

describe('opening a row and coming back', () => {
  function scroller(scrollHeight: number, clientHeight: number): HTMLElement {
    const el = document.createElement('div');
    Object.defineProperty(el, 'scrollHeight', { value: scrollHeight });
    Object.defineProperty(el, 'clientHeight', { value: clientHeight });
    return el;
  }

  test('marks the nearest scrolled element and restores it', () => {
    const outer = scroller(900, 300);
    const still = scroller(100, 100);
    const anchor = scroller(0, 0);
    outer.append(still);
    still.append(anchor);
    document.body.append(outer);
    outer.scrollTop = 240;
    const got = openFromRow(row('a'), () => true, anchor);
    expect(got).toEqual({ opened: true, mark: { target: outer, top: 240 } });
    outer.scrollTop = 0;
    restoreScroll(got.mark);
    expect(outer.scrollTop).toBe(240);
    restoreScroll(null);
  });

  test('a row the song page does not take gives no mark', () => {
    const outer = scroller(900, 300);
    expect(openFromRow(row('a'), () => false, outer)).toEqual({ opened: false, mark: null });
    expect(openFromRow(row('a'), () => true, null)).toEqual({ opened: true, mark: null });
  });

  test('of two descriptor loads the later one wins, whichever finishes first', async () => {
    const first = { operations: [{ id: 'first' }] } as unknown as EngineDescriptor;
    const second = { operations: [{ id: 'second' }] } as unknown as EngineDescriptor;
    let releaseFirst: (d: EngineDescriptor) => void = () => {};
    const a = refreshActiveDescriptor(() => new Promise((r) => (releaseFirst = r)));
    const b = refreshActiveDescriptor(async () => second);
    await b;
    releaseFirst(first);
    await a;
    expect(activeDescriptor.current).toEqual(second);
    await refreshActiveDescriptor(() => Promise.reject(new Error('engine down')));
    expect(activeDescriptor.current).toBeNull();
  });
});

describe('filing', () => {
  function host() {
    const heading = document.createElement('h2');
    heading.tabIndex = -1;
    const button = document.createElement('button');
    document.body.append(heading, button);
    const status: string[] = [];
    let cancelled = 0;
    const filing = trackFiling({
      heading: () => heading,
      setStatus: (t) => status.push(t),
      cancelRemix: () => (cancelled += 1),
    });
    return { heading, button, status, filing, cancelled: () => cancelled };
  }

  const moved = (folderId: string | null) => ({ ok: true, data: { ...row('a'), ...(folderId ? { folderId } : {}) } });

  test('filing into another folder while all tracks show keeps the focus', async () => {
    installFakeCore({ 'library:move-to-folder': (_id: string, f: string | null) => moved(f) });
    library.tracks = [row('a')];
    library.folders = [{ id: 'f1', name: 'Demos', createdAt: 0, sortOrder: 0 }];
    const h = host();
    h.button.focus();
    expect(await h.filing.fileTrack(row('a'), 'f1')).toBe(true);
    await flush();
    expect(h.status).toEqual(['Take a moved to Demos.']);
    expect(document.activeElement).toBe(h.button);
  });

  test('filing out of the folder shown moves the focus to the heading', async () => {
    installFakeCore({ 'library:move-to-folder': (_id: string, f: string | null) => moved(f) });
    library.tracks = [row('a', 'f1')];
    library.folders = [{ id: 'f1', name: 'Demos', createdAt: 0, sortOrder: 0 }];
    library.selectFolder({ kind: 'folder', id: 'f1' });
    const h = host();
    h.button.focus();
    expect(await h.filing.fileTrack(row('a', 'f1'), null)).toBe(true);
    await flush();
    expect(h.status).toEqual(['Take a moved to No folder.']);
    expect(document.activeElement).toBe(h.heading);
  });

  test('a folder missing from the list is named "folder"; a failed move says nothing', async () => {
    const core = installFakeCore({ 'library:move-to-folder': (_id: string, f: string | null) => moved(f) });
    library.tracks = [row('a')];
    const h = host();
    await h.filing.fileTrack(row('a'), 'f9');
    expect(h.status).toEqual(['Take a moved to folder.']);
    core.answers['library:move-to-folder'] = { ok: false, error: 'unknown folder' };
    expect(await h.filing.fileTrack(row('a'), 'f9')).toBe(false);
    expect(h.status).toHaveLength(1);
  });

  test('without the trash a removal deletes for good, cancels a remix and says so', async () => {
    installFakeCore({ 'library:remove': { ok: true, data: null } });
    library.tracks = [row('a'), row('b')];
    const h = host();
    h.button.focus();
    expect(await h.filing.removeTrack(row('a'))).toBe(true);
    await flush();
    expect(library.tracks.map((t) => t.id)).toEqual(['b']);
    expect(h.status).toEqual(['Take a deleted.']);
    expect(h.cancelled()).toBe(1);
    expect(document.activeElement).toBe(h.heading);
  });

  test('showing all tracks selects the whole library', async () => {
    library.selectFolder({ kind: 'none' });
    const h = host();
    h.filing.showAllTracks();
    await flush();
    expect(library.folderFilter).toEqual({ kind: 'all' });
    expect(document.activeElement).toBe(h.heading);
  });
});
