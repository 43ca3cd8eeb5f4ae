// The plug-in pack records the page receives: the catalog, install progress, the install queue,
// sidecar health.
import { isObject } from './reply';

/** A file a pack version downloads, with its digest. */
export interface CatalogAsset {
  path: string;
  sha256: string;
}
/** A per-platform override of a pack's executable. */
export interface ExecutableOverride {
  bin?: string;
}
export interface PluginManifest {
  id: string;
  name?: string;
  version: string;
  kind?: string;
  capabilities?: unknown;
  platforms?: string[];
  executable?: { bin?: string; platforms?: ExecutableOverride[] };
  assets?: CatalogAsset[];
}
export interface CatalogEntry {
  manifest: PluginManifest;
}
/** The signed plug-in catalog of "catalog:list". */
export interface Catalog {
  plugins: CatalogEntry[];
}
export interface InstallProgress {
  id: string;
  version: string;
  asset: string;
  assetIndex: number;
  assetCount: number;
  received: number;
  total: number;
  overallReceived: number;
  overallTotal: number;
  percent: number;
}

export interface InstallQueueEntry {
  id: string;
  version: string;
  phase: 'queued' | 'installing';
  /** 0 for the running install; waiting ones count on from there. */
  position: number;
}

export interface InstallHistoryEntry {
  id: string;
  version: string;
  outcome: 'completed' | 'cancelled' | 'failed';
  finishedAt: number;
  message?: string;
}

export interface InstallQueueSnapshot {
  entries: InstallQueueEntry[];
  history: InstallHistoryEntry[];
}

export interface SidecarHealth {
  running: boolean;
  port: number | null;
  version?: string | null;
  breakerOpen: boolean;
  /** Only for a pack the boot did not start: its kind and why it was skipped. */
  kind?: string;
  skipped?: string;
}

export const EMPTY_SNAPSHOT: InstallQueueSnapshot = Object.freeze({ entries: [], history: [] }) as InstallQueueSnapshot;

/** A pushed progress record, or null when the payload is not one. */
export function asProgress(v: unknown): InstallProgress | null {
  return isObject(v) && typeof v.id === 'string' ? (v as unknown as InstallProgress) : null;
}

/** A queue snapshot with both lists present, or null when the payload is not one. */
export function asSnapshot(v: unknown): InstallQueueSnapshot | null {
  if (!isObject(v)) return null;
  return {
    entries: Array.isArray(v.entries) ? (v.entries as InstallQueueEntry[]) : [],
    history: Array.isArray(v.history) ? (v.history as InstallHistoryEntry[]) : [],
  };
}
