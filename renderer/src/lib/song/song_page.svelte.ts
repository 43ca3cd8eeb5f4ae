// The one song page of the renderer: the open take, its region selection and whether the stems
// and export panels are open; and how a song action runs.
import type { LibraryTrack } from '../core/types';
import { openCover, openExtend, openReplace } from '../library/derive_dialogs.svelte';
import { gateOn } from '../prefs/storage';
import { EXTEND_PRESETS, presetPrefill, regionOf, type Selection, type SectionsView, type SongActionId } from './song_actions';

export const songPageEnabled = () => gateOn('songPage');

class SongPageState {
  current = $state<LibraryTrack | null>(null);
  selection = $state<Selection>({ anchorSec: 0, focusSec: 0 });
  exportOpen = $state(false);
  stemsOpen = $state(false);

  resetView(): void {
    this.selection = { anchorSec: 0, focusSec: 0 };
    this.exportOpen = false;
    this.stemsOpen = false;
  }
}

export const songPage = new SongPageState();

/** Opens a take on the song page; false (and nothing done) while the page's gate is off. */
export function openSongPage(track: LibraryTrack, enabled: () => boolean = songPageEnabled): boolean {
  if (!enabled()) return false;
  if (songPage.current?.id !== track.id) songPage.resetView();
  songPage.current = track;
  return true;
}

export function closeSongPage(): void {
  songPage.current = null;
  songPage.resetView();
}

export function selectSongRange(start: number, end: number, duration: number): void {
  const clamp = (t: number) => Math.min(Math.max(0, Number.isFinite(t) ? t : 0), Math.max(0, duration));
  songPage.selection = { anchorSec: clamp(start), focusSec: clamp(end) };
}

export interface SongOpeners {
  extend: typeof openExtend;
  cover: typeof openCover;
  replace: typeof openReplace;
}
export const DEFAULT_OPENERS: SongOpeners = { extend: openExtend, cover: openCover, replace: openReplace };

export interface SongView {
  selection: Selection;
  exportOpen: boolean;
  stemsOpen: boolean;
}

/** Runs one song action for the take; the transition dialog is the page's own. */
export function runSongAction(
  id: SongActionId,
  take: LibraryTrack,
  duration: number,
  view: SongView,
  openers: SongOpeners = DEFAULT_OPENERS,
  sections: SectionsView | null = null,
): void {
  const region = regionOf(view.selection, duration);
  const preset = EXTEND_PRESETS.find((p) => p.id === id);
  if (preset) {
    const prefill = presetPrefill(preset, take.prompt, sections);
    openers.extend(take, prefill.startSec ?? null, prefill);
    return;
  }
  switch (id) {
    case 'extend':
      openers.extend(take, region ? region.endSec : view.selection.focusSec);
      return;
    case 'cover':
      openers.cover(take);
      return;
    case 'replace':
      if (region) openers.replace(take, region);
      return;
    case 'stems':
      view.stemsOpen = !view.stemsOpen;
      return;
    case 'export':
      view.exportOpen = !view.exportOpen;
      return;
    default:
      return;
  }
}
