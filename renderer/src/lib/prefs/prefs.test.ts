import { afterEach, describe, expect, it, vi } from 'vitest';
import { flush } from '../../test/fakes';
import { defaultDisplayPrefs, parseDisplayPrefs, readDisplayPrefs, writeDisplaySection } from './display';
import { corePrefsBackend, prefsSettled, prefsStorage, setPrefsBackend, syncPrefsFromCore, type PrefsBackend } from './mirror';
import {
  FEATURE_GATES,
  gateOn,
  readCostMeterShown,
  readExportArtist,
  readKey,
  readTakeGroups,
  readTakesCount,
  writeExportArtist,
  writeKey,
  type KeyValueStorage,
} from './storage';

afterEach(() => setPrefsBackend(null));

function recordingBackend(values: Record<string, string> | null = {}, failOn: string[] = []) {
  const sets: [string, string][] = [];
  const backend: PrefsBackend = {
    get: async () => values,
    set: async (k, v) => {
      await new Promise((r) => setTimeout(r, sets.length === 0 ? 20 : 0));
      sets.push([k, v]);
      if (failOn.includes(v)) throw new Error('write_failed');
    },
  };
  return { backend, sets };
}

describe('local storage access', () => {
  const throwing: KeyValueStorage = {
    getItem: () => {
      throw new Error('SecurityError');
    },
    setItem: () => {
      throw new Error('QuotaExceeded');
    },
  };
  it('treats a throwing read as absent and drops a throwing write', () => {
    expect(readKey('quarn.skin', throwing)).toBeNull();
    expect(() => writeKey('quarn.skin', 'x', throwing)).not.toThrow();
  });

  it.each([
    { value: '1', on: true },
    { value: 'true', on: false },
    { value: '01', on: false },
    { value: null, on: false },
  ])('a feature switch stored as $value is on: $on', ({ value, on }) => {
    if (value !== null) localStorage.setItem('quarn.gate.coverDialog', value);
    expect(gateOn('coverDialog')).toBe(on);
  });

  it('knows the thirteen feature switches', () => {
    expect(FEATURE_GATES).toHaveLength(13);
  });

  it.each([
    { gate: null, stored: '4', count: 1 },
    { gate: '1', stored: null, count: 2 },
    { gate: '1', stored: '4', count: 4 },
    { gate: '1', stored: '1', count: 1 },
    { gate: '1', stored: '3', count: 2 },
  ])('takes per generation: switch $gate, stored $stored → $count', ({ gate, stored, count }) => {
    if (gate) localStorage.setItem('quarn.gate.takePairs', gate);
    if (stored) localStorage.setItem('quarn.takes.count', stored);
    expect(readTakesCount()).toBe(count);
  });

  it('reads take groups newest first, dropping entries of another shape, at most eight', () => {
    const good = (n: number) => ({ ids: [`a${n}`, `b${n}`], kept: `a${n}` });
    localStorage.setItem(
      'quarn.takes.groups',
      JSON.stringify([good(1), { ids: 'x' }, { ids: [1] }, { ids: ['z'], kept: 3 }, ...[2, 3, 4, 5, 6, 7, 8, 9].map(good)]),
    );
    const groups = readTakeGroups();
    expect(groups).toHaveLength(8);
    expect(groups[0]).toEqual(good(1));
    expect(groups[7]).toEqual(good(8));
  });

  it('cost meter shown unless "0"; the export artist is stored trimmed', () => {
    expect(readCostMeterShown()).toBe(true);
    localStorage.setItem('quarn.costMeter.show', '0');
    expect(readCostMeterShown()).toBe(false);
    writeExportArtist('  The Band ');
    expect(readExportArtist()).toBe('The Band');
  });
});

describe('display preferences', () => {
  it('reads a wrong field as its default and keeps the others', () => {
    const doc = defaultDisplayPrefs();
    const stored = {
      ...doc,
      player: { ...doc.player, playbackRate: 3, waveformMode: 'bars', showFormat: false, volumeStyle: 'knob' },
      library: { ...doc.library, sortOrder: 'bpm', showSeed: 'yes' },
    };
    const read = parseDisplayPrefs(JSON.stringify(stored));
    expect(read.player).toEqual({ ...doc.player, showFormat: false, volumeStyle: 'knob' });
    expect(read.library).toEqual({ ...doc.library, sortOrder: 'bpm' });
  });

  it.each(['not json', '[]', 'null', '{"player": 5}'])('%s reads as all defaults', (text) => {
    expect(parseDisplayPrefs(text)).toEqual(defaultDisplayPrefs());
  });

  it('writing one section stores a whole document with the other sections as they were', () => {
    localStorage.setItem('quarn.display.v1', '{broken');
    const player = { ...defaultDisplayPrefs().player, showVolume: false };
    writeDisplaySection('player', player);
    expect(JSON.parse(localStorage.getItem('quarn.display.v1')!)).toEqual({ ...defaultDisplayPrefs(), player });
    writeDisplaySection('create', { generationStyle: 'bloom' });
    expect(readDisplayPrefs()).toEqual({ ...defaultDisplayPrefs(), player, create: { generationStyle: 'bloom' } });
  });
});

describe('preference mirroring', () => {
  it('writes locally and queues mirrored keys for the Core in call order, past a failure', async () => {
    const { backend, sets } = recordingBackend({}, ['b']);
    setPrefsBackend(backend);
    const s = prefsStorage();
    s.setItem('quarn.skin', 'a');
    s.setItem('quarn.takes.count', '4');
    s.setItem('quarn.skin.overrides', 'b');
    s.setItem('quarn.display.v1', 'c');
    expect(localStorage.getItem('quarn.skin')).toBe('a');
    await prefsSettled();
    expect(sets).toEqual([
      ['quarn.skin', 'a'],
      ['quarn.skin.overrides', 'b'],
      ['quarn.display.v1', 'c'],
    ]);
  });

  it('without a back end writes stay local', () => {
    prefsStorage().setItem('quarn.skin', 'infernal');
    expect(localStorage.getItem('quarn.skin')).toBe('infernal');
  });

  it('takes differing Core values, sends local values the Core lacks, and reports a change', async () => {
    localStorage.setItem('quarn.display.v1', 'local-display');
    localStorage.setItem('quarn.skin', 'light-paper');
    localStorage.setItem('quarn.skin.overrides', '{}');
    const { backend, sets } = recordingBackend({ 'quarn.skin': 'cathedral', 'quarn.skin.overrides': '{}' });
    await expect(syncPrefsFromCore(backend)).resolves.toBe(true);
    await prefsSettled();
    expect(localStorage.getItem('quarn.skin')).toBe('cathedral');
    expect(sets).toEqual([['quarn.display.v1', 'local-display']]);
  });

  it('a local skin the Core lacks is sent to it and the sync reports no change', async () => {
    localStorage.setItem('quarn.skin', 'infernal');
    const { backend, sets } = recordingBackend({});
    await expect(syncPrefsFromCore(backend)).resolves.toBe(false);
    await prefsSettled();
    expect(sets).toEqual([['quarn.skin', 'infernal']]);
  });

  it('a write the Core never answered outlives a reload: the next sync keeps it and sends it again', async () => {
    // The page goes away while the Core still holds the value from before the edit.
    // A page of its own: the write that is never answered stays with it, not with the module the
    // other tests of this file share.
    localStorage.setItem('quarn.skin.overrides', '{}');
    vi.resetModules();
    const gone = await import('./mirror');
    gone.setPrefsBackend({ get: async () => ({}), set: () => new Promise<void>(() => {}) });
    gone.prefsStorage().setItem('quarn.skin.overrides', '{"infernal":{"color.accent":"#12ab34"}}');
    gone.prefsStorage().setItem('quarn.skin', 'infernal');

    vi.resetModules();
    const fresh = await import('./mirror');
    const { backend, sets } = recordingBackend({
      'quarn.skin': 'dark-3d',
      'quarn.skin.overrides': '{}',
      'quarn.display.v1': 'core',
    });
    localStorage.setItem('quarn.display.v1', 'local');
    await expect(fresh.syncPrefsFromCore(backend)).resolves.toBe(true);
    await fresh.prefsSettled();
    expect(localStorage.getItem('quarn.skin.overrides')).toBe('{"infernal":{"color.accent":"#12ab34"}}');
    expect(localStorage.getItem('quarn.skin')).toBe('infernal');
    // A key with no unanswered write still takes the Core's value.
    expect(localStorage.getItem('quarn.display.v1')).toBe('core');
    expect(sets).toEqual([
      ['quarn.skin', 'infernal'],
      ['quarn.skin.overrides', '{"infernal":{"color.accent":"#12ab34"}}'],
    ]);

    // Once answered, the note is gone: a later sync takes the Core's values again.
    vi.resetModules();
    const later = await import('./mirror');
    await expect(later.syncPrefsFromCore(recordingBackend({ 'quarn.skin': 'cathedral' }).backend)).resolves.toBe(true);
    expect(localStorage.getItem('quarn.skin')).toBe('cathedral');
  });

  it('a failed read of the Core changes nothing anywhere', async () => {
    localStorage.setItem('quarn.skin', 'infernal');
    const set = vi.fn();
    await expect(
      syncPrefsFromCore({
        get: async () => {
          throw new Error('down');
        },
        set,
      }),
    ).resolves.toBe(false);
    await expect(syncPrefsFromCore({ get: async () => null, set })).resolves.toBe(false);
    await flush();
    expect(set).not.toHaveBeenCalled();
  });

  it('the Core back end keeps only text values and turns a refused write into an error', async () => {
    const invoke = vi.fn(async (channel: string, ...args: unknown[]) => {
      if (channel === 'renderer-prefs:get') return { ok: true, data: { 'quarn.skin': 'x', 'quarn.display.v1': 3, other: null } };
      return args[1] === 'bad' ? { ok: false, error: 'unknown renderer preference: k' } : { ok: true, data: null };
    });
    const backend = corePrefsBackend(invoke as never);
    await expect(backend.get()).resolves.toEqual({ 'quarn.skin': 'x' });
    await expect(backend.set('k', 'bad')).rejects.toThrow('unknown renderer preference: k');
    await expect(backend.set('quarn.skin', 'y')).resolves.toBeUndefined();
    expect(invoke).toHaveBeenCalledWith('renderer-prefs:set', 'quarn.skin', 'y');
  });
});
