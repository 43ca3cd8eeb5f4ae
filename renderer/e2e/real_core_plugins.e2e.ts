// The Plugins screen against the real Core: the harness profile has the fake sidecar installed
// as a pack, and the Core has a catalog key but its catalog cannot be reached, so the Core's
// catalog reply fails. The installed pack must still be listed, rolled back to an older version
// on disk and removed.
import { existsSync, mkdirSync, readdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { CatalogService } from './support/catalog_service';
import { callCore, FAKE_SIDECAR, openOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';

const PACK = 'vx.test.proc';
const LOAD_FAILED = "Plugins couldn't be loaded. Check your connection and try again.";

let catalog: CatalogService;
let core: RealCore;
let app: RealApp;

const call = (channel: string, args: unknown[] = []) => callCore<unknown>(core, channel, args);

beforeAll(async () => {
  // The service's key and certificate, with an address where nothing listens (the discard port).
  catalog = await CatalogService.start();
  core = await startRealCore({ catalog: { base: 'https://127.0.0.1:9/v2', keyFile: catalog.keyFile, caFile: catalog.caFile } });
  app = await openOnRealCore(core);
});

afterAll(async () => {
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
  await catalog?.stop();
});

test('without the catalog the installed pack is listed with the load message, rolls back, and Remove takes it off disk', async () => {
  // What the screen is given: the catalog fails, the installed listing comes from the store.
  const catalog = await call('catalog:list');
  expect(catalog.ok).toBe(false);
  expect(catalog.error).toMatch(/^catalog fetch failed: /);
  expect(await call('plugins:list')).toEqual({ ok: true, data: [{ id: PACK, activeVersion: '1.0.0', versions: ['1.0.0'] }] });
  const plugins = join(core.profile, 'plugins');
  expect(existsSync(join(plugins, PACK, '1.0.0', 'manifest.json'))).toBe(true);

  // An older version of the same pack beside the active one, as an earlier install leaves it.
  const older = join(plugins, PACK, '0.9.0');
  mkdirSync(join(older, 'bin'), { recursive: true });
  const manifest = JSON.parse(readFileSync(join(plugins, PACK, '1.0.0', 'manifest.json'), 'utf8')) as Record<string, unknown>;
  writeFileSync(join(older, 'manifest.json'), JSON.stringify({ ...manifest, version: '0.9.0' }));
  symlinkSync(FAKE_SIDECAR, join(older, 'bin', 'fake'));

  const { page } = app;
  await page.getByRole('button', { name: 'Plugins' }).click();
  await page.getByRole('heading', { level: 1, name: 'Plugins' }).waitFor();
  const alert = page.getByRole('alert');
  await alert.getByText(LOAD_FAILED).waitFor({ timeout: 20_000 });
  expect(await alert.getByRole('button', { name: 'Report this' }).count()).toBe(1);
  const pack = page.getByRole('article', { name: PACK });
  await pack.getByText('Active 1.0.0').waitFor();
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-plugins-offline.png`, fullPage: true });

  // Roll back names where it goes, and the screen says where the pack is once it went there.
  const rollback = pack.getByRole('button', { name: 'Roll back' });
  expect(await rollback.getAttribute('title')).toBe('Switch to version 0.9.0');
  await rollback.click();
  await pack.getByText('Active 0.9.0').waitFor({ timeout: 20_000 });
  await page.getByRole('status').getByText(`${PACK} is now on version 0.9.0 (was 1.0.0).`).waitFor();
  expect(readFileSync(join(plugins, PACK, 'current.txt'), 'utf8').trim()).toBe('0.9.0');
  // Only two versions: rolling back again returns to the newer one, as its button says.
  expect(await rollback.getAttribute('title')).toBe('Switch to version 1.0.0');
  await rollback.click();
  await pack.getByText('Active 1.0.0').waitFor({ timeout: 20_000 });
  await page.getByRole('status').getByText(`${PACK} is now on version 1.0.0 (was 0.9.0).`).waitFor();
  expect(readFileSync(join(plugins, PACK, 'current.txt'), 'utf8').trim()).toBe('1.0.0');

  // Removing asks first, naming every version that goes; Cancel keeps them all.
  await pack.getByRole('button', { name: 'Remove' }).click();
  const confirm = page.getByRole('alertdialog', { name: `Remove ${PACK}?` });
  await confirm
    .getByText(
      `This deletes every installed version of ${PACK} (0.9.0, 1.0.0) from this computer. You can install it again from the catalog.`,
    )
    .waitFor();
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-plugins-remove-confirm.png`, fullPage: true });
  await confirm.getByRole('button', { name: 'Cancel' }).click();
  await confirm.waitFor({ state: 'detached' });
  expect(
    readdirSync(join(plugins, PACK))
      .filter((n) => !n.endsWith('.txt'))
      .sort(),
  ).toEqual(['0.9.0', '1.0.0']);
  await pack.getByRole('button', { name: 'Remove' }).click();
  await confirm.getByRole('button', { name: 'Remove' }).click();
  await pack.waitFor({ state: 'detached', timeout: 20_000 });
  await page.getByRole('status').getByText(`Removed ${PACK} from this computer.`).waitFor();
  expect(existsSync(join(plugins, PACK))).toBe(false);
  expect(readdirSync(plugins).filter((n) => !n.endsWith('.json'))).toEqual([]);
  expect(await call('plugins:list')).toEqual({ ok: true, data: [] });
  // The refresh after the action still cannot reach the catalog: its message stays. The Core's
  // built-in analysis providers remain, as provider cards.
  await alert.getByText(LOAD_FAILED).waitFor();
  await page.getByRole('article', { name: 'Quarn DSP' }).waitFor();
  expect(await page.getByText('No plugins in the catalog yet.').count()).toBe(0);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-plugins-removed.png`, fullPage: true });
});
