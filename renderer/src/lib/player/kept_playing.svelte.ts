// The take in the player and its position, kept in the page's place, so that a page loaded again
// (the shell reloads one whose process was lost) finds its player where it was: the same take,
// paused at its spot.
import { untrack } from 'svelte';
import { quarn } from '../core/bridge';
import type { Reply } from '../core/reply';
import type { LibraryTrack } from '../core/types';
import { place, type Playing } from '../features/place.svelte';
import { player as thePlayer, type PlayerStore } from '../playback/player.svelte';

/** How far a take plays on before its position is written again: not at every frame, since a
 * browser caps how often a page may replace its address. */
export const KEEP_EVERY_SEC = 2;

export interface KeptPlace {
  playing: Playing | null;
  takeStartPlaying(): Playing | null;
  save(): void;
}

export interface KeepDeps {
  player: PlayerStore;
  place: KeptPlace;
  list: () => Promise<Reply<LibraryTrack[]>>;
}

const pageDeps = (): KeepDeps => ({ player: thePlayer, place, list: () => quarn().library.list() });

/** Selects the take the page's place held when it loaded, at its spot, unless the user chose one
 * first; a take no longer in the library is let go. */
export async function restorePlaying(deps: KeepDeps = pageDeps()): Promise<void> {
  const kept = deps.place.takeStartPlaying();
  if (!kept) return;
  let track: LibraryTrack | undefined;
  try {
    const r = await deps.list();
    track = r.ok && Array.isArray(r.data) ? r.data.find((t) => t.id === kept.id) : undefined;
  } catch {
    track = undefined;
  }
  if (track && deps.player.track === null) deps.player.restore(track, kept.atSec);
}

/** Restores the kept take, then writes the player's take and position into the place whenever
 * the take or its state changes, and every KEEP_EVERY_SEC of playing. Call inside a component's
 * setup; ends with it. */
export function keepPlaying(deps: KeepDeps = pageDeps()): void {
  let restored = $state(false);
  void restorePlaying(deps).finally(() => (restored = true));
  $effect(() => {
    const p = deps.player;
    const id = p.activeId;
    void p.phase;
    void Math.floor(p.currentTimeSec / KEEP_EVERY_SEC);
    if (!restored) return;
    untrack(() => {
      deps.place.playing = id === null ? null : { id, atSec: p.currentTimeSec };
      deps.place.save();
    });
  });
}
