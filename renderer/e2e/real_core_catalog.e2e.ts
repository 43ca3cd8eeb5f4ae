// Installing from the signed catalog against the real Core: a catalog service on 127.0.0.1 (HTTPS,
// signed with a key made for this run) lists a skin pack whose model carries licence terms. The
// user reads the terms, watches the download's progress, updates to a newer catalog version
// without being asked again, rolls back to the first version and removes the pack; the files on
// disk and the Core's own answers follow each step.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { CatalogService } from './support/catalog_service';
import { callCore, PROGRAM_VERSION, openOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';

const PACK = 'vx.test.dusk';
const NAME = 'Dusk skin';
const NOTICE = {
  spdx: 'CC-BY-NC-4.0',
  model: 'dusk-palette',
  summary: 'The palette model may be used for non-commercial work only.',
  termsUrl: 'https://example.invalid/dusk-terms',
  revision: 'r3',
};

let catalog: CatalogService;
let core: RealCore;
let app: RealApp;

function pattern(size: number, seed: number): Buffer {
  const out = Buffer.alloc(size);
  for (let i = 0; i < size; i++) out[i] = (i * 31 + seed) & 0xff;
  return out;
}

function manifest(version: string, file: Record<string, unknown>): Record<string, unknown> {
  return {
    id: PACK,
    name: NAME,
    version,
    kind: 'skin',
    hostMinVersion: PROGRAM_VERSION,
    capabilities: [],
    assets: [file],
    license: 'MIT',
    author: { name: 'Quarn tests' },
    modelLicenses: [NOTICE],
  };
}

type Installed = { id: string; activeVersion: string | null; versions: string[] };

/** The Core's record of the catalog pack (the harness's own pack is listed beside it). */
async function installed(): Promise<Installed | undefined> {
  const listed = await call('plugins:list');
  expect(listed.ok).toBe(true);
  return (listed.data as Installed[]).find((p) => p.id === PACK);
}

const call = (channel: string, args: unknown[] = []) => callCore<unknown>(core, channel, args);

const FIRST = pattern(4 << 20, 1);
const SECOND = pattern(1 << 20, 2);

beforeAll(async () => {
  catalog = await CatalogService.start();
  catalog.publish([manifest('1.0.0', catalog.asset({ path: 'dusk-1.0.0.bin', bytes: FIRST }))]);
  core = await startRealCore({ catalog });
  app = await openOnRealCore(core);
});

afterAll(async () => {
  catalog?.releaseAll();
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
  await catalog?.stop();
});

test('install with the licence and progress, update, roll back and remove a pack from the signed catalog', async () => {
  const { page } = app;
  const plugins = join(core.profile, 'plugins');
  await page.getByRole('button', { name: 'Plugins' }).click();
  await page.getByRole('heading', { level: 1, name: 'Plugins' }).waitFor();
  const pack = page.getByRole('article', { name: NAME });
  await pack.getByText('Available 1.0.0').waitFor({ timeout: 20_000 });
  expect(await page.getByRole('alert').count()).toBe(0);
  // The Core verified the catalog with the run's key and kept the pair.
  expect(catalog.requests).toContain('/v2/catalog.json.sig');

  // The terms come first; nothing is downloaded before they are acknowledged.
  const held = catalog.hold('dusk-1.0.0.bin');
  await pack.getByRole('button', { name: 'Install' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByRole('heading', { name: `Read before downloading ${NAME}` }).waitFor();
  await dialog.getByText(NOTICE.summary).waitFor();
  expect(catalog.requests.filter((p) => p.startsWith('/files/'))).toEqual([]);
  await dialog.getByRole('switch', { name: /I have read these terms/ }).click();
  await dialog.getByRole('button', { name: 'Acknowledge and download' }).click();

  // Mid-download: the card's bar and the download list show the Core's progress.
  await held.started;
  await pack.getByRole('progressbar', { name: `Download of ${NAME}` }).waitFor({ timeout: 20_000 });
  const downloads = page.getByRole('region', { name: 'Downloads' });
  await downloads.getByText(/^Downloading \d+% · [\d.]+ [KM]?B \/ 4\.0 MB$/).waitFor({ timeout: 20_000 });
  await pack.getByText(/^\d+% · [\d.]+ [KM]?B \/ 4\.0 MB$/).waitFor();
  expect(await pack.getByRole('button', { name: 'Cancel' }).isEnabled()).toBe(true);
  const log = (await call('plugins:model-license-log')).data as { pluginId: string; model: string; revision: string }[];
  expect(log.map((a) => [a.pluginId, a.model, a.revision])).toEqual([[PACK, NOTICE.model, NOTICE.revision]]);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-catalog-installing.png`, fullPage: true });
  held.release();

  await pack.getByText('Active 1.0.0').waitFor({ timeout: 20_000 });
  expect(await pack.getByRole('progressbar').count()).toBe(0);
  expect(readFileSync(join(plugins, PACK, '1.0.0', 'dusk-1.0.0.bin')).equals(FIRST)).toBe(true);
  expect(readFileSync(join(plugins, PACK, 'current.txt'), 'utf8').trim()).toBe('1.0.0');
  await downloads.getByText('Recent downloads').click();
  await downloads.getByText('Completed').waitFor();
  expect(await page.getByRole('alert').count()).toBe(0);

  // A newer version in the catalog: Update installs it without asking for the same terms again.
  catalog.publish([manifest('1.1.0', catalog.asset({ path: 'dusk-1.1.0.bin', bytes: SECOND }))]);
  await page.getByRole('button', { name: 'Refresh' }).click();
  await pack.getByText('update 1.1.0').waitFor({ timeout: 20_000 });
  await pack.getByRole('button', { name: 'Update' }).click();
  await pack.getByText('Active 1.1.0').waitFor({ timeout: 20_000 });
  expect(await page.getByRole('dialog').count()).toBe(0);
  expect(await installed()).toEqual({ id: PACK, activeVersion: '1.1.0', versions: ['1.0.0', '1.1.0'] });

  // Roll back to the first version, then remove the pack. The line that says where the pack went
  // does not move the cards: the pointer stays on the card it pressed.
  await expect.poll(() => page.getByRole('list', { name: 'Current downloads' }).count()).toBe(0);
  // Where the card sits in the page, whatever the view's scroll position.
  const cardAt = () => pack.evaluate((el) => el.getBoundingClientRect().top + el.closest('main')!.scrollTop);
  const before = await cardAt();
  await pack.getByRole('button', { name: 'Roll back' }).click();
  await pack.getByText('Active 1.0.0').waitFor({ timeout: 20_000 });
  await page.getByRole('status').getByText(`${NAME} is now on version 1.0.0 (was 1.1.0).`).waitFor();
  expect(await cardAt()).toBe(before);
  expect(readFileSync(join(plugins, PACK, 'current.txt'), 'utf8').trim()).toBe('1.0.0');
  // The catalog's newer version is installed already: no update is offered, a roll back is.
  expect(await pack.getByRole('button', { name: 'Update' }).count()).toBe(0);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-catalog-rolled-back.png`, fullPage: true });

  await pack.getByRole('button', { name: 'Remove' }).click();
  // Removing takes every version: the program asks first.
  await page
    .getByRole('alertdialog', { name: `Remove ${NAME}?` })
    .getByRole('button', { name: 'Remove' })
    .click();
  await pack.getByText('Available 1.1.0').waitFor({ timeout: 20_000 });
  expect(existsSync(join(plugins, PACK))).toBe(false);
  expect(await installed()).toBeUndefined();
  expect(await page.getByRole('alert').count()).toBe(0);
});
