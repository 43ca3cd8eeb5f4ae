// Playlists shared by the panel and every row picker: one state per page, each call's failure
// shown as the status line while the lists stay as they were.
import { causeText, isObject, type Reply } from '../../core/reply';
import type { LibraryTrack } from '../../core/types';
import { playlistsApi, type PlaylistsApi } from '../../features/library_modules';
import type { Playlist } from '../../core/channel_records';

function isPlaylist(v: unknown): v is Playlist {
  return isObject(v) && typeof v.id === 'string' && typeof v.name === 'string' && Array.isArray(v.trackIds);
}

/** The status line after an export. */
export function exportMessage(entries: number, path: string, skipped: number): string {
  const noun = entries === 1 ? 'take' : 'takes';
  return `Saved ${entries} ${noun} to ${path}${skipped > 0 ? ` (${skipped} skipped).` : '.'}`;
}

/** The new full order after moving a shown item, or null when nothing moves. */
export function reorderIds(trackIds: readonly string[], shown: readonly string[], from: number, to: number): string[] | null {
  if (shown.length === 0) return null;
  const target = Math.max(0, Math.min(shown.length - 1, to));
  const moved = shown[from];
  const at = shown[target];
  if (moved === undefined || at === undefined) return null;
  const a = trackIds.indexOf(moved);
  const b = trackIds.indexOf(at);
  if (a < 0 || b < 0 || a === b) return null;
  const next = [...trackIds];
  next.splice(a, 1);
  next.splice(b, 0, moved);
  return next;
}

/** The playlist's rows in playlist order; ids with no library row are left out. */
export function playlistItems(p: Playlist, tracks: readonly LibraryTrack[]): LibraryTrack[] {
  const byId = new Map(tracks.map((t) => [t.id, t]));
  return p.trackIds.flatMap((id) => {
    const t = byId.get(id);
    return t ? [t] : [];
  });
}

export class PlaylistsState {
  lists = $state<Playlist[]>([]);
  message = $state('');

  constructor(private readonly api: PlaylistsApi) {}

  /** One call; a refusal or failure sets the status line and answers null. */
  private async run(call: () => Promise<Reply<unknown>>): Promise<{ data: unknown } | null> {
    try {
      const r = await call();
      if (!r.ok) {
        this.message = `Playlist action failed: ${r.error}`;
        return null;
      }
      return { data: r.data };
    } catch (e) {
      this.message = `Playlist action failed: ${causeText(e)}`;
      return null;
    }
  }

  private keep(p: Playlist): Playlist {
    const i = this.lists.findIndex((x) => x.id === p.id);
    this.lists = i < 0 ? [...this.lists, p] : this.lists.map((x) => (x.id === p.id ? p : x));
    return p;
  }

  private async change(call: () => Promise<Reply<unknown>>): Promise<Playlist | null> {
    const r = await this.run(call);
    if (!r) return null;
    if (!isPlaylist(r.data)) {
      this.message = 'Playlist action failed: the reply was not a playlist';
      return null;
    }
    return this.keep(r.data);
  }

  async load(): Promise<void> {
    const r = await this.run(() => this.api.list());
    if (r && Array.isArray(r.data)) this.lists = r.data.filter(isPlaylist);
  }

  create(name: string): Promise<Playlist | null> {
    return this.change(() => this.api.create(name));
  }

  rename(id: string, name: string): Promise<Playlist | null> {
    return this.change(() => this.api.rename(id, name));
  }

  async remove(id: string): Promise<boolean> {
    if (!(await this.run(() => this.api.remove(id)))) return false;
    this.lists = this.lists.filter((p) => p.id !== id);
    return true;
  }

  async add(id: string, track: LibraryTrack): Promise<void> {
    const p = await this.change(() => this.api.add(id, track.id));
    if (p) this.message = `Added "${track.name}" to ${p.name}.`;
  }

  removeTrack(id: string, trackId: string): Promise<Playlist | null> {
    return this.change(() => this.api.removeTrack(id, trackId));
  }

  /** Shows the new order at once; a refused reorder puts the old one back. */
  async move(id: string, shown: readonly string[], from: number, to: number): Promise<boolean> {
    const p = this.lists.find((x) => x.id === id);
    if (!p) return false;
    const next = reorderIds(p.trackIds, shown, from, to);
    if (!next) return false;
    const before = p.trackIds;
    this.keep({ ...p, trackIds: next });
    const saved = await this.change(() => this.api.reorder(id, next));
    if (!saved) {
      const now = this.lists.find((x) => x.id === id);
      if (now) this.keep({ ...now, trackIds: before });
      return false;
    }
    const target = Math.max(0, Math.min(shown.length - 1, to));
    this.message = `${saved.name} moved to ${target + 1} of ${shown.length}.`;
    return true;
  }

  async exportM3u(id: string): Promise<void> {
    const r = await this.run(() => this.api.exportM3u(id));
    const d = r && isObject(r.data) ? r.data : null;
    if (!d) return;
    const n = (v: unknown) => (typeof v === 'number' ? v : 0);
    this.message = exportMessage(n(d.entries), typeof d.path === 'string' ? d.path : '', n(d.skipped));
  }
}

let shared: PlaylistsState | null = null;

/** The page's one playlists state, made the first time it is asked for with the API present. */
export function sharedPlaylists(): PlaylistsState | null {
  if (shared) return shared;
  const api = playlistsApi();
  if (!api) return null;
  shared = new PlaylistsState(api);
  return shared;
}
