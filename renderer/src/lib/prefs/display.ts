// The display preferences document ("quarn.display.v1") that the player, the library and the
// create screens read. Read field by field: a wrong field takes its default alone.
import { isObject } from '../core/reply';
import { prefsStorage } from './mirror';
import { KEYS, readKey, type KeyValueStorage } from './storage';

export const WAVEFORM_MODES = ['peaks', 'mirrored', 'timeline'] as const;
export const VOLUME_STYLES = ['slider', 'vertical', 'knob'] as const;
export const PLAYBACK_RATES = [0.5, 0.75, 1, 1.25, 1.5, 2] as const;
export const LIBRARY_SORT_ORDERS = ['newest', 'oldest', 'name', 'bpm'] as const;
export const GENERATION_STYLES = ['ribbon', 'bloom', 'stage'] as const;

export type WaveformMode = (typeof WAVEFORM_MODES)[number];
export type VolumeStyle = (typeof VOLUME_STYLES)[number];
export type PlaybackRate = (typeof PLAYBACK_RATES)[number];

export interface PlayerDisplay {
  showTargetMetadata: boolean;
  showFormat: boolean;
  showWaveform: boolean;
  showPlaybackRate: boolean;
  showVolume: boolean;
  showQueueStatus: boolean;
  waveformMode: WaveformMode;
  volumeStyle: VolumeStyle;
  playbackRate: PlaybackRate;
}
export interface LibraryDisplay {
  showTargetMetadata: boolean;
  showDetectedAnalysis: boolean;
  showPreset: boolean;
  showDate: boolean;
  showSeed: boolean;
  sortOrder: (typeof LIBRARY_SORT_ORDERS)[number];
}
export interface CreateDisplay {
  generationStyle: (typeof GENERATION_STYLES)[number];
}
export interface DisplayPrefs {
  version: 1;
  player: PlayerDisplay;
  library: LibraryDisplay;
  create: CreateDisplay;
}
export type DisplaySection = 'player' | 'library' | 'create';

export function defaultDisplayPrefs(): DisplayPrefs {
  return {
    version: 1,
    player: {
      showTargetMetadata: true,
      showFormat: true,
      showWaveform: true,
      showPlaybackRate: true,
      showVolume: true,
      showQueueStatus: true,
      waveformMode: 'peaks',
      volumeStyle: 'slider',
      playbackRate: 1,
    },
    library: {
      showTargetMetadata: true,
      showDetectedAnalysis: true,
      showPreset: true,
      showDate: true,
      showSeed: false,
      sortOrder: 'newest',
    },
    create: { generationStyle: 'ribbon' },
  };
}

type Rec = Record<string, unknown>;
function rec(v: unknown): Rec {
  return isObject(v) ? v : {};
}

/** Each field of `defaults`: the stored value when it has the default's type and is allowed. */
function sanitize<T extends object>(raw: unknown, defaults: T, allowed: Partial<Record<keyof T, readonly unknown[]>>): T {
  const src = rec(raw);
  const out = { ...defaults } as Record<string, unknown>;
  for (const [key, def] of Object.entries(defaults)) {
    const v = src[key];
    if (typeof v !== typeof def) continue;
    const set = allowed[key as keyof T];
    if (set && !set.includes(v)) continue;
    out[key] = v;
  }
  return out as T;
}

export function sanitizePlayer(raw: unknown): PlayerDisplay {
  return sanitize(raw, defaultDisplayPrefs().player, {
    waveformMode: WAVEFORM_MODES,
    volumeStyle: VOLUME_STYLES,
    playbackRate: PLAYBACK_RATES,
  });
}
export function sanitizeLibrary(raw: unknown): LibraryDisplay {
  return sanitize(raw, defaultDisplayPrefs().library, { sortOrder: LIBRARY_SORT_ORDERS });
}
export function sanitizeCreate(raw: unknown): CreateDisplay {
  return sanitize(raw, defaultDisplayPrefs().create, { generationStyle: GENERATION_STYLES });
}

export function parseDisplayPrefs(text: string | null): DisplayPrefs {
  if (text === null) return defaultDisplayPrefs();
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return defaultDisplayPrefs();
  }
  const doc = rec(parsed);
  return {
    version: 1,
    player: sanitizePlayer(doc.player),
    library: sanitizeLibrary(doc.library),
    create: sanitizeCreate(doc.create),
  };
}

export function readDisplayPrefs(storage: KeyValueStorage = prefsStorage()): DisplayPrefs {
  return parseDisplayPrefs(readKey(KEYS.display, storage));
}

const sanitizers = {
  player: sanitizePlayer,
  library: sanitizeLibrary,
  create: sanitizeCreate,
} as const;

/** Re-reads the document, replaces one section and writes the whole document. */
export function writeDisplaySection<S extends DisplaySection>(
  section: S,
  value: DisplayPrefs[S],
  storage: KeyValueStorage = prefsStorage(),
): DisplayPrefs {
  const doc = readDisplayPrefs(storage);
  (doc as unknown as Record<string, unknown>)[section] = sanitizers[section](value);
  storage.setItem(KEYS.display, JSON.stringify(doc));
  return doc;
}

// The names the create screens and the library use for the same document.
export const readDisplayPreferences = readDisplayPrefs;
export function writePlayerDisplayPreferences(value: PlayerDisplay): DisplayPrefs {
  return writeDisplaySection('player', value);
}
export function writeLibraryDisplayPreferences(value: LibraryDisplay): DisplayPrefs {
  return writeDisplaySection('library', value);
}
export function writeCreateDisplayPreferences(value: CreateDisplay): DisplayPrefs {
  return writeDisplaySection('create', value);
}
