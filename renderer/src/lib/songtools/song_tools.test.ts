import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import { flush, held, installFakeCore } from '../../test/fakes';
import type { Reply } from '../core/reply';
import type { LibraryTrack } from '../core/types';
import type { TrackDetail } from '../library/detail';
import { createPersonasStore, type PersonasApi } from '../personas/personas.svelte';
import CostMeter from './CostMeter.svelte';
import {
  blankRow,
  cloneSettings,
  createCostStore,
  energyText,
  engineTimeText,
  moneyText,
  monthOf,
  priceNote,
  type CostApi,
  type CostSettings,
} from './cost_meter.svelte';
import KeyTempoAction from './KeyTempoAction.svelte';
import KeyTempoDialog from './KeyTempoDialog.svelte';
import { createKeyTempoStore, type KeyTempoAsk } from './key_tempo.svelte';
import MasterAction from './MasterAction.svelte';
import {
  createMasterStore,
  gainText,
  masterErrorText,
  masterReportNote,
  masterReportRows,
  type MasterReport,
  type MasterRequest,
} from './master.svelte';
import { recipeFromTake } from '../library/recipe_share';
import { createRequest, formFromTake, personasUnavailable } from '../personas/persona_form';
import SavePersonaAction from './SavePersonaAction.svelte';

const take = (over: Partial<LibraryTrack> = {}): LibraryTrack => ({
  id: 't1',
  name: 'Night drive',
  prompt: 'warm synthwave at night',
  createdAt: 1_700_000_000_000,
  rating: 0,
  format: 'wav',
  tags: ['synthwave', 'retro'],
  durationSec: 30,
  seed: 7,
  ...over,
});

const REPORT: MasterReport = {
  settings: { targetLufs: -14, ceilingDbtp: -1 },
  inputLufs: -20.04,
  inputTruePeakDbtp: -3.21,
  gainDb: 3.26,
  maxReductionDb: 0,
  outputLufs: -14.02,
  outputTruePeakDbtp: -1.05,
  targetReached: true,
};

describe('render tool stores', () => {
  it('without the call the store is unavailable and sends nothing', async () => {
    const refresh = vi.fn(async () => {});
    const store = createMasterStore(() => null, refresh);
    expect(store.phase).toBe('unavailable');
    await store.run({ trackId: 't1', preset: 'club' });
    expect(refresh).not.toHaveBeenCalled();
  });

  it('one call at a time; success keeps the result and waits for the library refresh', async () => {
    const h = held<MasterRequest>();
    let refreshed = false;
    const store = createMasterStore(
      () => h.call,
      async () => {
        await flush();
        refreshed = true;
      },
    );
    const first = store.run({ trackId: 't1', preset: 'club' });
    void store.run({ trackId: 't1', preset: 'podcast' });
    expect(store.phase).toBe('running');
    expect(h.calls).toEqual([{ trackId: 't1', preset: 'club' }]);
    store.reset();
    expect(store.phase).toBe('running');
    h.answer({ ok: true, data: { trackId: 'm1', path: '/x', report: REPORT } });
    await first;
    expect(refreshed).toBe(true);
    expect(store.phase).toBe('done');
    expect(store.result?.trackId).toBe('m1');
    store.reset();
    expect([store.phase, store.result, store.error]).toEqual(['idle', null, '']);
  });

  it.each([
    ['silent_input: loudness of silence', 'This track is silent or too short to measure, so there is nothing to master.'],
    ['gain_out_of_range: 31 dB', 'This track is too quiet or too loud to reach that target safely.'],
    ['output_unmeasurable: x', 'The mastered result could not be measured, so it was not kept.'],
    ['read_failed: gone', 'The track audio could not be read.'],
    ['write_failed: disk full', 'The mastered track could not be saved.'],
    ['dest_exists: a', 'A mastered file with that name already exists.'],
    ['unknown track 01abc', 'This track is no longer in the library.'],
    ['invalid master request', 'Mastering failed: invalid master request'],
    ['Silent_input: x', 'Mastering failed: Silent_input: x'],
  ])('master failure %s', async (error, text) => {
    expect(masterErrorText(error)).toBe(text);
    const store = createMasterStore(
      () => async () => ({ ok: false, error }),
      async () => {},
    );
    await store.run({ trackId: 't1', preset: 'streaming' });
    expect([store.phase, store.error]).toEqual(['error', text]);
  });

  it('a not_ported or unavailable answer switches the tool off; a thrown call is a failure', async () => {
    for (const error of ['not_ported: media', 'join unavailable']) {
      const store = createMasterStore(
        () => async () => ({ ok: false, error }),
        async () => {},
      );
      await store.run({ trackId: 't1', preset: 'streaming' });
      expect(store.phase).toBe('unavailable');
      store.reset();
      expect(store.phase).toBe('unavailable');
    }
    const thrown = createMasterStore(
      () => async () => Promise.reject(new Error('socket closed')),
      async () => {},
    );
    await thrown.run({ trackId: 't1', preset: 'streaming' });
    expect(thrown.error).toBe('Mastering failed: socket closed');
  });

  it('key and tempo sends the clamped wire request and words its failures', async () => {
    const sent: unknown[] = [];
    const store = createKeyTempoStore(
      () => async (r: KeyTempoAsk) => {
        sent.push(r);
        return { ok: false, error: 'render_failed: engine' };
      },
      async () => {},
    );
    await store.run({ trackId: 't1', semitones: 7.6, tempoPct: Number.NaN });
    expect(sent).toEqual([{ trackId: 't1', semitones: 6, tempoPct: 100, keepFormant: true }]);
    expect(store.error).toBe('The new version could not be rendered.');
  });
});

describe('master report', () => {
  it.each([
    [0.04, '0.0 dB'],
    [3.26, '+3.3 dB'],
    [-0.04, '0.0 dB'],
    [-2.25, '-2.3 dB'],
    [null, '\u2013 dB'],
  ])('gain %s reads %s', (db, text) => expect(gainText(db)).toBe(text));

  it('rows in order, minus zero as 0.0, and no note when the target was reached', () => {
    expect(masterReportRows({ ...REPORT, inputLufs: -0.04 })).toEqual([
      { label: 'Target', value: '-14.0 LUFS' },
      { label: 'Loudness in', value: '0.0 LUFS' },
      { label: 'Loudness out', value: '-14.0 LUFS' },
      { label: 'True peak in', value: '-3.2 dBTP' },
      { label: 'True peak out', value: '-1.1 dBTP' },
      { label: 'Gain applied', value: '+3.3 dB' },
    ]);
    expect(masterReportNote(REPORT)).toBe('');
    expect(masterReportNote({ ...REPORT, targetReached: false, outputLufs: -15.46 })).toBe(
      'This track could not get all the way to -14.0 LUFS without going over the -1.0 dBTP peak limit, so it stopped at -15.5 LUFS.',
    );
  });
});

describe('persona form and request', () => {
  const detail = (generation: TrackDetail['generation']): TrackDetail => ({ track: take(), generation });

  it('fills the form from the take', () => {
    expect(formFromTake(take())).toEqual({
      name: 'Night drive',
      styleChips: [
        { tag: 'synthwave', selected: true },
        { tag: 'retro', selected: true },
      ],
      seedPolicy: 'fixed',
      vocalDescription: '',
      includeClip: false,
    });
    const unnamed = formFromTake(take({ name: '  ', prompt: ` ${'a'.repeat(100)} `, tags: [], seed: undefined }));
    expect(unnamed.name).toBe('a'.repeat(60));
    expect(unnamed.styleChips).toEqual([]);
    expect(unnamed.seedPolicy).toBe('random');
  });

  it('builds the request in key order, leaving out what is empty', () => {
    const form = { ...formFromTake(take()), name: '  Night  ', vocalDescription: '  airy alto ', includeClip: true };
    form.styleChips[0].selected = false;
    const built = createRequest(
      take(),
      detail({
        engine: { pluginId: ' quarn.fake ' },
        request: { prompt: 'recorded', seed: 42, lyrics: 'la la', config: { synthModel: 'turbo' } },
      }),
      form,
    );
    expect(built.ok && JSON.stringify(built.value)).toBe(
      JSON.stringify({
        trackId: 't1',
        name: 'Night',
        styleChips: ['retro'],
        seedPolicy: 'fixed',
        vocalDescription: 'airy alto',
        recipe: {
          schema: 1,
          engine: 'quarn.fake',
          model: 'turbo',
          seed: 42,
          prompt: 'recorded',
          lyrics: 'la la',
          license: 'CC0-1.0',
        },
        includeClip: true,
      }),
    );
    const bare = formFromTake(take());
    for (const c of bare.styleChips) c.selected = false;
    const plain = createRequest(
      take(),
      detail({ engine: { pluginId: 'e' }, request: { prompt: 'p', seed: 1, lyrics: '  ' } }),
      bare,
    );
    expect(plain.ok && Object.keys(plain.value)).toEqual(['trackId', 'name', 'seedPolicy', 'recipe']);
    expect(plain.ok && Object.keys(plain.value.recipe)).toEqual(['schema', 'engine', 'model', 'seed', 'prompt', 'license']);
  });

  it("takes the row's values when the take has no recorded request", () => {
    const r = recipeFromTake(
      take({ config: { synthModel: 'base' }, lyrics: 'hey' }),
      detail({ engine: { pluginId: 'e' } }).generation ?? null,
    );
    expect(r).toEqual({
      schema: 1,
      engine: 'e',
      model: 'base',
      seed: 7,
      prompt: 'warm synthwave at night',
      lyrics: 'hey',
      license: 'CC0-1.0',
    });
  });

  it.each([
    ['a blank name', { name: '   ' }, detail({ engine: { pluginId: 'e' }, request: { seed: 1 } }), 'Give the persona a name.'],
    ['no engine', {}, null, 'This take has no recorded engine, so it cannot be shared as a recipe.'],
    [
      'no seed',
      {},
      detail({ engine: { pluginId: 'e' }, request: { prompt: 'p' } }),
      'This take has no recorded seed, so it cannot be shared as a recipe.',
    ],
  ])('refuses %s', (_, over, d, error) => {
    expect(createRequest(take(), d, { ...formFromTake(take()), ...over })).toEqual({ ok: false, error });
  });

  it('tells the refusals that mean this build has no personas', () => {
    expect(personasUnavailable('not_ported: personas')).toBe(true);
    expect(personasUnavailable('personas are unavailable')).toBe(true);
    expect(personasUnavailable('disk full')).toBe(false);
  });
});

describe('cost meter texts', () => {
  it.each([
    [0.0004, '0.4 Wh'],
    [1.5, '1.50 kWh'],
    [0, '0 Wh'],
    [-1, '0 Wh'],
    [Number.NaN, '0 Wh'],
  ])('energy %s kWh reads %s', (kwh, text) => expect(energyText(kwh)).toBe(text));

  it.each([
    [3725, '1 h 2 min'],
    [59.4, '59 s'],
    [61, '1 min 1 s'],
    [Number.POSITIVE_INFINITY, '0 s'],
  ])('engine time %s s reads %s', (s, text) => expect(engineTimeText(s)).toBe(text));

  it.each([
    [0.005, '$0.0050'],
    [1.234, '$1.23'],
    [0, '$0.00'],
    [-0.5, '-$0.50'],
    [Number.NaN, '$0.00'],
  ])('amount %s reads %s', (x, text) => expect(moneyText('$', x)).toBe(text));

  it('counts a take in its local month', () => {
    const lateJanuary = new Date(2026, 0, 31, 23, 30).getTime();
    expect(monthOf(lateJanuary)).toBe('2026-01');
    expect(monthOf(new Date(2026, 9, 1, 0, 5).getTime())).toBe('2026-10');
  });

  it('notes where prices come from, and adds custom rows under a free id', () => {
    const settings: CostSettings = {
      saasId: 'custom-3',
      saasTable: [
        { id: 'svc', label: 'Service', pricePerTake: 0.1, source: ' the vendor ', asOf: '2026-01' },
        { id: 'custom-3', label: 'Mine', pricePerTake: 0, source: '', asOf: ' ' },
      ],
    };
    expect(priceNote(settings)).toBe('Estimated, based on your own prices on a date you have not entered');
    expect(priceNote({ ...settings, saasId: 'svc' })).toBe('Estimated, based on the vendor prices on 2026-01');
    expect(priceNote({ ...settings, saasId: 'gone' })).toBe('');
    const row = blankRow(settings, new Date(2026, 4, 2).getTime());
    expect(row).toEqual({ id: 'custom-4', label: 'My service 4', pricePerTake: 0, source: '', asOf: '2026-05' });
    const copy = cloneSettings(settings);
    copy.saasTable[0].label = 'changed';
    expect(settings.saasTable[0].label).toBe('Service');
  });
});

const SUMMARY = {
  currency: '$',
  watts: 349.6,
  saasLabel: 'Hosted music service',
  takes: [{ trackId: 't1', localCost: 0.005, engineSeconds: 3725, kwh: 0.0004, saasEstimate: 0.1 }],
};
const SETTINGS: CostSettings = {
  saasId: 'svc',
  saasTable: [{ id: 'svc', label: 'Service', pricePerTake: 0.1, source: 'the vendor', asOf: '2026-01' }],
};

const VIEW = { settings: SETTINGS, estimatedWatts: 349.6, estimateBasis: 'NVIDIA card, 8 GB' };

function costApi(over: Partial<Record<keyof CostApi, (...a: any[]) => Promise<Reply<unknown>>>> = {}) {
  const calls: { name: string; args: unknown[] }[] = [];
  const wrap =
    (name: keyof CostApi, fallback: Reply<unknown>) =>
    async (...args: unknown[]) => {
      calls.push({ name, args });
      return over[name] ? over[name]!(...args) : fallback;
    };
  const api: CostApi = {
    summary: wrap('summary', { ok: true, data: SUMMARY }),
    settings: wrap('settings', { ok: true, data: VIEW }),
    setSettings: wrap('setSettings', { ok: true, data: VIEW }),
  };
  return { api, calls, count: (name: string) => calls.filter((c) => c.name === name).length };
}

describe('cost store', () => {
  it('shares one call per month, and a saved change asks again', async () => {
    const fake = costApi();
    const store = createCostStore(() => fake.api);
    await Promise.all([store.fetchSummary('2026-01', 60), store.fetchSummary('2026-01', 60)]);
    expect(fake.calls.filter((c) => c.name === 'summary')).toEqual([
      { name: 'summary', args: [{ month: '2026-01', utcOffsetMinutes: 60 }] },
    ]);
    expect(store.summaries['2026-01']).toEqual(SUMMARY);
    expect(await store.saveSettings(SETTINGS)).toBe(true);
    // The answer is the settings view: the settings beside the power estimate.
    expect([store.settings, store.estimate]).toEqual([SETTINGS, { watts: 349.6, basis: 'NVIDIA card, 8 GB' }]);
    expect([store.epoch, store.summaries]).toEqual([1, {}]);
    await store.fetchSummary('2026-01', 60);
    expect(fake.count('summary')).toBe(2);
  });

  it('refuses a save while one runs', async () => {
    let release: (r: Reply<unknown>) => void = () => {};
    const fake = costApi({ setSettings: () => new Promise((r) => (release = r)) });
    const store = createCostStore(() => fake.api);
    const first = store.saveSettings(SETTINGS);
    expect(await store.saveSettings(SETTINGS)).toBe(false);
    release({ ok: false, error: 'write_failed: disk full' });
    expect(await first).toBe(false);
    expect([store.epoch, store.error]).toEqual([0, 'disk full']);
  });

  it.each(['not_ported', 'cost unavailable', 'No handler registered for cost:summary'])(
    '"%s" hides the meter for good',
    async (error) => {
      const fake = costApi({ summary: async () => ({ ok: false, error }) });
      const store = createCostStore(() => fake.api);
      await store.fetchSummary('2026-01', 0);
      expect(store.unavailable).toBe(true);
      await store.fetchSummary('2026-02', 0);
      expect(fake.count('summary')).toBe(1);
    },
  );
});

describe('song tool components', () => {
  it('the Master button shows only with its gate at exactly "1"', () => {
    const store = createMasterStore(
      () => async () => ({ ok: true, data: {} }),
      async () => {},
    );
    for (const value of [null, 'true', '0']) {
      if (value === null) localStorage.removeItem('quarn.gate.master');
      else localStorage.setItem('quarn.gate.master', value);
      const r = render(MasterAction, { props: { track: take(), store, open: () => {} } });
      expect(screen.queryByRole('button', { name: 'Master' })).toBeNull();
      r.unmount();
    }
    localStorage.setItem('quarn.gate.master', '1');
    render(MasterAction, { props: { track: take(), store, open: () => {} } });
    expect(screen.getByRole('button', { name: 'Master' })).toBeTruthy();
  });

  it('masters once however often it is pressed, stays open while running, and opens the new track', async () => {
    const h = held<MasterRequest>();
    const store = createMasterStore(
      () => h.call,
      async () => {},
    );
    const open = vi.fn();
    render(MasterAction, { props: { track: take(), store, enabled: true, open } });
    await fireEvent.click(screen.getByRole('button', { name: 'Master' }));
    const dialog = screen.getByRole('dialog', { name: 'Master Night drive' });
    expect(dialog.textContent).toContain('Makes a new, louder-matched copy. This track stays as it is.');
    await fireEvent.click(screen.getByRole('radio', { name: 'Club -9' }));
    const go = screen.getAllByRole('button', { name: 'Master' }).find((b) => dialog.contains(b))!;
    await fireEvent.click(go);
    await fireEvent.click(go);
    expect(h.calls).toEqual([{ trackId: 't1', preset: 'club' }]);
    expect(dialog.getAttribute('aria-busy')).toBe('true');
    expect(screen.getByRole('status').textContent).toBe('Mastering. This can take a moment.');
    await fireEvent.keyDown(dialog, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).not.toBeNull();
    h.answer({ ok: true, data: { trackId: 'm1', path: '/m', report: { ...REPORT, gainDb: 0.04 } } });
    await screen.findByText('Mastered track added to your library.');
    expect(screen.getByText('Gain applied').nextElementSibling?.textContent).toBe('0.0 dB');
    expect(screen.getByRole('button', { name: 'Master again' })).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Open mastered track' }));
    expect(open).toHaveBeenCalledWith('m1');
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('a master failure shows its text as an alert', async () => {
    const store = createMasterStore(
      () => async () => ({ ok: false, error: 'silent_input: no audio' }),
      async () => {},
    );
    render(MasterAction, { props: { track: take(), store, enabled: true, initiallyOpen: true, open: () => {} } });
    const dialog = screen.getByRole('dialog');
    await fireEvent.click(screen.getAllByRole('button', { name: 'Master' }).find((b) => dialog.contains(b))!);
    expect((await screen.findByRole('alert')).textContent).toBe(
      'This track is silent or too short to measure, so there is nothing to master.',
    );
  });

  it('the key and tempo button follows the page API, with no gate', async () => {
    installFakeCore({});
    const store = createKeyTempoStore(undefined, async () => {});
    const r = render(KeyTempoAction, { props: { track: take(), store, open: () => {} } });
    expect(screen.getByRole('button', { name: 'Key and tempo' })).toBeTruthy();
    r.unmount();
    render(KeyTempoAction, { props: { track: take(), store: createKeyTempoStore(() => null), open: () => {} } });
    expect(screen.queryByRole('button', { name: 'Key and tempo' })).toBeNull();
  });

  it('the key and tempo dialog starts clamped, refuses no change, and reports the new version', async () => {
    const h = held<KeyTempoAsk>();
    const store = createKeyTempoStore(
      () => h.call,
      async () => {},
    );
    const onopen = vi.fn();
    render(KeyTempoDialog, { props: { track: take(), store, initialTempoPct: 150, onopen, onclose: () => {} } });
    const tempo = screen.getByRole('slider', { name: 'Tempo in percent of the original' });
    expect(tempo.getAttribute('aria-valuetext')).toBe('130 %');
    const key = screen.getByRole('slider', { name: 'Key change in semitones' });
    expect(key.getAttribute('aria-valuetext')).toBe('Original key');
    const create = screen.getByRole('button', { name: 'Create version' }) as HTMLButtonElement;
    expect(create.disabled).toBe(false);
    await fireEvent.keyDown(tempo, { key: 'PageDown' });
    await fireEvent.keyDown(tempo, { key: 'PageDown' });
    await fireEvent.keyDown(tempo, { key: 'PageDown' });
    expect(tempo.getAttribute('aria-valuetext')).toBe('100 % (original)');
    expect(create.disabled).toBe(true);
    await fireEvent.keyDown(key, { key: 'ArrowLeft' });
    expect(key.getAttribute('aria-valuetext')).toBe('-1 semitone');
    await fireEvent.click(screen.getByRole('switch', { name: /Keep voice character/ }));
    await fireEvent.click(create);
    expect(h.calls).toEqual([{ trackId: 't1', semitones: -1, tempoPct: 100, keepFormant: false }]);
    expect(screen.getByRole('status').textContent).toBe('Rendering the new version. This can take a moment.');
    h.answer({ ok: true, data: { trackId: 'v2', path: '/v', bpm: 119.6, key: 'G minor', semitones: -1, tempoPct: 100 } });
    const report = await screen.findByRole('region', { name: 'New version added to your library.' });
    const rows = [...report.querySelectorAll('dt')].map((dt) => [dt.textContent, dt.nextElementSibling?.textContent]);
    expect(rows).toEqual([
      ['Tempo', '120 BPM'],
      ['Key', 'G minor'],
      ['Change', '-1 semitone, 100 % (original)'],
    ]);
    // Tempo and key are measured on the new audio by the music analysis, not by the providers.
    expect([...report.querySelectorAll('dd')].map((dd) => dd.getAttribute('title'))).toEqual([
      'Measured on the rendered audio by the music analysis',
      'Measured on the rendered audio by the music analysis',
      null,
    ]);
    await fireEvent.click(screen.getByRole('button', { name: 'Open new version' }));
    expect(onopen).toHaveBeenCalledWith('v2');
  });
});

function personasApi(create: (req: unknown) => Promise<Reply<unknown>>) {
  const api: PersonasApi = {
    list: async () => ({ ok: true, data: [{ id: 'p0', name: 'Older', label: '', styleChips: [], seedPolicy: 'random' }] }),
    rename: async () => ({ ok: true, data: null }),
    remove: async () => ({ ok: true, data: null }),
    exportCard: async () => ({ ok: true, data: false }),
    importCard: async () => ({ ok: true, data: null }),
    createFromTake: create,
  };
  return api;
}

describe('save as persona', () => {
  const detail = async (): Promise<Reply<unknown>> => ({
    ok: true,
    data: { track: take(), generation: { engine: { pluginId: 'quarn.fake' }, request: { prompt: 'p', seed: 3 } } },
  });

  it('loads the list, saves the take and puts the new persona first', async () => {
    const sent: unknown[] = [];
    const store = createPersonasStore(
      personasApi(async (req) => {
        sent.push(req);
        return { ok: true, data: { id: 'p1', name: 'Night drive', label: '', styleChips: ['synthwave'], seedPolicy: 'fixed' } };
      }),
    );
    render(SavePersonaAction, { props: { track: take(), store, detail } });
    await fireEvent.click(await screen.findByRole('button', { name: 'Save as persona' }));
    const name = screen.getByRole('textbox', { name: 'Name' }) as HTMLInputElement;
    expect(document.activeElement).toBe(name);
    expect(name.maxLength).toBe(80);
    await fireEvent.click(screen.getByRole('button', { name: 'retro' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Save persona' }));
    await screen.findByText('Saved persona Night drive. Find it under Styles.');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect((sent[0] as { styleChips: string[] }).styleChips).toEqual(['synthwave']);
    expect(store.items.map((p) => p.id)).toEqual(['p1', 'p0']);
    expect(store.freshId).toBe('p1');
  });

  it('the saved line closes by itself after a few seconds', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const store = createPersonasStore(
        personasApi(async () => ({
          ok: true,
          data: { id: 'p1', name: 'Night drive', label: '', styleChips: [], seedPolicy: 'fixed' },
        })),
      );
      render(SavePersonaAction, { props: { track: take(), store, detail } });
      await fireEvent.click(await screen.findByRole('button', { name: 'Save as persona' }));
      await fireEvent.click(screen.getByRole('button', { name: 'Save persona' }));
      await screen.findByText('Saved persona Night drive. Find it under Styles.');
      await vi.advanceTimersByTimeAsync(6_000);
      expect(screen.queryByText('Saved persona Night drive. Find it under Styles.')).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it('keeps the dialog open with the reason when saving fails', async () => {
    const store = createPersonasStore(personasApi(async () => ({ ok: false, error: 'persona name taken' })));
    await store.load();
    render(SavePersonaAction, {
      props: { track: take({ seed: undefined }), store, detail: async () => ({ ok: false, error: 'x' }), autoload: false },
    });
    await fireEvent.click(screen.getByRole('button', { name: 'Save as persona' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Save persona' }));
    expect((await screen.findByRole('alert')).textContent).toBe(
      'This take has no recorded engine, so it cannot be shared as a recipe.',
    );
    expect(store.items.map((p) => p.id)).toEqual(['p0']);
  });

  it('a store error is shown in the dialog; not_ported hides the action', async () => {
    const store = createPersonasStore(personasApi(async () => ({ ok: false, error: 'persona name taken' })));
    await store.load();
    const r = render(SavePersonaAction, { props: { track: take(), store, detail, autoload: false } });
    await fireEvent.click(screen.getByRole('button', { name: 'Save as persona' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Save persona' }));
    expect((await screen.findByRole('alert')).textContent).toBe('persona name taken');
    expect(screen.getByRole('dialog')).toBeTruthy();
    r.unmount();
    const off = createPersonasStore(personasApi(async () => ({ ok: false, error: 'not_ported: personas' })));
    await off.load();
    await off.createFromTake({});
    render(SavePersonaAction, { props: { track: take(), store: off, detail, autoload: false } });
    expect(screen.queryByRole('button', { name: 'Save as persona' })).toBeNull();
  });
});

describe('CostMeter', () => {
  it("shows the take's costs once summary and settings are in", async () => {
    const fake = costApi();
    const store = createCostStore(() => fake.api);
    render(CostMeter, { props: { track: take({ createdAt: new Date(2026, 0, 31, 23, 30).getTime() }), store, pref: true } });
    const panel = await screen.findByRole('region', { name: 'What this take cost' });
    expect(fake.calls[0].args[0]).toMatchObject({ month: '2026-01' });
    expect(panel.textContent).toContain('$0.0050');
    expect(panel.textContent).toContain('1 h 2 min at 350 W, 0.4 Wh');
    expect(panel.textContent).toContain('Hosted music service (estimate)');
    expect(panel.textContent).toContain('Estimated, based on the vendor prices on 2026-01.');
  });

  it.each([
    ['switched off', { pref: false }, SUMMARY],
    ['no row for this take', {}, { ...SUMMARY, takes: [] }],
  ])('stays hidden when %s', async (_, props, summary) => {
    const fake = costApi({ summary: async () => ({ ok: true, data: summary }) });
    render(CostMeter, { props: { track: take(), store: createCostStore(() => fake.api), pref: true, ...props } });
    await flush();
    await flush();
    expect(screen.queryByRole('region')).toBeNull();
  });

  it('reads the show switch: only "0" hides it', async () => {
    localStorage.setItem('quarn.costMeter.show', '0');
    const fake = costApi();
    render(CostMeter, { props: { track: take(), store: createCostStore(() => fake.api) } });
    await flush();
    expect(fake.calls).toEqual([]);
    await waitFor(() => expect(screen.queryByRole('region')).toBeNull());
  });
});
