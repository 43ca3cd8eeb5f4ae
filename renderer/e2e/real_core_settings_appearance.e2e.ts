// The appearance card against the real Core's page: a token of the current skin is edited and
// applied to the page, the edits are exported as a skin file, cleared, and imported again from
// that file; a malformed file is refused and the edits stay.
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { callCore, openOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';

let core: RealCore;
let app: RealApp;
let dir: string;

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), 'quarn-e2e-appearance-'));
  core = await startRealCore();
  app = await openOnRealCore(core);
  app.page.setDefaultTimeout(20_000);
}, 60_000);

afterAll(async () => {
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('a token edited, the skin exported, cleared and imported again', async () => {
  const { page } = app;
  const rootVar = (name: string) =>
    page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.locator('.settings .card[data-section="appearance"]').click();
  const card = page.getByRole('region', { name: 'Appearance' });
  await card.getByRole('button', { name: /Infernal/ }).click();
  await expect.poll(() => page.evaluate(() => document.documentElement.dataset.skin)).toBe('infernal');

  await card.getByRole('button', { name: 'Edit current skin' }).click();
  await card.getByPlaceholder('Filter tokens…').fill('accent');
  const value = card.getByLabel('color.accent value');
  await value.fill('#12ab34');
  await value.press('Enter');
  await expect.poll(() => rootVar('--color-accent')).toBe('#12ab34');
  await card.getByText('1 edited').waitFor();
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-settings-appearance-edited.png`, fullPage: true });

  const [download] = await Promise.all([page.waitForEvent('download'), card.getByRole('button', { name: /^Export/ }).click()]);
  expect(download.suggestedFilename()).toBe('quarn-skin-infernal-custom.quarn-skin');
  const saved = join(dir, download.suggestedFilename());
  await download.saveAs(saved);
  const file = JSON.parse(readFileSync(saved, 'utf8')) as Record<string, unknown>;
  expect(file).toEqual({
    id: 'quarn.skin.infernal.custom',
    name: 'Infernal (custom)',
    version: '1.0.0',
    extends: 'infernal',
    tokens: { 'color.accent': '#12ab34' },
    theme: 'dark',
  });

  // The edits go; the skin's own accent is back.
  await card.getByRole('button', { name: 'Reset all' }).click();
  await expect.poll(() => rootVar('--color-accent')).not.toBe('#12ab34');
  await card.getByRole('button', { name: 'Dark 3D' }).click();

  // A malformed file is refused with its reason and changes nothing.
  const bad = join(dir, 'broken.quarn-skin');
  writeFileSync(bad, '{"tokens": ');
  await card.getByLabel('Skin file').setInputFiles(bad);
  await card.getByRole('alert').getByText('Not a valid .quarn-skin file (could not parse JSON).').waitFor();
  expect(await page.evaluate(() => document.documentElement.dataset.skin)).toBe('dark-3d');

  // The exported file brings the edit back onto its base skin, which becomes the current one.
  await card.getByLabel('Skin file').setInputFiles(saved);
  await card
    .getByRole('status')
    .getByText('Imported “Infernal (custom)” — 1 token(s) onto the infernal skin. Unsigned sideload (not from the catalog).')
    .waitFor();
  await expect.poll(() => page.evaluate(() => document.documentElement.dataset.skin)).toBe('infernal');
  await expect.poll(() => rootVar('--color-accent')).toBe('#12ab34');
  expect(await card.getByRole('button', { name: /Infernal/ }).getAttribute('aria-pressed')).toBe('true');

  // The choice and the edit outlive a reload of the page.
  await page.reload();
  await expect.poll(() => page.evaluate(() => document.documentElement.dataset.skin)).toBe('infernal');
  await expect.poll(() => rootVar('--color-accent')).toBe('#12ab34');
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.locator('.settings .card[data-section="appearance"]').click();
  await page.getByRole('region', { name: 'Appearance' }).getByText('1 edited').waitFor();
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-settings-appearance-imported.png`, fullPage: true });
});

test('an edit the Core has not stored yet outlives a reload of the page', async () => {
  const { page } = app;
  await page.reload();
  // The Core answers preference writes late, as a busy machine's disk does: the page reloads
  // while the edit is still on its way. The writes are held until the reloaded page was looked at.
  let held = 0;
  let answerWrites!: () => void;
  const writesAnswered = new Promise<void>((resolve) => (answerWrites = resolve));
  const prefsWrite = (url: URL) => decodeURIComponent(url.pathname) === '/v1/ipc/renderer-prefs:set';
  await page.route(prefsWrite, async (route) => {
    held += 1;
    await writesAnswered;
    await route.continue().catch(() => {});
  });
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  await page.locator('.settings .card[data-section="appearance"]').click();
  const card = page.getByRole('region', { name: 'Appearance' });
  await card.getByRole('button', { name: 'Edit current skin' }).click();
  await card.getByPlaceholder('Filter tokens…').fill('inset');
  const value = card.getByLabel('color.bg.inset value');
  await value.fill('#345678');
  await value.press('Enter');
  await expect.poll(() => held).toBeGreaterThan(0);

  await page.reload();
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  await page.locator('.settings .card[data-section="appearance"]').click();
  await page.getByRole('region', { name: 'Appearance' }).getByText('2 edited').waitFor();
  await expect
    .poll(() => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--color-bg-inset').trim()))
    .toBe('#345678');
  answerWrites();
  await page.unroute(prefsWrite);

  // Sent again after the reload, the edit reaches the Core.
  await expect
    .poll(async () => {
      const r = await callCore(core, 'renderer-prefs:get');
      return String((r.data as Record<string, unknown>)['quarn.skin.overrides'] ?? '');
    })
    .toContain('#345678');
});
