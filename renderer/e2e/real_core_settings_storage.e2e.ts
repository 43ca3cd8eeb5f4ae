// The data location and model shelf cards against the real Core: the data folder the Core uses,
// a move chosen through the shell's folder dialog and kept for the next start, and a model pack
// removed from the shelf (its folder gone from the profile).
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { callCore, openOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';

let core: RealCore;
let app: RealApp;
let dir: string;
let target: string;

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), 'quarn-storage-'));
  target = join(dir, 'Big disk');
  const { mkdirSync } = await import('node:fs');
  mkdirSync(target);
  core = await startRealCore({ pickDir: target });
  app = await openOnRealCore(core, { shell: true });
});

afterAll(async () => {
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
  rmSync(dir, { recursive: true, force: true });
});

test('the data location, a move kept for the next start, and a model removed from the shelf', async () => {
  const { page } = app;
  const location = await callCore<{ dataPath: string }>(core, 'storage:location');
  expect(location.ok).toBe(true);
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.locator('.grid .card[data-section="storage"]').click();
  const card = page.getByRole('region', { name: 'Data location' });
  await card.getByText(location.data!.dataPath, { exact: true }).waitFor({ timeout: 20_000 });
  await card.getByText('Settings, logs, and protected credentials stay in the app profile.', { exact: false }).waitFor();

  await card.getByRole('button', { name: 'Choose data folder…' }).click();
  await card.getByText('Quarn will move managed data to').waitFor({ timeout: 20_000 });
  const moved = await callCore<{ dataPath: string; pendingDataPath?: string }>(core, 'storage:location');
  expect(moved.data?.pendingDataPath).toBeTruthy();
  await card.getByText(moved.data!.pendingDataPath!, { exact: true }).waitFor();
  await card.getByRole('button', { name: 'Restart and move data' }).waitFor();
  expect(await card.getByRole('alert').count()).toBe(0);

  const shelf = page.getByRole('region', { name: 'Model shelf' });
  const rows = shelf.locator('li');
  await expect.poll(() => rows.count(), { timeout: 20_000 }).toBeGreaterThan(0);
  const listed = await callCore<{ pluginId: string; name: string }[]>(core, 'models:shelf');
  expect(listed.ok).toBe(true);
  const first = listed.data![0];
  const row = shelf.locator(`li[data-plugin="${first.pluginId}"]`);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-settings-storage.png`, fullPage: true });

  await row.getByRole('button', { name: 'Remove' }).click();
  await row.getByText(`Remove ${first.name || first.pluginId}?`).waitFor();
  await row.getByRole('button', { name: 'Cancel' }).click();
  expect((await callCore<unknown[]>(core, 'models:shelf')).data).toHaveLength(listed.data!.length);

  await row.getByRole('button', { name: 'Remove' }).click();
  await row.getByRole('button', { name: 'Remove' }).click();
  await shelf
    .getByRole('status')
    .getByText(/^Freed \d/)
    .waitFor({ timeout: 20_000 });
  await row.waitFor({ state: 'detached' });
  const after = await callCore<{ pluginId: string }[]>(core, 'models:shelf');
  expect(after.data!.map((e) => e.pluginId)).not.toContain(first.pluginId);
  expect(existsSync(join(core.profile, 'plugins', first.pluginId))).toBe(false);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-settings-storage-removed.png`, fullPage: true });
});
