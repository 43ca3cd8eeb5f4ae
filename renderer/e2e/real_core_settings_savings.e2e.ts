// The savings meter card against the real Core: below the section cards, this month's figures
// from the Core's cost summary, the price table edited and saved into the profile's
// "cost-meter.json", and a malformed table refused by the Core with its reason while the stored
// table and the typed draft both stay.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { callCore, openOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';

let core: RealCore;
let app: RealApp;

beforeAll(async () => {
  core = await startRealCore();
  app = await openOnRealCore(core);
});

afterAll(async () => {
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
});

test('the month is summed, the price table is saved, and a malformed table is refused without loss', async () => {
  const { page } = app;
  const file = join(core.profile, 'cost-meter.json');
  await page.getByRole('button', { name: 'Settings' }).click();
  const card = page.getByRole('region', { name: 'Made on this computer' });
  await card.getByText('No takes made here yet this month.').waitFor({ timeout: 20_000 });
  await card
    .getByText('Estimated, based on Typical published plan: about 10 USD for 250 songs prices on', { exact: false })
    .waitFor();
  // Below the grid, above the features in preview.
  const below = await page.evaluate(() => {
    const grid = document.querySelector('.grid')!;
    const saved = document.querySelector('[aria-labelledby="saved-title"]')!;
    const gates = document.querySelector('[aria-labelledby="gates-title"]')!;
    return (
      !!(grid.compareDocumentPosition(saved) & Node.DOCUMENT_POSITION_FOLLOWING) &&
      !!(saved.compareDocumentPosition(gates) & Node.DOCUMENT_POSITION_FOLLOWING)
    );
  });
  expect(below).toBe(true);

  await card.getByRole('button', { name: 'Edit prices' }).click();
  const form = card.getByRole('form', { name: 'Price table' });
  await form.getByText(/^Blank uses the estimate: .+\.$/).waitFor();
  await form.getByLabel('Electricity price per kWh').fill('0.3');
  await form.getByRole('button', { name: 'Add a row' }).click();
  await form.getByLabel('Name, row 3').fill('My studio plan');
  await form.getByLabel('Price per take, row 3').fill('0.25');
  await form.getByLabel('Compare against').selectOption({ label: 'My studio plan' });
  await form.getByRole('button', { name: 'Save prices' }).click();
  await form.getByRole('status').getByText('Saved.').waitFor({ timeout: 20_000 });
  const stored = JSON.parse(readFileSync(file, 'utf8')) as Record<string, unknown>;
  expect(stored).toMatchObject({ watts: null, ratePerKwh: 0.3, saasId: 'custom-3' });
  expect((stored.saasTable as { label: string; pricePerTake: number }[])[2]).toMatchObject({
    label: 'My studio plan',
    pricePerTake: 0.25,
  });
  await card.getByText('Estimated, based on your own prices on', { exact: false }).waitFor({ timeout: 20_000 });
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-settings-savings-saved.png`, fullPage: true });

  // A row without a name: the Core refuses the table, the file keeps the saved one, the draft stays.
  const before = readFileSync(file, 'utf8');
  await form.getByLabel('Name, row 1').fill('');
  await form.getByRole('button', { name: 'Save prices' }).click();
  await form.getByRole('status').getByText('price row "" is not valid').waitFor({ timeout: 20_000 });
  expect(readFileSync(file, 'utf8')).toBe(before);
  expect(await form.getByLabel('Name, row 1').inputValue()).toBe('');
  expect(await form.getByLabel('Name, row 3').inputValue()).toBe('My studio plan');
  const view = await callCore<{ settings: { saasTable: { label: string }[] } }>(core, 'cost:settings');
  expect(view.data!.settings.saasTable.map((r) => r.label)).toContain('My studio plan');
  expect(view.data!.settings.saasTable.every((r) => r.label !== '')).toBe(true);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-settings-savings-refused.png`, fullPage: true });

  // Hidden, only the heading and the switch are left.
  await card.getByRole('switch', { name: /Show savings meter/ }).click();
  expect(await page.evaluate(() => localStorage.getItem('quarn.costMeter.show'))).toBe('0');
  expect(await card.getByRole('button', { name: 'Edit prices' }).count()).toBe(0);
  expect(await card.getByRole('form').count()).toBe(0);
  expect(existsSync(file)).toBe(true);
});
