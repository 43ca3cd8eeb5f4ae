// Plays a playlist's takes one after another: the next starts when the player reaches the end of
// the current one, as long as that one is still the player's track.
import type { LibraryTrack } from '../../core/types';

export interface PlayAllPlayer {
  readonly activeId: string | null;
  select(track: LibraryTrack | null, autoplay?: boolean): void;
}

export class PlayAll {
  playlistId = $state<string | null>(null);
  queue = $state<LibraryTrack[]>([]);
  index = $state(0);

  constructor(private readonly player: PlayAllPlayer) {}

  get current(): LibraryTrack | null {
    return this.playlistId === null ? null : (this.queue[this.index] ?? null);
  }

  start(playlistId: string, items: readonly LibraryTrack[]): void {
    const playable = items.filter((t) => t.trashedAt === undefined);
    if (playable.length === 0) {
      this.stop();
      return;
    }
    this.playlistId = playlistId;
    this.queue = playable;
    this.index = 0;
    this.player.select(playable[0], true);
  }

  /** Called when the player reaches the end of a track. */
  ended(): void {
    if (this.playlistId === null) return;
    const cur = this.current;
    const next = this.queue[this.index + 1];
    if (cur && this.player.activeId === cur.id && next) {
      this.index += 1;
      this.player.select(next, true);
    } else this.stop();
  }

  stop(): void {
    this.playlistId = null;
    this.queue = [];
    this.index = 0;
  }
}
