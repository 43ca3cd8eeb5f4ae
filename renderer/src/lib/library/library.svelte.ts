// The library's track list as the player needs it: a coalescing refresh that hands every fresh
// list to the player.
import { quarn } from '../core/bridge';
import type { Reply } from '../core/reply';
import type { LibraryFolder, LibraryTrack } from '../core/types';
import { userMessage } from '../core/user_message';
import { curationApi } from '../features/library_modules';
import { player } from '../player/player.svelte';

export const LIBRARY_LOAD_TEXT = "Quarn couldn't load your library. Try again.";

class LibraryStore {
  tracks = $state<LibraryTrack[]>([]);
  folders = $state<LibraryFolder[]>([]);
  error = $state<string | null>(null);
  private running: Promise<void> | null = null;
  private again = false;

  /** While a load runs, asking again makes exactly one more load follow it. */
  refresh(): Promise<void> {
    if (this.running) {
      this.again = true;
      return this.running;
    }
    this.running = (async () => {
      do {
        this.again = false;
        await this.loadOnce();
      } while (this.again);
      this.running = null;
    })();
    return this.running;
  }

  private async loadOnce(): Promise<void> {
    const curation = curationApi();
    const api = quarn();
    const [rows, folders] = await Promise.all([
      (curation ? curation.filter() : api.library.list()) as Promise<Reply<LibraryTrack[]>>,
      api.library.folders() as Promise<Reply<LibraryFolder[]>>,
    ]);
    if (rows.ok && Array.isArray(rows.data)) {
      this.tracks = rows.data;
      player.updateTracks(rows.data);
    }
    if (folders.ok && Array.isArray(folders.data)) this.folders = folders.data;
    const failed = !rows.ok ? rows : !folders.ok ? folders : null;
    this.error = failed ? userMessage(failed, LIBRARY_LOAD_TEXT) : null;
  }
}

export const library = new LibraryStore();
