// The four built-in skins and how a skin is chosen and applied.
import { KEYS, readKey, writeKey, type KeyValueStorage } from '../prefs/storage';
import { prefsStorage } from '../prefs/mirror';

export type SkinTheme = 'dark' | 'light';

export interface SkinEntry {
  id: string;
  name: string;
  theme: SkinTheme;
  vibe: string;
  swatches: string[];
  installed?: boolean;
}

export const DEFAULT_SKIN = 'dark-3d';

export const SKINS: readonly SkinEntry[] = Object.freeze([
  {
    id: 'dark-3d',
    name: 'Dark 3D',
    theme: 'dark',
    vibe: 'Default. Deep black + anaglyph red/blue.',
    swatches: ['#020203', '#0a0a10', '#e23535', '#3580ff', '#ecedf2'],
  },
  {
    id: 'light-paper',
    name: 'Light Paper',
    theme: 'light',
    vibe: 'Restrained light skin. Paper-white surfaces.',
    swatches: ['#f6f5f1', '#ffffff', '#c92626', '#2057c8', '#161615'],
  },
  {
    id: 'infernal',
    name: 'Infernal',
    theme: 'dark',
    vibe: 'Running-gag skin. Red lens, very dark.',
    swatches: ['#0a0204', '#150508', '#ff3b3b', '#d24a4a', '#f0d8da'],
  },
  {
    id: 'cathedral',
    name: 'Cathedral',
    theme: 'dark',
    vibe: 'Warm gold and candlelight on dark.',
    swatches: ['#0e0a05', '#1a1308', '#d8a13a', '#6e9bc4', '#f4e3c1'],
  },
] satisfies SkinEntry[]);

export function builtinSkin(id: string): SkinEntry | undefined {
  return SKINS.find((s) => s.id === id);
}

export function resolveSkin(candidate: unknown, installedIds: ReadonlySet<string> = new Set()): string {
  if (typeof candidate === 'string' && (builtinSkin(candidate) || installedIds.has(candidate))) {
    return candidate;
  }
  return DEFAULT_SKIN;
}

export function readSkin(
  storage: KeyValueStorage | null = prefsStorage(),
  installedIds: ReadonlySet<string> = new Set(),
): string {
  return resolveSkin(readKey(KEYS.skin, storage), installedIds);
}

export function writeSkin(
  id: string,
  storage: KeyValueStorage | null = prefsStorage(),
  installedIds: ReadonlySet<string> = new Set(),
): string {
  const resolved = resolveSkin(id, installedIds);
  writeKey(KEYS.skin, resolved, storage);
  return resolved;
}

export function applySkin(
  id: string,
  root: HTMLElement = document.documentElement,
  installedIds: ReadonlySet<string> = new Set(),
): string {
  const resolved = resolveSkin(id, installedIds);
  root.setAttribute('data-skin', resolved);
  return resolved;
}
