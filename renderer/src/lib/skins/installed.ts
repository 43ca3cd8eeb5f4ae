// Skins installed from skin packs: cached descriptors, and the CSS they become. A pack's CSS is
// placed as the text content of one style element, never parsed as markup.
import type { Call, Channel } from '../core/channels';
import { KEYS, localStore, readKey, writeKey, type KeyValueStorage } from '../prefs/storage';
import type { SkinEntry, SkinTheme } from './builtin';
import { isSkinToken, tokenToCssVar, SKIN_TOKENS } from './tokens';
import { isObject } from '../core/reply';

export interface InstalledSkin {
  id: string;
  name: string;
  version: string;
  tokens: Record<string, string>;
  theme?: SkinTheme;
  extends?: string;
  css?: string;
}

export const INSTALLED_STYLE_ID = 'quarn-installed-skins';
const SAFE_ID = /^[a-z0-9][a-z0-9.-]*$/;
const UNSAFE_VALUE = /[{}<>;@\\]/;
const HEX_COLOUR = /^#[0-9a-fA-F]{3,8}$/;

/** One descriptor as "skins:list" or the cache holds it; null when a required field is missing. */
export function readInstalledSkin(raw: unknown): InstalledSkin | null {
  if (!isObject(raw)) return null;
  const { id, name, version } = raw;
  if (typeof id !== 'string' || typeof name !== 'string' || typeof version !== 'string') return null;
  const tokens: Record<string, string> = {};
  if (isObject(raw.tokens)) {
    for (const [k, v] of Object.entries(raw.tokens)) if (typeof v === 'string') tokens[k] = v;
  }
  const skin: InstalledSkin = { id, name, version, tokens };
  if (raw.theme === 'dark' || raw.theme === 'light') skin.theme = raw.theme;
  if (typeof raw.extends === 'string') skin.extends = raw.extends;
  if (typeof raw.css === 'string') skin.css = raw.css;
  return skin;
}

export function readInstalledSkins(raw: unknown): InstalledSkin[] {
  if (!Array.isArray(raw)) return [];
  return raw.map(readInstalledSkin).filter((s): s is InstalledSkin => s !== null);
}

export function readCachedInstalledSkins(storage: KeyValueStorage | null = localStore()): InstalledSkin[] {
  const text = readKey(KEYS.skinInstalled, storage);
  if (text === null) return [];
  try {
    return readInstalledSkins(JSON.parse(text));
  } catch {
    return [];
  }
}

export function installedSkinIds(skins: readonly InstalledSkin[]): Set<string> {
  return new Set(skins.map((s) => s.id));
}

/** The rule of one installed skin; lines that could escape the rule are left out. */
export function installedSkinCss(skin: InstalledSkin): string {
  if (!SAFE_ID.test(skin.id)) return '';
  const lines: string[] = [];
  for (const token of SKIN_TOKENS) {
    const value = skin.tokens[token];
    if (typeof value !== 'string' || UNSAFE_VALUE.test(value)) continue;
    lines.push(`  ${tokenToCssVar(token)}: ${value};`);
  }
  if (lines.length === 0) return '';
  if (skin.theme) lines.push(`  color-scheme: ${skin.theme};`);
  let css = `:root[data-skin="${skin.id}"] {\n${lines.join('\n')}\n}`;
  const extra = skin.css?.trim();
  if (extra) css += `\n${extra}`;
  return css;
}

export function allInstalledSkinsCss(skins: readonly InstalledSkin[]): string {
  return skins
    .map(installedSkinCss)
    .filter((css) => css !== '')
    .join('\n\n');
}

export function injectInstalledSkinsCss(css: string, doc: Document = document): void {
  let el = doc.getElementById(INSTALLED_STYLE_ID);
  if (!el) {
    el = doc.createElement('style');
    el.id = INSTALLED_STYLE_ID;
    doc.head.appendChild(el);
  }
  el.textContent = css;
}

export async function syncInstalledSkins(
  invoke: (channel: 'skins:list') => Call<'skins:list'>,
  storage: KeyValueStorage | null = localStore(),
  doc: Document = document,
): Promise<InstalledSkin[]> {
  try {
    const r = await invoke('skins:list');
    if (r.ok) {
      const skins = readInstalledSkins(r.data);
      writeKey(KEYS.skinInstalled, JSON.stringify(skins), storage);
      injectInstalledSkinsCss(allInstalledSkinsCss(skins), doc);
      return skins;
    }
  } catch {
    /* fall back to the cache below */
  }
  const cached = readCachedInstalledSkins(storage);
  injectInstalledSkinsCss(allInstalledSkinsCss(cached), doc);
  return cached;
}

function swatch(tokens: Record<string, string>, token: string, fallback: string): string {
  const v = tokens[token];
  return typeof v === 'string' && HEX_COLOUR.test(v) ? v : fallback;
}

export function installedSkinEntry(skin: InstalledSkin): SkinEntry {
  const accent = swatch(skin.tokens, 'color.accent', '#888');
  return {
    id: skin.id,
    name: skin.name,
    theme: skin.theme ?? 'dark',
    vibe: `Installed skin · v${skin.version}`,
    installed: true,
    swatches: [
      swatch(skin.tokens, 'color.bg.base', '#101014'),
      swatch(skin.tokens, 'color.bg.elevated', '#1a1a22'),
      accent,
      swatch(skin.tokens, 'color.state.info', accent),
      swatch(skin.tokens, 'color.text.primary', '#eee'),
    ],
  };
}

export { isSkinToken };

declare module '../core/channels' {
  interface Channels {
    'skins:list': Channel<[], InstalledSkin[]>;
  }
}
