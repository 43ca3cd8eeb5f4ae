// Mirroring of three local keys to the Core's renderer preferences, so the skin and display
// choices survive a new web-view profile. Writes reach the Core strictly in call order.
import type { Invoke } from '../core/http';
import { isObject } from '../core/reply';
import { KEYS, localStore, readKey, writeKey, type KeyValueStorage } from './storage';

export const MIRRORED_KEYS: readonly string[] = Object.freeze([KEYS.display, KEYS.skin, KEYS.skinOverrides]);
const mirrored = new Set(MIRRORED_KEYS);

export interface PrefsBackend {
  get(): Promise<Record<string, string> | null>;
  set(key: string, value: string): Promise<void>;
}

let backend: PrefsBackend | null = null;
let chain: Promise<void> = Promise.resolve();

export function setPrefsBackend(next: PrefsBackend | null): void {
  backend = next;
}

function queueForCore(target: PrefsBackend, key: string, value: string): void {
  chain = chain.then(
    () => target.set(key, value).catch(() => {}),
    () => {},
  );
}

/** Resolves once every write queued so far has been answered (tests and shutdown). */
export function prefsSettled(): Promise<void> {
  return chain;
}

export function prefsStorage(): KeyValueStorage {
  const local = localStore();
  const target = backend;
  if (!target) {
    return {
      getItem: (key) => readKey(key, local),
      setItem: (key, value) => writeKey(key, value, local),
    };
  }
  return {
    getItem: (key) => readKey(key, local),
    setItem: (key, value) => {
      if (mirrored.has(key)) queueForCore(target, key, value);
      writeKey(key, value, local);
    },
  };
}

export function corePrefsBackend(invoke: Invoke): PrefsBackend {
  return {
    async get() {
      const r = await invoke('renderer-prefs:get');
      if (!r.ok || !isObject(r.data)) return null;
      const values: Record<string, string> = {};
      for (const [k, v] of Object.entries(r.data)) if (typeof v === 'string') values[k] = v;
      return values;
    },
    async set(key, value) {
      const r = await invoke('renderer-prefs:set', key, value);
      if (!r.ok) throw new Error(r.error);
    },
  };
}

/**
 * Takes the Core's values for the mirrored keys where they differ from the local ones, and
 * sends local values the Core lacks. Answers whether a local value changed. A failed read of the
 * Core's values changes nothing on either side.
 */
export async function syncPrefsFromCore(source: PrefsBackend): Promise<boolean> {
  let values: Record<string, string> | null;
  try {
    values = await source.get();
  } catch {
    values = null;
  }
  if (!values) return false;
  const local = localStore();
  let changed = false;
  for (const key of MIRRORED_KEYS) {
    const held = Object.prototype.hasOwnProperty.call(values, key) ? values[key] : undefined;
    const mine = readKey(key, local);
    if (typeof held === 'string') {
      if (held !== mine) {
        writeKey(key, held, local);
        changed = true;
      }
    } else if (mine !== null) {
      queueForCore(source, key, mine);
    }
  }
  return changed;
}
