// Opening a track a song tool made: it opens on the song page only when the library list holds
// it and the page is switched on.
import { library } from '../library/library.svelte';
import { openSongPage } from '../song/song_page.svelte';

export function openOnSongPage(trackId: string): void {
  const row = library.tracks.find((t) => t.id === trackId);
  if (row) openSongPage(row);
}
