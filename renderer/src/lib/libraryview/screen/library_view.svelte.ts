// The library screen's steps around the song page: opening a row there and coming back to the
// same scroll position, the active engine descriptor the page reads, filing, deleting and rating
// takes with spoken status texts and a focus that does not get lost, and the recipe a remix
// starts from.
import { tick } from 'svelte';
import { quarn } from '../../core/bridge';
import type { EngineDescriptor } from '../../core/channel_records';
import { isObject } from '../../core/reply';
import type { LibraryTrack } from '../../core/types';
import { loadActiveDescriptor } from '../../features/engine_modules';
import { curation } from '../../library/curation.svelte';
import { library, type RemixPrefill } from '../../library/library.svelte';
import { filterContains, folderDisplayName } from './view_logic';

export interface ScrollMark {
  target: Element;
  top: number;
}

/** The nearest element from the anchor up that scrolls, with its offset. */
export function markScroll(anchor: Element | null): ScrollMark | null {
  for (let el: Element | null = anchor; el; el = el.parentElement)
    if (el.scrollHeight > el.clientHeight) return { target: el, top: el.scrollTop };
  return null;
}

/** Opens the row on the song page; when that is off, the caller opens the detail drawer. */
export function openFromRow(
  track: LibraryTrack,
  open: (track: LibraryTrack) => boolean,
  anchor: Element | null,
): { opened: boolean; mark: ScrollMark | null } {
  const mark = markScroll(anchor);
  if (!open(track)) return { opened: false, mark: null };
  return { opened: true, mark };
}

export function restoreScroll(mark: ScrollMark | null): void {
  if (mark) mark.target.scrollTop = mark.top;
}

class DescriptorHolder {
  current = $state<EngineDescriptor | null>(null);
}

/** The active engine descriptor the song page reads. */
export const activeDescriptor = new DescriptorHolder();
let descriptorCalls = 0;

/** Loads the descriptor; of calls that overlap, the one started last wins. */
export async function refreshActiveDescriptor(
  load: () => Promise<EngineDescriptor | null> = loadActiveDescriptor,
): Promise<void> {
  const n = ++descriptorCalls;
  let d: EngineDescriptor | null;
  try {
    d = await load();
  } catch {
    d = null;
  }
  if (n === descriptorCalls) activeDescriptor.current = d;
}

export interface FilingHost {
  /** The track list's heading, where focus goes when the row it was on leaves the view. */
  heading(): HTMLElement | null;
  setStatus(text: string): void;
  cancelRemix(): void;
  /** Whether the list shows a folder's tracks; by default the folder filter decides. */
  shows?(folderId: string | null): boolean;
}

export interface TrackFiling {
  fileTrack(track: LibraryTrack, folderId: string | null): Promise<boolean>;
  removeTrack(track: LibraryTrack): Promise<boolean>;
  rateTrack(id: string, rating: 1 | -1): Promise<void>;
  showAllTracks(): void;
}

export function trackFiling(host: FilingHost): TrackFiling {
  const active = () => (typeof document === 'undefined' ? null : document.activeElement);

  /** After the next render, the heading takes the focus unless the focus found a place of its own. */
  async function focusHeading(began: Element | null) {
    await tick();
    const now = active();
    if (now === document.body || now === began || !now?.isConnected) host.heading()?.focus();
  }

  const shows = (folderId: string | null) => (host.shows ? host.shows(folderId) : filterContains(library.folderFilter, folderId));

  return {
    async fileTrack(track, folderId) {
      const began = active();
      if (!(await library.moveToFolder(track.id, folderId))) return false;
      const folder = folderId === null ? null : library.folders.find((f) => f.id === folderId);
      const dest = folderId === null ? 'No folder' : folder ? folderDisplayName(folder.name) : 'folder';
      host.setStatus(`${track.name} moved to ${dest}.`);
      if (!shows(folderId)) void focusHeading(began);
      return true;
    },

    async removeTrack(track) {
      const began = active();
      if (curation.available) {
        await curation.trash(track.id, track.name);
        const gone = !library.tracks.some((t) => t.id === track.id);
        if (gone) void focusHeading(began);
        return gone;
      }
      host.cancelRemix();
      const removed = await library.remove(track.id);
      if (removed) {
        host.setStatus(`${track.name} deleted.`);
        void focusHeading(began);
      }
      return removed;
    },

    async rateTrack(id, rating) {
      await library.rate(id, rating);
      if (curation.results !== null) await curation.reload();
    },

    showAllTracks() {
      const began = active();
      library.selectFolder({ kind: 'all' });
      void focusHeading(began);
    },
  };
}

/** The generation request of take `id` as its stored record holds it; `fallback` when it cannot
 *  be read. */
export async function remixRequest(id: string, fallback: RemixPrefill): Promise<RemixPrefill> {
  try {
    const r = await quarn().library.detail(id, false);
    const gen = r.ok && isObject(r.data) && isObject(r.data.generation) ? r.data.generation : null;
    const request = gen && isObject(gen.request) ? gen.request : null;
    return (request as RemixPrefill | null) ?? fallback;
  } catch {
    return fallback;
  }
}
