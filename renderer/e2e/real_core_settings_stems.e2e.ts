// The stems settings card against the real Core with the harness's separator pack: the separator
// and the place separation runs are chosen on the card, the Core keeps them, and the card shows
// them again when the section opens afresh.
import { afterAll, beforeAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { callCore, openOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';

let core: RealCore;
let app: RealApp;
const SEPARATOR = 'vx.test.stems';

type Snapshot = {
  settings: { defaultProvider?: string; backend: string };
  providers: { id: string; label: string; ready: boolean }[];
};

beforeAll(async () => {
  core = await startRealCore({ stemSeparator: 'ok' });
  app = await openOnRealCore(core);
  app.page.setDefaultTimeout(20_000);
}, 60_000);

afterAll(async () => {
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
});

test('a separator and a compute choice are saved by the Core and shown again', async () => {
  const { page } = app;
  // The separator pack starts with the Core's plug-ins, after the first page load.
  await expect
    .poll(async () => (await callCore<Snapshot>(core, 'stems:snapshot')).data?.providers.map((p) => p.id) ?? [], {
      timeout: 30_000,
      interval: 250,
    })
    .toContain(SEPARATOR);
  const open = async () => {
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.locator('.settings .card[data-section="stems"]').click();
    return page.getByRole('region', { name: 'Stems' });
  };
  let card = await open();
  const separators = card.getByRole('radiogroup', { name: 'Default stem separator' });
  const separator = separators.getByRole('radio').first();
  await separator.waitFor();
  await separator.click();
  await expect
    .poll(async () => (await callCore<Snapshot>(core, 'stems:snapshot')).data?.settings.defaultProvider)
    .toBe(SEPARATOR);
  const where = card.getByRole('radiogroup', { name: 'Where separation runs' });
  await where.getByRole('radio', { name: /CPU only/ }).check();
  await expect.poll(async () => (await callCore<Snapshot>(core, 'stems:snapshot')).data?.settings.backend).toBe('cpu');
  expect(await card.getByRole('alert').count()).toBe(0);

  // Back to the cards and in again: the card reads the Core's settings afresh.
  await page.getByRole('button', { name: 'All settings' }).click();
  card = await open();
  await expect.poll(() => card.getByRole('radio', { name: /CPU only/ }).isChecked()).toBe(true);
  expect(await card.getByRole('radiogroup', { name: 'Default stem separator' }).getByRole('radio').first().isChecked()).toBe(
    true,
  );
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-settings-stems.png`, fullPage: true });
});
