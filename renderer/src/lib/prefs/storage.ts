// The renderer's local settings, all under keys beginning "quarn.". A read that throws counts as
// absent and a write that throws is dropped.

export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem?(key: string): void;
}

export const KEYS = Object.freeze({
  display: 'quarn.display.v1',
  skin: 'quarn.skin',
  skinOverrides: 'quarn.skin.overrides',
  skinInstalled: 'quarn.skin.installed',
  takesCount: 'quarn.takes.count',
  takesGroups: 'quarn.takes.groups',
  /** Interrupted takes already queued again (a JSON array of queue entry ids). */
  queueRetried: 'quarn.queue.retried',
  costMeterShow: 'quarn.costMeter.show',
  exportArtist: 'quarn.export.artist',
  devGenerationStage: 'quarn.dev.generationStage',
  /** The mirrored keys whose last write the Core has not answered yet (a JSON array). */
  prefsPending: 'quarn.prefs.pending',
  /** Set once the preview switches were turned on for a launcher that asked (see below). */
  previewsStarted: 'quarn.previews.started',
});

export const GATE_PREFIX = 'quarn.gate.';
export const FEATURE_GATES = Object.freeze([
  'tagChips',
  'lyricsEditor',
  'takePairs',
  'coverDialog',
  'extendDialog',
  'lineage',
  'replaceSection',
  'importAudio',
  'playlists',
  'exportMenu',
  'master',
  'songPage',
  'listenGates',
] as const);
export type FeatureGate = (typeof FEATURE_GATES)[number];

export function localStore(): KeyValueStorage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function readKey(key: string, storage: KeyValueStorage | null = localStore()): string | null {
  if (!storage) return null;
  try {
    return storage.getItem(key);
  } catch {
    return null;
  }
}

export function writeKey(key: string, value: string, storage: KeyValueStorage | null = localStore()): void {
  if (!storage) return;
  try {
    storage.setItem(key, value);
  } catch {
    /* storage full or refused: the write is dropped */
  }
}

export function removeKey(key: string, storage: KeyValueStorage | null = localStore()): void {
  if (!storage?.removeItem) return;
  try {
    storage.removeItem(key);
  } catch {
    /* refused: the key keeps its stored value */
  }
}

/** A feature switch is on only for the exact value "1". */
export function gateOn(name: FeatureGate, storage: KeyValueStorage | null = localStore()): boolean {
  return readKey(GATE_PREFIX + name, storage) === '1';
}

/** Turns a switch on by writing "1"; off removes the key, so "1" stays the only on value. */
export function setGate(name: FeatureGate, on: boolean, storage: KeyValueStorage | null = localStore()): void {
  if (on) return writeKey(GATE_PREFIX + name, '1', storage);
  if (!storage) return;
  try {
    if (storage.removeItem) storage.removeItem(GATE_PREFIX + name);
    else storage.setItem(GATE_PREFIX + name, '0');
  } catch {
    /* refused: the switch keeps its stored value */
  }
}

/**
 * A launcher that wants a newcomer to see the whole program (the demo) sets this global to true
 * before the page starts: the first start of its profile turns every preview switch on. Later
 * starts leave the switches as the user set them.
 */
export const PREVIEWS_ON_GLOBAL = '__QUARN_PREVIEWS_ON__';

/** Answers whether the switches were turned on now. */
export function startWithPreviewsOn(asked: unknown, storage: KeyValueStorage | null = localStore()): boolean {
  if (asked !== true || !storage || readKey(KEYS.previewsStarted, storage) !== null) return false;
  for (const name of FEATURE_GATES) setGate(name, true, storage);
  writeKey(KEYS.previewsStarted, '1', storage);
  return true;
}

export type TakesCount = 1 | 2 | 4;

export function readTakesCount(storage: KeyValueStorage | null = localStore()): TakesCount {
  if (!gateOn('takePairs', storage)) return 1;
  const v = readKey(KEYS.takesCount, storage);
  if (v === '1') return 1;
  if (v === '4') return 4;
  return 2;
}

export function writeTakesCount(count: TakesCount, storage: KeyValueStorage | null = localStore()): void {
  writeKey(KEYS.takesCount, String(count), storage);
}

export interface TakeGroup {
  ids: string[];
  kept?: string;
}
export const MAX_TAKE_GROUPS = 8;

function readGroup(v: unknown): TakeGroup | null {
  if (typeof v !== 'object' || v === null || Array.isArray(v)) return null;
  const rec = v as { ids?: unknown; kept?: unknown };
  if (!Array.isArray(rec.ids) || !rec.ids.every((id) => typeof id === 'string')) return null;
  if (rec.kept !== undefined && typeof rec.kept !== 'string') return null;
  const group: TakeGroup = { ids: [...(rec.ids as string[])] };
  if (typeof rec.kept === 'string') group.kept = rec.kept;
  return group;
}

/** Newest first; entries of another shape are dropped. */
export function readTakeGroups(storage: KeyValueStorage | null = localStore()): TakeGroup[] {
  const text = readKey(KEYS.takesGroups, storage);
  if (text === null) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  const groups: TakeGroup[] = [];
  for (const entry of parsed) {
    const g = readGroup(entry);
    if (g) groups.push(g);
  }
  return groups.slice(0, MAX_TAKE_GROUPS);
}

export function writeTakeGroups(groups: TakeGroup[], storage: KeyValueStorage | null = localStore()): void {
  writeKey(KEYS.takesGroups, JSON.stringify(groups.slice(0, MAX_TAKE_GROUPS)), storage);
}

export function readCostMeterShown(storage: KeyValueStorage | null = localStore()): boolean {
  return readKey(KEYS.costMeterShow, storage) !== '0';
}

export function writeCostMeterShown(shown: boolean, storage: KeyValueStorage | null = localStore()): void {
  writeKey(KEYS.costMeterShow, shown ? '1' : '0', storage);
}

export function readExportArtist(storage: KeyValueStorage | null = localStore()): string {
  return readKey(KEYS.exportArtist, storage) ?? '';
}

export function writeExportArtist(artist: string, storage: KeyValueStorage | null = localStore()): void {
  writeKey(KEYS.exportArtist, artist.trim(), storage);
}

export function devGenerationStageOn(storage: KeyValueStorage | null = localStore()): boolean {
  return readKey(KEYS.devGenerationStage, storage) === '1';
}

/** The ids of interrupted takes that were queued again; anything else reads as none. */
export function readRetried(storage: KeyValueStorage | null = localStore()): string[] {
  const text = readKey(KEYS.queueRetried, storage);
  if (text === null) return [];
  try {
    const parsed: unknown = JSON.parse(text);
    return Array.isArray(parsed) ? parsed.filter((id): id is string => typeof id === 'string') : [];
  } catch {
    return [];
  }
}

export function writeRetried(ids: readonly string[], storage: KeyValueStorage | null = localStore()): void {
  writeKey(KEYS.queueRetried, JSON.stringify(ids), storage);
}
