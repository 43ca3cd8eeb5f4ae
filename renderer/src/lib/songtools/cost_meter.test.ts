import { render, screen, waitFor } from '@testing-library/svelte';
import { describe, expect, it } from 'vitest';
import { flush } from '../../test/fakes';
import type { Reply } from '../core/reply';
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
import { take } from './song_tools_fixtures';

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
