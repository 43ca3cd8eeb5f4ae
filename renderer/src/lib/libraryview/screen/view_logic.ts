// What the Library view shows: scope, search, headings, empty texts, row badges and the remix
// prefill. Pure functions so the rules are tested without a page.
import { DETECTED_KEY_TITLE, DETECTED_TEMPO_TITLE } from '../../analysis_sources';
import type { LibraryFolder, LibraryTrack } from '../../core/types';
import type { FolderFilter, RemixPrefill } from '../../library/library.svelte';
import type { FolderSpec } from '../../core/channel_records';

export const VIRTUAL_FOLDER_NAMES = Object.freeze(['all tracks', 'no folder']);

/** A user folder named like one of the sidebar's own entries is marked so the two differ. */
export function folderDisplayName(name: string): string {
  return VIRTUAL_FOLDER_NAMES.includes(name.toLocaleLowerCase()) ? `${name} (user folder)` : name;
}

export function inFolderSet(spec: FolderSpec, track: Pick<LibraryTrack, 'folderId'>): boolean {
  if (spec.folderIds.length === 0 && !spec.unfiled) return true;
  if (track.folderId) return spec.folderIds.includes(track.folderId);
  return spec.unfiled;
}

/** Whether the folder filter shows a track filed in that folder (none: not filed). */
export function filterContains(filter: FolderFilter, folderId: string | null | undefined): boolean {
  if (filter.kind === 'all') return true;
  if (filter.kind === 'none') return !folderId;
  return folderId === filter.id;
}

export function tracksInView(rows: readonly LibraryTrack[], filter: FolderFilter, workspace: FolderSpec | null): LibraryTrack[] {
  if (workspace) return rows.filter((t) => inFolderSet(workspace, t));
  if (filter.kind === 'all') return [...rows];
  return rows.filter((t) => filterContains(filter, t.folderId));
}

/** The newest finish among the done queue entries; the list reloads when it grows. */
export function latestDoneAt(entries: readonly { status: string; finishedAt?: number | null }[]): number {
  let newest = 0;
  for (const e of entries) if (e.status === 'done') newest = Math.max(newest, e.finishedAt ?? 0);
  return newest;
}

/** Filter results show the library's own row when it has one, so edits show at once. */
export function sourceRows(tracks: readonly LibraryTrack[], results: readonly LibraryTrack[] | null): LibraryTrack[] {
  if (!results) return [...tracks];
  const byId = new Map(tracks.map((t) => [t.id, t]));
  return results.map((r) => byId.get(r.id) ?? r);
}

/**
 * The sorted rows with the rows of a held order kept where they stood: the held rows fill the
 * places the held rows take in the sorted list, in their held order, so an edit that changes a
 * row's sort key does not move it. Rows that are new to the list keep their sorted places; rows
 * that left it are gone. Without a held order the sorted rows show as they are.
 */
export function keepPlaces(sorted: readonly LibraryTrack[], held: readonly string[] | null): LibraryTrack[] {
  if (!held) return [...sorted];
  const rank = new Map(held.map((id, i) => [id, i]));
  const kept = sorted.filter((t) => rank.has(t.id)).sort((a, b) => rank.get(a.id)! - rank.get(b.id)!);
  let next = 0;
  return sorted.map((t) => (rank.has(t.id) ? kept[next++] : t));
}

/** A place in the track list: a take, or the place a take that left kept (`gone`). */
export interface ListPlace {
  track: LibraryTrack;
  gone: boolean;
}

/**
 * The rows with the places of held rows that left them (trashed, deleted or filed away while the
 * user is in the list) kept as gaps, each right after the held row that came before it, so the
 * next row does not slide up under the pointer. Without a held order there are no gaps.
 */
export function keepGaps(rows: readonly LibraryTrack[], held: readonly LibraryTrack[] | null): ListPlace[] {
  const places: ListPlace[] = rows.map((track) => ({ track, gone: false }));
  if (!held) return places;
  const shown = new Set(rows.map((t) => t.id));
  let after: string | null = null;
  for (const h of held) {
    if (shown.has(h.id)) {
      after = h.id;
      continue;
    }
    const at = after === null ? 0 : places.findIndex((p) => p.track.id === after) + 1;
    places.splice(at, 0, { track: h, gone: true });
    after = h.id;
  }
  return places;
}

export function matchesTrackQuery(track: LibraryTrack, query: string): boolean {
  const needle = query.trim().toLocaleLowerCase();
  if (needle === '') return true;
  const hay = [track.name, track.prompt, ...(track.tags ?? [])];
  const d = track.detected;
  if (typeof d?.bpm === 'number' && Number.isFinite(d.bpm)) hay.push(`${Math.round(d.bpm)} bpm`);
  if (d?.keyPitchClass && d?.keyMode) hay.push(`${d.keyPitchClass} ${d.keyMode}`);
  return hay.some((h) => typeof h === 'string' && h.toLocaleLowerCase().includes(needle));
}

export function viewLabel(filter: FolderFilter, folders: readonly LibraryFolder[], workspace: { name: string } | null): string {
  if (workspace) return workspace.name;
  if (filter.kind === 'all') return 'All tracks';
  if (filter.kind === 'none') return 'No folder';
  const f = folders.find((x) => x.id === filter.id);
  return f ? folderDisplayName(f.name) : 'Folder';
}

export interface EmptyState {
  text: string;
  action: 'clear-search' | 'show-all';
}

export function emptyState(heading: string, search: string, filtering: boolean): EmptyState {
  const q = search.trim();
  if (q !== '') return { text: `No tracks in ${heading.toLocaleLowerCase()} match \u201c${q}\u201d.`, action: 'clear-search' };
  if (filtering) return { text: 'No takes match these filters.', action: 'show-all' };
  return { text: 'No tracks are filed here yet. Choose this folder on any track row.', action: 'show-all' };
}

/** The prefill used when the take's own generation request cannot be read. */
export function remixFallback(t: LibraryTrack): RemixPrefill {
  const d = t.requestedDurationSec ?? t.durationSec ?? 30;
  const out: RemixPrefill = {
    prompt: t.prompt,
    durationSec: Math.round(typeof d === 'number' && Number.isFinite(d) ? d : 30),
    preset: t.preset || 'fast',
  };
  if (typeof t.seed === 'number') out.seed = t.seed;
  if (t.lyrics) out.lyrics = t.lyrics;
  if (t.config) out.config = t.config as RemixPrefill['config'];
  return out;
}

export function fmtDuration(sec: number | null | undefined): string {
  if (typeof sec !== 'number' || !Number.isFinite(sec)) return '\u2013:\u2013\u2013';
  const s = Math.max(0, Math.round(sec));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export interface RowBadge {
  text: string;
  title?: string;
}

export function tempoText(bpm: number): string {
  const one = Math.round(bpm * 10) / 10;
  return Number.isInteger(one) ? String(one) : one.toFixed(1);
}

/** The texts of a take's detected tempo and key, each where the take has it. */
export function detectedTexts(t: Pick<LibraryTrack, 'detected'>): { tempo?: string; key?: string } {
  const d = t.detected;
  return {
    tempo: typeof d?.bpm === 'number' && Number.isFinite(d.bpm) ? `${tempoText(d.bpm)} BPM` : undefined,
    key: d?.keyPitchClass && d?.keyMode ? `${d.keyPitchClass} ${d.keyMode}` : undefined,
  };
}

export function detectedBadges(t: LibraryTrack): RowBadge[] {
  const out: RowBadge[] = [];
  const { tempo, key } = detectedTexts(t);
  if (tempo) out.push({ text: tempo, title: DETECTED_TEMPO_TITLE });
  if (key) out.push({ text: key, title: DETECTED_KEY_TITLE });
  return out;
}

export function targetBadges(t: LibraryTrack): RowBadge[] {
  const out: RowBadge[] = [];
  const bpm = t.config?.bpm;
  if (typeof bpm === 'number' && Number.isFinite(bpm) && bpm > 0)
    out.push({ text: `${bpm} BPM target`, title: 'Generation target, not detected tempo' });
  const key = t.config?.keyscale;
  if (typeof key === 'string' && key.trim() !== '')
    out.push({ text: `${key.trim()} target`, title: 'Generation target, not detected key' });
  return out;
}

/** The rows a scrolled list needs in the page: the visible ones plus a margin on each side. */
export function windowRange(
  count: number,
  scrollTop: number,
  viewport: number,
  rowHeight: number,
  overscan = 6,
): { start: number; end: number } {
  if (count <= 0 || rowHeight <= 0) return { start: 0, end: 0 };
  const first = Math.floor(Math.max(0, scrollTop) / rowHeight);
  const shown = Math.ceil(Math.max(viewport, rowHeight) / rowHeight);
  const start = Math.max(0, Math.min(count - 1, first) - overscan);
  const end = Math.min(count, first + shown + overscan);
  return { start, end: Math.max(start, end) };
}

/**
 * The scroll offset that keeps one row where it was on screen after the list's rows changed: the
 * row at `anchorY` pixels below the list's top edge (the pointer's height, or 0 for the first row
 * in sight), or the next row after it that is still listed. Rows arriving or leaving above it then
 * move the rows above out of sight instead of moving it. Null when nothing needs to move.
 */
export function anchoredScrollTop(
  before: readonly string[],
  after: readonly string[],
  scrollTop: number,
  anchorY: number | null,
  rowHeight: number,
): number | null {
  if (before.length === 0 || after.length === 0 || rowHeight <= 0) return null;
  const top = Math.max(0, scrollTop);
  const at = Math.min(before.length - 1, Math.floor((top + Math.max(0, anchorY ?? 0)) / rowHeight));
  const index = new Map(after.map((id, i) => [id, i]));
  for (let i = at; i < before.length; i++) {
    const now = index.get(before[i]);
    if (now === undefined) continue;
    const moved = (now - i) * rowHeight;
    return moved === 0 ? null : Math.max(0, top + moved);
  }
  return null;
}

type Entry = import('../../core/types').QueueEntry;
type Comparison = NonNullable<Entry['comparison']>;

function sameSettings(a: unknown, b: unknown): boolean {
  const x = (a && typeof a === 'object' ? a : {}) as Record<string, unknown>;
  const y = (b && typeof b === 'object' ? b : {}) as Record<string, unknown>;
  const kx = Object.keys(x);
  if (kx.length !== Object.keys(y).length) return false;
  return kx.every((k) => k in y && JSON.stringify(x[k]) === JSON.stringify(y[k]));
}

/** The blind comparison a row belongs to: its own job's, else a running one with its recipe. */
export function comparisonForTrack(t: LibraryTrack, entries: readonly Entry[]): Comparison | null {
  const own = entries.find(
    (e) =>
      (t.generationJobId !== undefined && e.jobId === t.generationJobId) ||
      (e.job?.result as { trackId?: unknown } | undefined)?.trackId === t.id,
  );
  if (own) return own.comparison ?? null;
  const running = entries.find((e) => {
    if (e.status !== 'running' || typeof e.startedAt !== 'number') return false;
    if (!e.comparison || e.comparison.revealed) return false;
    if (t.createdAt < e.startedAt) return false;
    const r = (e.request ?? {}) as Record<string, unknown>;
    return (
      r.prompt === t.prompt &&
      r.preset === t.preset &&
      r.seed === t.seed &&
      r.durationSec === t.requestedDurationSec &&
      ((r.lyrics as string | undefined) ?? '') === (t.lyrics ?? '') &&
      sameSettings(r.config, t.config)
    );
  });
  return running?.comparison ?? null;
}
