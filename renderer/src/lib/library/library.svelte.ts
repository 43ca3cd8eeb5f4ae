// The library of takes as every page shows it: tracks, folders, the folder filter and the
// one-shot remix hand-over to Create. Changes and loads run one after another on one chain, so a
// rename cannot overtake a removal.
import { quarn } from '../core/bridge';
import { isObject, type Reply } from '../core/reply';
import type { LibraryFolder, LibraryTrack } from '../core/types';
import { userMessage } from '../core/user_message';
import { curationApi } from '../features/library_modules';
import type { GenerateRequest } from '../queue/labels';
import { player } from '../playback/player.svelte';
import { createRefreshExecutor, createSerialExecutor } from './serial';

export const LIBRARY_COPY = Object.freeze({
  load: "Your library couldn't be loaded. Try again.",
  update: "This track couldn't be updated. Try again.",
  remove: "This track couldn't be removed. Try again.",
  reveal: "This track's file couldn't be shown. Try again.",
  folderCreate: "The folder couldn't be created. Try again.",
  folderRemove: "The folder couldn't be removed. Try again.",
});
/** Kept for the screens that named the load text before the other texts existed. */
export const LIBRARY_LOAD_TEXT = LIBRARY_COPY.load;
export const TRACK_BEING_DELETED = 'Track is being deleted.';

export type FolderFilter = { kind: 'all' } | { kind: 'none' } | { kind: 'folder'; id: string };
/** A take handed to Create: the shape of a generation request. */
export type RemixPrefill = Partial<GenerateRequest> & { prompt: string };

const bySortOrder = (a: LibraryFolder, b: LibraryFolder) => a.sortOrder - b.sortOrder;

/** How often a new take's analysis is asked after. */
export const ANALYSIS_POLL_MS = 1000;
/** The asks a new take's analysis jobs have to appear in (the Core adds them a moment later). */
export const ANALYSIS_FIRST_ASKS = 20;

export interface AnalysisTimers {
  set(fn: () => void, ms: number): unknown;
}
const realTimers: AnalysisTimers = { set: (fn, ms) => setTimeout(fn, ms) };

type JobView = { status?: unknown };
const jobsOf = (data: Record<string, unknown>): JobView[] =>
  Array.isArray(data.processorJobs) ? (data.processorJobs as JobView[]) : [];
const activeJob = (jobs: JobView[]) => jobs.some((j) => j.status === 'queued' || j.status === 'running');

export class LibraryStore {
  tracks = $state<LibraryTrack[]>([]);
  folders = $state<LibraryFolder[]>([]);
  folderFilter = $state<FolderFilter>({ kind: 'all' });
  loaded = $state(false);
  error = $state<string | null>(null);
  removing = $state<string[]>([]);
  /** Counts the loads that replaced the track list; a screen holding its row order lets go then. */
  loads = $state(0);
  private remix: RemixPrefill | null = null;
  private readonly serial = createSerialExecutor();
  readonly refresh = createRefreshExecutor(() => this.loadOnce(), this.serial);
  private readonly following = new Set<string>();
  analysisTimers: AnalysisTimers = realTimers;

  /**
   * A new take's detected tempo and key come from the analysis jobs the Core starts when the take
   * joins the library, and no event says when they end: the take's detail ("library:detail"
   * without the waveform analysis) is asked after every second until its jobs are over, and the
   * list is then loaded again, since its rows carry the detected facts. A take that gets no jobs
   * (not WAV, no default provider) is let go after the first asks.
   */
  followAnalysis(id: string, detail: Record<string, unknown> | null = null): void {
    if (this.following.has(id)) return;
    this.following.add(id);
    let asks = 0;
    let misses = 0; // answers in a row without the take's detail
    let seenJobs = false;
    let first = detail; // an answer the caller already has stands for the first ask
    const ask = async () => {
      let over = false;
      try {
        const r = first ? { ok: true, data: first } : ((await quarn().library.detail(id, false)) as Reply<unknown>);
        first = null;
        if (!r.ok || !isObject(r.data)) throw r;
        const jobs = jobsOf(r.data);
        seenJobs ||= jobs.length > 0;
        over = seenJobs && !activeJob(jobs);
        misses = 0;
      } catch {
        misses += 1;
      }
      asks += 1;
      const waiting = seenJobs ? misses < ANALYSIS_FIRST_ASKS : asks < ANALYSIS_FIRST_ASKS;
      if (over) {
        this.following.delete(id);
        await this.refresh();
      } else if (waiting && !this.isRemoving(id)) {
        this.analysisTimers.set(() => void ask(), ANALYSIS_POLL_MS);
      } else {
        this.following.delete(id);
      }
    };
    void ask();
  }

  private async loadOnce(): Promise<void> {
    try {
      const curation = curationApi();
      const api = quarn();
      const [rows, folders] = await Promise.all([
        (curation ? curation.filter() : api.library.list()) as Promise<Reply<LibraryTrack[]>>,
        api.library.folders() as Promise<Reply<LibraryFolder[]>>,
      ]);
      if (rows.ok && Array.isArray(rows.data)) {
        this.tracks = rows.data;
        player.updateTracks(rows.data);
        this.loads += 1;
      }
      if (folders.ok && Array.isArray(folders.data)) this.folders = [...folders.data].sort(bySortOrder);
      const failed = !rows.ok ? rows : !folders.ok ? folders : null;
      this.error = failed ? userMessage(failed, LIBRARY_COPY.load) : null;
      const f = this.folderFilter;
      if (f.kind === 'folder' && !this.folders.some((x) => x.id === f.id)) this.folderFilter = { kind: 'all' };
    } catch (e) {
      this.error = userMessage(e, LIBRARY_COPY.load);
    } finally {
      this.loaded = true;
    }
  }

  /**
   * Finished takes join the list one row at a time ("library:detail" without the analysis), newest
   * first, instead of a reload of the whole library per take. A row that cannot be read alone
   * (the take is not in the library yet, or the call failed) falls back to one reload. A take the
   * user moved to the trash stays out of the list: answers the ids of those, so a caller waiting
   * for them stops asking.
   */
  async addFinished(ids: readonly string[]): Promise<string[]> {
    const trashed: string[] = [];
    const reload = await this.serial(async () => {
      const missing = [...new Set(ids)].filter((id) => !this.tracks.some((t) => t.id === id));
      const rows: LibraryTrack[] = [];
      const details: [string, Record<string, unknown>][] = [];
      for (const id of missing) {
        try {
          const r = (await quarn().library.detail(id, false)) as Reply<unknown>;
          const row = r.ok && isObject(r.data) && isObject(r.data.track) ? r.data.track : null;
          if (!row || typeof row.id !== 'string') return true;
          if (typeof row.trashedAt === 'number') trashed.push(id);
          else {
            rows.push(row as unknown as LibraryTrack);
            details.push([id, r.ok && isObject(r.data) ? r.data : {}]);
          }
        } catch {
          return true;
        }
      }
      if (rows.length > 0) {
        rows.sort((a, b) => b.createdAt - a.createdAt);
        this.tracks = [...rows, ...this.tracks.filter((t) => !rows.some((r) => r.id === t.id))];
        player.updateTracks(this.tracks);
      }
      // Their rows do not carry the detected tempo and key yet.
      for (const [id, detail] of details) this.followAnalysis(id, detail);
      return false;
    });
    if (reload) await this.refresh();
    return trashed;
  }

  selectFolder(filter: FolderFilter): void {
    this.folderFilter = filter;
  }

  isRemoving(id: string): boolean {
    return this.removing.includes(id);
  }

  /** Takes a changed track from a reply; answers whether it was one. */
  apply(r: Reply<unknown>): boolean {
    if (!r.ok || !isObject(r.data) || typeof r.data.id !== 'string') {
      this.error = userMessage(r, LIBRARY_COPY.update);
      return false;
    }
    const track = r.data as unknown as LibraryTrack;
    this.tracks = this.tracks.map((t) => (t.id === track.id ? track : t));
    player.updateTrack(track);
    this.error = null;
    return true;
  }

  private applyFolder(r: Reply<unknown>, fallback: string): LibraryFolder | null {
    if (!r.ok || !isObject(r.data) || typeof r.data.id !== 'string') {
      this.error = userMessage(r, fallback);
      return null;
    }
    const folder = r.data as unknown as LibraryFolder;
    this.folders = [...this.folders.filter((f) => f.id !== folder.id), folder].sort(bySortOrder);
    return folder;
  }

  /** A change of one track on the chain; nothing happens for a track being removed. */
  private onTrack<T>(id: string, skipped: T, task: () => Promise<T>): Promise<T> {
    if (this.isRemoving(id)) return Promise.resolve(skipped);
    return this.serial(async () => (this.isRemoving(id) ? skipped : task()));
  }

  rename(id: string, name: string): Promise<string | null> {
    return this.onTrack<string | null>(id, TRACK_BEING_DELETED, async () => {
      try {
        const r = await quarn().library.rename(id, name);
        if (!r.ok) return r.error;
        this.apply(r);
        return null;
      } catch (e) {
        return userMessage(e, LIBRARY_COPY.update);
      }
    });
  }

  /** Rating a take with the rating it has clears it. */
  rate(id: string, rating: -1 | 1): Promise<boolean> {
    return this.onTrack(id, false, async () => {
      const current = this.tracks.find((t) => t.id === id)?.rating ?? 0;
      try {
        return this.apply(await quarn().library.rate(id, current === rating ? 0 : rating));
      } catch (e) {
        this.error = userMessage(e, LIBRARY_COPY.update);
        return false;
      }
    });
  }

  createFolder(name: string): Promise<LibraryFolder | null> {
    return this.serial(async () => {
      try {
        return this.applyFolder(await quarn().library.folderCreate(name), LIBRARY_COPY.folderCreate);
      } catch (e) {
        this.error = userMessage(e, LIBRARY_COPY.folderCreate);
        return null;
      }
    });
  }

  renameFolder(id: string, name: string): Promise<string | null> {
    return this.serial(async () => {
      try {
        const r = await quarn().library.folderRename(id, name);
        if (!r.ok) return r.error;
        this.applyFolder(r, LIBRARY_COPY.update);
        return null;
      } catch (e) {
        return userMessage(e, LIBRARY_COPY.update);
      }
    });
  }

  removeFolder(id: string): Promise<boolean> {
    return this.serial(async () => {
      try {
        const r = await quarn().library.folderRemove(id);
        const data = r.ok && isObject(r.data) ? r.data : null;
        if (!data || !Array.isArray(data.folders) || !Array.isArray(data.tracks)) {
          this.error = userMessage(r, LIBRARY_COPY.folderRemove);
          return false;
        }
        this.folders = [...(data.folders as LibraryFolder[])].sort(bySortOrder);
        this.tracks = data.tracks as LibraryTrack[];
        player.updateTracks(this.tracks);
        const f = this.folderFilter;
        if (f.kind === 'folder' && f.id === id) this.folderFilter = { kind: 'none' };
        this.error = null;
        return true;
      } catch (e) {
        this.error = userMessage(e, LIBRARY_COPY.folderRemove);
        return false;
      }
    });
  }

  moveToFolder(id: string, folderId: string | null): Promise<boolean> {
    return this.onTrack(id, false, async () => {
      try {
        return this.apply(await quarn().library.moveToFolder(id, folderId));
      } catch (e) {
        this.error = userMessage(e, LIBRARY_COPY.update);
        return false;
      }
    });
  }

  /**
   * Stops playback of the take at once, then removes it on the chain. When the removal fails the
   * take becomes current again (not playing) if it was and nothing else was chosen meanwhile.
   */
  remove(id: string): Promise<boolean> {
    if (this.isRemoving(id)) return Promise.resolve(false);
    this.removing = [...this.removing, id];
    const track = this.tracks.find((t) => t.id === id) ?? null;
    const wasCurrent = player.activeId === id;
    const unloading = player.unloadIfActive(id);
    return this.serial(async () => {
      try {
        await unloading;
        const r = await quarn().library.remove(id);
        if (!r.ok) throw r;
        this.tracks = this.tracks.filter((t) => t.id !== id);
        player.updateTracks(this.tracks);
        return true;
      } catch (e) {
        this.error = userMessage(e, LIBRARY_COPY.remove);
        if (wasCurrent && track && player.track === null) player.select(track, false);
        return false;
      } finally {
        this.removing = this.removing.filter((x) => x !== id);
      }
    });
  }

  reveal(id: string): Promise<void> {
    return this.serial(async () => {
      try {
        const r = await quarn().library.reveal(id);
        this.error = r.ok ? null : userMessage(r, LIBRARY_COPY.reveal);
      } catch (e) {
        this.error = userMessage(e, LIBRARY_COPY.reveal);
      }
    });
  }

  /** Starts dragging the take's file out of the window; nothing waits for it. */
  dragOut(id: string): void {
    try {
      void quarn()
        .library.dragOut(id)
        .catch(() => undefined);
    } catch {
      /* no bridge: nothing to drag */
    }
  }

  setRemix(prefill: RemixPrefill): void {
    this.remix = prefill;
  }

  /** The pending remix, handed out once. */
  takeRemix(): RemixPrefill | null {
    const r = this.remix;
    this.remix = null;
    return r;
  }
}

export const library = new LibraryStore();
