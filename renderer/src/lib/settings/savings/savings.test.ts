import { fireEvent, render, screen, waitFor, within } from '@testing-library/svelte';
import { beforeEach, describe, expect, it } from 'vitest';
import type { Reply } from '../../core/reply';
import { createCostStore, energyText, moneyText, type CostApi, type CostSettings } from '../../songtools/cost_meter.svelte';
import { flush, installFakeCore } from '../../../test/fakes';
import Settings from '../Settings.svelte';
import SavedCard from './SavedCard.svelte';
import { draftToSave, monthRequest, NOT_NUMBERS, withoutRow } from './savings';

const NOW = new Date(2026, 11, 20, 10, 0).getTime();

const SETTINGS: CostSettings = {
  watts: null,
  ratePerKwh: 0.15,
  currency: '$',
  saasId: 'svc',
  saasTable: [
    { id: 'svc', label: 'Hosted music', pricePerTake: 0.1, source: 'the vendor', asOf: '2026-01' },
    { id: 'other', label: 'Other service', pricePerTake: 0.2, source: '', asOf: '' },
  ],
};
const view = (settings: CostSettings = SETTINGS) => ({ settings, estimatedWatts: 249.6, estimateBasis: 'NVIDIA card, 8 GB' });
const summary = (over: Record<string, unknown> = {}) => ({
  currency: '$',
  watts: 250,
  saasLabel: 'Hosted music',
  takes: [
    { trackId: 'a', localCost: 0.01, engineSeconds: 60, kwh: 0.25, saasEstimate: 0.1 },
    { trackId: 'b', localCost: 0.01, engineSeconds: 60, kwh: 0.25, saasEstimate: 0.1 },
  ],
  saved: 0.18,
  localCost: 0.02,
  kwh: 0.5,
  saasEstimate: 0.2,
  ...over,
});

function costApi(answers: Partial<Record<keyof CostApi, (...a: any[]) => Promise<Reply<unknown>>>> = {}) {
  const calls: { name: string; args: unknown[] }[] = [];
  const wrap =
    (name: keyof CostApi, fallback: () => Reply<unknown>) =>
    async (...args: unknown[]) => {
      calls.push({ name, args });
      return answers[name] ? answers[name]!(...args) : fallback();
    };
  const api: CostApi = {
    summary: wrap('summary', () => ({ ok: true, data: summary() })),
    settings: wrap('settings', () => ({ ok: true, data: view() })),
    setSettings: wrap('setSettings', () => ({ ok: true, data: view(calls.at(-1)!.args[0] as CostSettings) })),
  };
  return { api, calls, of: (name: string) => calls.filter((c) => c.name === name) };
}

const renderCard = (fake: ReturnType<typeof costApi>) =>
  render(SavedCard, { props: { store: createCostStore(() => fake.api), now: () => NOW, trackCount: () => 0 } });

beforeEach(() => localStorage.clear());

describe('the savings texts', () => {
  it.each([
    [0.004, '$0.0040'],
    [0.01, '$0.01'],
    [-0.25, '-$0.25'],
  ])('money %s reads %s', (x, text) => expect(moneyText('$', x)).toBe(text));

  it.each([
    [0.5, '500.0 Wh'],
    [2, '2.00 kWh'],
  ])('energy %s kWh reads %s', (kwh, text) => expect(energyText(kwh)).toBe(text));

  it('asks for the local month with its offset', () => {
    const r = monthRequest(NOW);
    expect(r.month).toBe('2026-12');
    expect(r.utcOffsetMinutes).toBe(-new Date(NOW).getTimezoneOffset() || 0);
  });

  it('saves a blank watts field as null, refuses a price that is not a number, and moves the choice off a removed row', () => {
    expect(draftToSave(SETTINGS, null)).toEqual({ settings: { ...SETTINGS, watts: null } });
    expect(draftToSave(SETTINGS, Number.NaN)).toEqual({ settings: { ...SETTINGS, watts: null } });
    expect(draftToSave(SETTINGS, 300)).toEqual({ settings: { ...SETTINGS, watts: 300 } });
    expect(draftToSave({ ...SETTINGS, ratePerKwh: null as unknown as number }, 1)).toEqual({ problem: NOT_NUMBERS });
    const badRow = { ...SETTINGS, saasTable: [{ ...SETTINGS.saasTable[0], pricePerTake: Number.NaN }] };
    expect(draftToSave(badRow, 1)).toEqual({ problem: NOT_NUMBERS });
    expect(withoutRow(SETTINGS, 0)).toMatchObject({ saasId: 'other', saasTable: [{ id: 'other' }] });
    expect(withoutRow(SETTINGS, 1)).toMatchObject({ saasId: 'svc', saasTable: [{ id: 'svc' }] });
    const one = { ...SETTINGS, saasTable: [SETTINGS.saasTable[0]] };
    expect(withoutRow(one, 0)).toBe(one);
  });
});

describe('the savings card', () => {
  it('sums the month and names where the prices come from', async () => {
    const fake = costApi();
    renderCard(fake);
    const card = await screen.findByRole('region', { name: 'Made on this computer' });
    const text = () => (card.textContent ?? '').replace(/\s+/g, ' ');
    await waitFor(() => expect(text()).toContain('This month you saved about $0.18'));
    expect(text()).toContain('2 takes: $0.02 of electricity (500.0 Wh) against $0.20 at Hosted music');
    expect(text()).toContain('Estimated, based on the vendor prices on 2026-01.');
    expect(fake.of('summary')[0].args[0]).toEqual(monthRequest(NOW));
  });

  it.each([
    ['a negative saving', summary({ saved: -0.05 }), 'This month, electricity cost about $0.05 more than the hosted estimate'],
    ['no takes', summary({ takes: [] }), 'No takes made here yet this month.'],
    ['one take', summary({ takes: [summary().takes[0]] }), '1 take: '],
  ])('reads %s', async (_, data, text) => {
    const fake = costApi({ summary: async () => ({ ok: true, data }) });
    renderCard(fake);
    const card = await screen.findByRole('region', { name: 'Made on this computer' });
    await waitFor(() => expect((card.textContent ?? '').replace(/\s+/g, ' ')).toContain(text));
  });

  it('hidden, it shows the heading and the switch only and loads no summary', async () => {
    localStorage.setItem('quarn.costMeter.show', '0');
    const fake = costApi();
    renderCard(fake);
    const card = await screen.findByRole('region', { name: 'Made on this computer' });
    expect(within(card).queryByRole('button', { name: 'Edit prices' })).toBeNull();
    expect(fake.of('summary')).toHaveLength(0);
    const toggle = within(card).getByRole('switch', { name: /Show savings meter/ });
    await fireEvent.click(toggle);
    expect(localStorage.getItem('quarn.costMeter.show')).toBe('1');
    await waitFor(() => expect(fake.of('summary')).toHaveLength(1));
  });

  it('disappears when the Core has no cost channels', async () => {
    const fake = costApi({ settings: async () => ({ ok: false, error: 'No handler registered for cost:settings' }) });
    renderCard(fake);
    await flush();
    await flush();
    expect(screen.queryByRole('region', { name: 'Made on this computer' })).toBeNull();
  });

  it('edits the table: adds a row, saves null watts, reloads; a refused save keeps the draft and shows why', async () => {
    let refuse = false;
    const fake = costApi({
      setSettings: async (s: CostSettings) =>
        refuse ? { ok: false, error: 'invalid_settings: price row "" is not valid' } : { ok: true, data: view(s) },
    });
    renderCard(fake);
    const card = await screen.findByRole('region', { name: 'Made on this computer' });
    await fireEvent.click(await within(card).findByRole('button', { name: 'Edit prices' }));
    const form = within(card).getByRole('form', { name: 'Price table' });
    expect((within(form).getByLabelText('Computer power while making music (watts)') as HTMLInputElement).placeholder).toBe(
      '250',
    );
    expect(form.textContent).toContain('Blank uses the estimate: NVIDIA card, 8 GB.');
    await fireEvent.click(within(form).getByRole('button', { name: 'Add a row' }));
    const name3 = within(form).getByLabelText('Name, row 3') as HTMLInputElement;
    expect(name3.value).toBe('My service 3');
    expect((within(form).getByLabelText('Price date, row 3') as HTMLInputElement).value).toBe('2026-12');
    await fireEvent.click(within(form).getByRole('button', { name: 'Save prices' }));
    await waitFor(() => expect(fake.of('setSettings')).toHaveLength(1));
    await within(form).findByText('Saved.');
    const sent = fake.of('setSettings')[0].args[0] as CostSettings;
    expect(sent.watts).toBeNull();
    expect(sent.saasTable.map((r) => r.id)).toEqual(['svc', 'other', 'custom-3']);
    // The save counter asks for the month again.
    await waitFor(() => expect(fake.of('summary')).toHaveLength(2));

    refuse = true;
    await fireEvent.input(name3, { target: { value: '' } });
    await fireEvent.click(within(form).getByRole('button', { name: 'Save prices' }));
    await within(form).findByText('price row "" is not valid');
    expect((within(form).getByLabelText('Name, row 3') as HTMLInputElement).value).toBe('');
    expect(within(form).getAllByRole('button', { name: 'Remove' })).toHaveLength(3);

    const price = within(form).getByLabelText('Price per take, row 1') as HTMLInputElement;
    await fireEvent.input(price, { target: { value: '' } });
    const before = fake.of('setSettings').length;
    await fireEvent.click(within(form).getByRole('button', { name: 'Save prices' }));
    await within(form).findByText(NOT_NUMBERS);
    expect(fake.of('setSettings')).toHaveLength(before);
  });
});

describe('the savings card in the Settings frame', () => {
  it('sits below the grid and before the features in preview, and no section holds it', async () => {
    installFakeCore({
      'cost:settings': { ok: true, data: view() },
      'cost:summary': { ok: true, data: summary() },
      'feedback:last-diag-ref': { ok: true, data: null },
    });
    const r = render(Settings);
    const card = await screen.findByRole('region', { name: 'Made on this computer' });
    const grid = r.container.querySelector('.grid')!;
    expect(grid.compareDocumentPosition(card) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    const gates = screen.getByText('Features in preview');
    expect(card.compareDocumentPosition(gates) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: /Feedback/ }));
    expect(screen.getByRole('region', { name: 'Feedback' })).toBeTruthy();
    expect(screen.queryByRole('region', { name: 'Made on this computer' })).toBeNull();
  });
});
