// Per-skin token overrides ("quarn.skin.overrides"), applied as inline custom properties on the
// root element so they win over every skin rule.
import { prefsStorage } from '../prefs/mirror';
import { KEYS, readKey, writeKey, type KeyValueStorage } from '../prefs/storage';
import { SKIN_TOKENS, isSkinToken, tokenToCssVar } from './tokens';
import { isObject } from '../core/reply';

export type TokenOverrides = Record<string, string>;
export type OverrideMap = Record<string, TokenOverrides>;

export const MAX_OVERRIDE_LENGTH = 200;

/** Keeps known tokens whose value is text of at most 200 characters. */
export function cleanOverrides(raw: unknown): TokenOverrides {
  const out: TokenOverrides = {};
  if (!isObject(raw)) return out;
  for (const [token, value] of Object.entries(raw)) {
    if (isSkinToken(token) && typeof value === 'string' && value.length <= MAX_OVERRIDE_LENGTH) {
      out[token] = value;
    }
  }
  return out;
}

export function cleanOverrideMap(raw: unknown): OverrideMap {
  const out: OverrideMap = {};
  if (!isObject(raw)) return out;
  for (const [skin, tokens] of Object.entries(raw)) {
    const cleaned = cleanOverrides(tokens);
    if (Object.keys(cleaned).length > 0) out[skin] = cleaned;
  }
  return out;
}

export function readAllOverrides(storage: KeyValueStorage | null = prefsStorage()): OverrideMap {
  const text = readKey(KEYS.skinOverrides, storage);
  if (text === null) return {};
  try {
    return cleanOverrideMap(JSON.parse(text));
  } catch {
    return {};
  }
}

function writeAll(map: OverrideMap, storage: KeyValueStorage | null): void {
  writeKey(KEYS.skinOverrides, JSON.stringify(cleanOverrideMap(map)), storage);
}

export function getOverrides(skinId: string, storage: KeyValueStorage | null = prefsStorage()): TokenOverrides {
  return { ...(readAllOverrides(storage)[skinId] ?? {}) };
}

export function setOverride(
  skinId: string,
  token: string,
  value: string,
  storage: KeyValueStorage | null = prefsStorage(),
): TokenOverrides {
  const map = readAllOverrides(storage);
  map[skinId] = { ...(map[skinId] ?? {}), [token]: value };
  writeAll(map, storage);
  return getOverrides(skinId, storage);
}

export function clearOverride(skinId: string, token: string, storage: KeyValueStorage | null = prefsStorage()): TokenOverrides {
  const map = readAllOverrides(storage);
  const current = { ...(map[skinId] ?? {}) };
  delete current[token];
  if (Object.keys(current).length > 0) map[skinId] = current;
  else delete map[skinId];
  writeAll(map, storage);
  return getOverrides(skinId, storage);
}

export function setAllOverrides(
  skinId: string,
  overrides: unknown,
  storage: KeyValueStorage | null = prefsStorage(),
): TokenOverrides {
  const map = readAllOverrides(storage);
  const cleaned = cleanOverrides(overrides);
  if (Object.keys(cleaned).length > 0) map[skinId] = cleaned;
  else delete map[skinId];
  writeAll(map, storage);
  return getOverrides(skinId, storage);
}

export function clearSkinOverrides(skinId: string, storage: KeyValueStorage | null = prefsStorage()): void {
  const map = readAllOverrides(storage);
  delete map[skinId];
  writeAll(map, storage);
}

/** Sets the skin's overrides inline and removes every other token's inline value. */
export function applyOverrides(
  skinId: string,
  root: HTMLElement = document.documentElement,
  storage: KeyValueStorage | null = prefsStorage(),
): void {
  const overrides = readAllOverrides(storage)[skinId] ?? {};
  for (const token of SKIN_TOKENS) {
    const prop = tokenToCssVar(token);
    const value = overrides[token];
    if (value !== undefined) root.style.setProperty(prop, value);
    else root.style.removeProperty(prop);
  }
}
