// Mirroring of three local keys to the Core's renderer preferences, so the skin and display
// choices survive a new web-view profile. Writes reach the Core strictly in call order.
//
// A mirrored write the Core has not answered yet is noted locally until it is answered: a page
// that reloads (or a window that closes) before the write arrives would otherwise take the
// Core's older value at its next sync and lose the user's last change.
import type { ChannelInvoke } from '../core/channels';
import { isObject } from '../core/reply';
import { KEYS, localStore, readKey, removeKey, writeKey, type KeyValueStorage } from './storage';

export const MIRRORED_KEYS: readonly string[] = Object.freeze([KEYS.display, KEYS.skin, KEYS.skinOverrides]);
const mirrored = new Set(MIRRORED_KEYS);

export interface PrefsBackend {
  get(): Promise<Record<string, string> | null>;
  set(key: string, value: string): Promise<void>;
}

let backend: PrefsBackend | null = null;
let chain: Promise<void> = Promise.resolve();
/** The newest queued write of each key; an older write's answer leaves a newer one noted. */
const newest = new Map<string, number>();
let queued = 0;

export function setPrefsBackend(next: PrefsBackend | null): void {
  backend = next;
}

function readPending(local: KeyValueStorage | null): Set<string> {
  const text = readKey(KEYS.prefsPending, local);
  if (text === null) return new Set();
  try {
    const parsed: unknown = JSON.parse(text);
    return new Set(Array.isArray(parsed) ? parsed.filter((k): k is string => mirrored.has(k)) : []);
  } catch {
    return new Set();
  }
}

function markPending(key: string, on: boolean): void {
  const local = localStore();
  const pending = readPending(local);
  if (pending.has(key) === on) return;
  if (on) pending.add(key);
  else pending.delete(key);
  if (pending.size === 0) removeKey(KEYS.prefsPending, local);
  else writeKey(KEYS.prefsPending, JSON.stringify([...pending]), local);
}

function queueForCore(target: PrefsBackend, key: string, value: string): void {
  const id = ++queued;
  newest.set(key, id);
  markPending(key, true);
  // Answered either way: a refused write is dropped, and sending it again would be refused too.
  const answered = () => {
    if (newest.get(key) === id) {
      newest.delete(key);
      markPending(key, false);
    }
  };
  chain = chain.then(
    () => target.set(key, value).then(answered, answered),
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

export function corePrefsBackend(invoke: ChannelInvoke): PrefsBackend {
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
 * sends local values the Core lacks. A local value whose write never reached the Core is newer
 * than the Core's: it is sent again instead. Answers whether a local value changed. A failed
 * read of the Core's values changes nothing on either side.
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
  const unsent = readPending(local);
  let changed = false;
  for (const key of MIRRORED_KEYS) {
    const held = Object.prototype.hasOwnProperty.call(values, key) ? values[key] : undefined;
    const mine = readKey(key, local);
    if (unsent.has(key) && mine !== null) {
      // On its way now, or sent again here; the Core already holding it ends the note.
      if (newest.has(key)) continue;
      if (held !== mine) queueForCore(source, key, mine);
      else markPending(key, false);
    } else if (typeof held === 'string') {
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
