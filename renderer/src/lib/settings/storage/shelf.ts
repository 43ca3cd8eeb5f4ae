// The model shelf's rows and the sizes and days they show.
import type { Channel } from '../../core/channels';

export interface ShelfEntry {
  pluginId: string;
  name?: string;
  kind?: string;
  bytesOnDisk?: number;
  modelLicenses?: { spdx?: string }[];
  license?: string;
  commercial?: string;
  minVramMb?: number | null;
  lastUsed?: number | null;
}

export interface ShelfRow {
  pluginId: string;
  name: string;
  kind: string;
  size: string;
  license: string;
  commercial: string;
  memory: string | null;
  lastUsed: string;
}

export const KIND_LABEL: Readonly<Record<string, string>> = Object.freeze({
  engine: 'Music engine',
  'image-gen': 'Image model',
  processor: 'Analysis',
  training: 'Training',
});

export const COMMERCIAL_LABEL: Readonly<Record<string, string>> = Object.freeze({
  yes: 'Yes',
  creatorOnly: 'Creator only',
  no: 'No',
  unknown: 'Unknown',
});

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

export function humanBytes(bytes: number): string {
  let v = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  let unit = 0;
  while (v >= 1024 && unit < UNITS.length - 1) {
    v /= 1024;
    unit += 1;
  }
  if (unit === 0) return `${Math.round(v)} B`;
  const shown = v < 10 ? (Math.round(v * 10) / 10).toFixed(1) : String(Math.round(v));
  return `${shown} ${UNITS[unit]}`;
}

function localMidnight(ms: number): number {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

export function lastUsedLabel(lastUsed: number | null | undefined, nowMs: number): string {
  if (lastUsed == null || !Number.isFinite(lastUsed)) return 'Never used';
  // Calendar days between the two local dates; a day is not always 24 hours long.
  const days = Math.max(0, Math.round((localMidnight(nowMs) - localMidnight(lastUsed)) / 86_400_000));
  if (days === 0) return 'Last used today';
  if (days === 1) return 'Last used yesterday';
  return `Last used ${days} days ago`;
}

export function shelfRow(entry: ShelfEntry, nowMs: number): ShelfRow {
  const spdx = [...new Set((entry.modelLicenses ?? []).map((l) => l?.spdx ?? '').filter((s) => s !== ''))];
  const vram = typeof entry.minVramMb === 'number' && entry.minVramMb > 0 ? entry.minVramMb : null;
  const kind = entry.kind ?? '';
  return {
    pluginId: entry.pluginId,
    name: entry.name ? entry.name : entry.pluginId,
    kind: KIND_LABEL[kind] ?? kind,
    size: humanBytes(entry.bytesOnDisk ?? 0),
    license: `Licence: ${spdx.length > 0 ? spdx.join(', ') : (entry.license ?? '')}`,
    commercial: `Commercial use: ${COMMERCIAL_LABEL[entry.commercial ?? 'unknown'] ?? 'Unknown'}`,
    memory: vram === null ? null : `Needs ${(Math.round((vram / 1024) * 10) / 10).toString()} GB VRAM`,
    lastUsed: lastUsedLabel(entry.lastUsed, nowMs),
  };
}

// The channel that answers the model shelf.
declare module '../../core/channels' {
  interface Channels {
    'models:shelf': Channel<[], ShelfEntry[]>;
  }
}
