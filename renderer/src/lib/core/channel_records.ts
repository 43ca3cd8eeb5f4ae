// Records the channels take and answer, declared for the channel table below every feature: the
// library's curation, lineage, playlists and workspaces, the tool plug-in reports, the prompt
// history, the data location, the update settings, a diagnostics send and the active engine's
// descriptor. Those the Core keeps a field table for (the tag counts, the take filter, playlists,
// workspaces, the trash, the prompts, the data location, the update settings, the send) are held against it by the record check,
// under the page's names where they differ. A reply that is a mirrored record read in part is a
// Pick of that record, never a copy of its members.
import type { AdvancedControl, DurationRange, ExternalAnalysisRecord, LibraryTrack } from './types';

/** One operation of the active engine's descriptor ("engine:activeDescriptor"). */
export interface EngineOperation {
  id?: string;
  inputs?: { role?: string; maxRanges?: number }[];
  commonControls?: string[];
  advancedControls?: AdvancedControl[];
  duration?: DurationRange;
  lyrics?: boolean;
}

/** The active engine's descriptor, as far as the page reads it. */
export interface EngineDescriptor {
  operations?: EngineOperation[];
}

export type FilterScope = 'live' | 'trashed' | 'all';

/** A take filter as the page sends it; the Core writes it back (a workspace's) with null parts. */
export interface TakeFilter {
  scope: FilterScope;
  like?: string | null;
  tag?: string | null;
  operation?: string | null;
  engine?: string | null;
  hasStems?: boolean | null;
  bpmMin?: number | null;
  bpmMax?: number | null;
  keyPitchClass?: string | null;
  keyMode?: string | null;
}

/** The reference of a sent diagnostics report ("diag:send"). */
export interface SendResult {
  ref: string;
}

export interface TagCount {
  tag: string;
  count: number;
}

export interface LineageRecord {
  operation?: string;
  region?: { startSec: number; endSec: number };
  strength?: number;
  parentRemoved?: boolean;
  request?: Record<string, unknown>;
}

export type LineageRow = LibraryTrack & { lineage?: LineageRecord };

export interface LineageView {
  chain: LineageRow[];
  derivatives: LineageRow[];
  sourceSha256?: string;
}

export interface ToolPlugin {
  id: string;
  name: string;
  capabilities?: { appliesTo?: string[] }[];
}

/**
 * The summary values a tool plug-in's report may carry, as far as the page shows them. The Core
 * keeps the plug-in's summary as it came (a `TrackAttachment`'s `summary`), so each is checked
 * before use.
 */
export interface PluginSummary {
  integratedLufs?: unknown;
  truePeakDbtp?: unknown;
  tempoBpm?: unknown;
  key?: unknown;
  findings?: unknown;
}

/**
 * One registered sibling application ("vexlo:siblings"): its manifest's names, whether it runs
 * and is paired, the verbs this application can send it, and its manifest's offered and accepted
 * verbs as they are written there. The Core builds it by hand, so the real Core's reply holds it
 * in the browser tests.
 */
export interface VexloSibling {
  id: string;
  name: string;
  version: string;
  publisher: string;
  running: boolean;
  paired: boolean;
  sendVerbs: string[];
  offers: unknown[];
  accepts: unknown[];
}

/** A hand-off sent to a sibling ("vexlo:open-track", "vexlo:retry"). */
export interface VexloDelivery {
  handoffId: string;
  state: string;
  /** True when the sibling had already taken this hand-off. */
  replayed: boolean;
}

/**
 * A hand-off a sibling could not take yet ("vexlo:pending"): why ("did_not_start",
 * "resource_locked") and how long it is kept for a retry. The Core builds it by hand.
 */
export interface VexloPending {
  handoffId: string;
  siblingId: string;
  verb: string;
  reason: string;
  expiresInMs: number;
}

/** The feedback form was opened ("feedback:open"), and whether it names the diagnostics. */
export interface FeedbackOpened {
  diagAttached: boolean;
}

/** Whether a derived take's job was stopped ("generation:derive-cancel"). */
export interface DeriveCancelled {
  cancelled: boolean;
}

/**
 * One external analysis opened ("track:external-analysis"): its record and the document the
 * sibling sent (null when it is not JSON). The Core builds it by hand around the record, so the
 * real Core's reply holds it in the browser tests.
 */
export interface ExternalAnalysisView {
  record: ExternalAnalysisRecord;
  data: unknown;
}

/**
 * One external analysis of a track ("track:external-analyses"), as far as the drawer's list reads
 * it: the Core's record, its summary read as possibly missing.
 */
export type ExternalRecord = Pick<ExternalAnalysisRecord, 'recordId' | 'tool' | 'receivedAt'> &
  Partial<Pick<ExternalAnalysisRecord, 'summary'>>;

export interface Playlist {
  id: string;
  name: string;
  trackIds: string[];
  createdAt?: number;
  updatedAt?: number;
}

/** The folder set a workspace (or any spec) stands for. */
export interface FolderSpec {
  folderIds: readonly string[];
  unfiled: boolean;
}

export type SpecFilter = Omit<TakeFilter, 'scope'>;

export interface WorkspaceSpec extends FolderSpec {
  filter: SpecFilter;
}

export interface Workspace extends WorkspaceSpec {
  id: string;
  name: string;
  createdAt?: number;
  updatedAt?: number;
}

/** The first step of emptying the trash: how many takes go, and the token that confirms it. */
export interface EmptyTrashOffer {
  count: number;
  token: string;
}
export interface EmptyTrashResult {
  removed: number;
  failed: number;
}
export interface PlaylistExport {
  path: string;
  entries: number;
  skipped: number;
}

/** Where the heavy data lives, and where it moves at the next start. */
export interface DataLocation {
  dataPath: string;
  pendingDataPath?: string | null;
}
export interface UpdateSettings {
  automatic: boolean;
  available: boolean;
  reason?: string;
}

/** One prompt of the prompt history ("library:prompts"). */
export interface PromptItem {
  id: string;
  text: string;
  starred: boolean;
  useCount: number;
}

/**
 * One stored detection result ("processors:results"): the record's keys, then the capability and
 * its value. The Core writes it by a codec of its own (the value is one of two kinds), so there is
 * no field table to hold it against.
 */
export type ProcessorResultRecord = {
  trackId: string;
  pluginId: string;
  pluginVersion: string;
  resultSchema: number;
  sourceSha256: string;
  configHash: string;
  computedAt: number;
  computeMs: number;
} & (
  | { capability: 'bpm-detect'; value: { bpm: number; confidence?: number | null } }
  | { capability: 'key-detect'; value: { pitchClass: string; mode: string; confidence?: number | null } }
);
