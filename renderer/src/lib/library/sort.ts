// The orders the library lists takes in.
import type { LibraryTrack } from '../core/types';
import { LIBRARY_SORT_ORDERS } from '../prefs/display';

export const TRACK_SORT_ORDERS = LIBRARY_SORT_ORDERS;
export type TrackSortOrder = (typeof TRACK_SORT_ORDERS)[number];

const byName = new Intl.Collator(undefined, { sensitivity: 'base' });

/** "newest" is the list's own order; "bpm" puts takes with a detected tempo first, ascending. */
export function sortTracks(tracks: readonly LibraryTrack[], order: TrackSortOrder): LibraryTrack[] {
  switch (order) {
    case 'oldest':
      return [...tracks].reverse();
    case 'name':
      return [...tracks].sort((a, b) => byName.compare(a.name, b.name));
    case 'bpm': {
      const bpm = (t: LibraryTrack) => t.detected?.bpm;
      const known = tracks.filter((t) => typeof bpm(t) === 'number' && Number.isFinite(bpm(t)));
      const rest = tracks.filter((t) => !known.includes(t));
      return [...known].sort((a, b) => bpm(a)! - bpm(b)!).concat(rest);
    }
    default:
      return [...tracks];
  }
}
