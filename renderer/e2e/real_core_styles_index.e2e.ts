// The style picker's community trainings through the real Core: a community trainings index
// served over HTTPS on 127.0.0.1 and signed at test time with the key the harness trusts. The
// picker on the Create page opens the community browser, which lists the index's trainings
// newest first with the mark of the user's own; a newer index arrives on Refresh, and a copy
// whose signature does not verify changes nothing that is shown.
import { createHash, randomUUID } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { CatalogService } from './support/catalog_service';
import { fakeEngineProfile } from './support/fake_engine';
import { callCore, openOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';

// The file addresses of an index never follow an overridden base: they name the build's own
// trainings location. Listing reads none of them.
const FILES = 'https://dist.quarn.example/trainings/';

let root: string;
let catalog: CatalogService;
let core: RealCore;
let app: RealApp;
const installId = randomUUID();

const hex = (text: string) => createHash('sha256').update(text).digest('hex');

function training(
  n: number,
  name: string,
  categories: string[],
  updatedAt: string,
  opts: { tags?: string[]; mine?: boolean } = {},
): Record<string, unknown> {
  const id = `tr-${n.toString(16).padStart(16, '0')}`;
  return {
    id,
    name,
    version: 1,
    categories,
    tags: opts.tags ?? [],
    bytes: 2_500_000,
    sha256: hex(`${id}-weights`),
    files: [
      { name: 'adapter.safetensors', sha256: hex(`${id}-file`), url: `${FILES}${id}/adapter.safetensors`, bytes: 2_500_000 },
    ],
    previewUrl: null,
    createdAt: '2026-11-01T00:00:00Z',
    updatedAt,
    downloadCount: 12,
    minAppVersion: null,
    originHash: hex(opts.mine ? installId : `someone-${n}`),
  };
}

const FIRST = [
  training(1, 'Dusty Tape Loops', ['texture'], '2026-11-10T00:00:00Z', { tags: ['lofi', 'tape'] }),
  training(2, 'Swing Pocket', ['groove'], '2026-12-01T00:00:00Z', { mine: true }),
];
const NEWER = [...FIRST, training(3, 'Glass Pads', ['texture'], '2026-12-15T00:00:00Z')];

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), 'quarn-e2e-styles-index-'));
  const { profile } = fakeEngineProfile(root, { id: 'vx.test.ace', name: 'Test engine' });
  // This installation's id, known up front so that one training can be its own.
  writeFileSync(join(profile, 'install-id'), `${installId}\n`);
  catalog = await CatalogService.start();
  catalog.publish([]);
  catalog.publishTrainings(FIRST);
  core = await startRealCore({ profile, catalog, trainingsIndex: catalog.trainingsBase });
  app = await openOnRealCore(core);
});

afterAll(async () => {
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
  await catalog?.stop();
  if (root) rmSync(root, { recursive: true, force: true });
});

test('the style picker lists the signed index of community trainings through the real Core', async () => {
  const { page } = app;
  const create = page.getByRole('button', { name: 'Create', exact: true });
  await expect.poll(() => create.isDisabled(), { timeout: 20_000 }).toBe(false);
  await create.click();
  const view = page.locator('[data-view="generate"]');
  await view.getByRole('button', { name: /^Style/ }).click();
  await view.getByText('No styles in your library yet.').waitFor();
  await view.getByRole('button', { name: 'Browse more…' }).click();

  const browser = page.getByRole('dialog', { name: 'Browse community trainings' });
  const grid = browser.getByRole('list', { name: 'Community trainings' });
  const names = () => grid.getByRole('heading', { level: 4 }).allTextContents();
  await grid.waitFor({ timeout: 20_000 }).catch(async (e: unknown) => {
    throw new Error(`${String(e)}; shown: ${await browser.innerText()}; ${core.stderr().slice(-2000)}`);
  });
  expect(await names()).toEqual(['Swing Pocket', 'Dusty Tape Loops']);
  expect(catalog.requests).toEqual(expect.arrayContaining(['/trainings/index.json', '/trainings/index.json.sig']));
  const mine = grid.getByRole('listitem').filter({ hasText: 'Swing Pocket' });
  await mine.getByText('Yours', { exact: true }).waitFor();
  await mine.getByText('Groove', { exact: true }).waitFor();
  const theirs = grid.getByRole('listitem').filter({ hasText: 'Dusty Tape Loops' });
  expect(await theirs.getByRole('list', { name: 'Training tags' }).getByRole('listitem').allTextContents()).toEqual([
    'lofi',
    'tape',
  ]);
  expect(await theirs.getByText('Yours', { exact: true }).count()).toBe(0);
  await theirs.getByRole('button', { name: 'Download' }).waitFor();

  await browser.getByRole('tab', { name: 'Groove' }).click();
  await expect.poll(names).toEqual(['Swing Pocket']);
  await browser.getByRole('tab', { name: 'All' }).click();
  await expect.poll(names).toEqual(['Swing Pocket', 'Dusty Tape Loops']);

  // A newer index comes in on Refresh, as the Core fetches it again.
  catalog.publishTrainings(NEWER);
  await browser.getByRole('button', { name: 'Refresh' }).click();
  await expect.poll(names, { timeout: 20_000 }).toEqual(['Glass Pads', 'Swing Pocket', 'Dusty Tape Loops']);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-styles-index.png` });

  // A copy whose signature fails: the Core keeps to its last verified one, so the list stays.
  const before = catalog.requests.length;
  catalog.publishTrainings([training(4, 'Forged Style', ['groove'], '2026-12-19T00:00:00Z')], { forged: true });
  await browser.getByRole('button', { name: 'Refresh' }).click();
  await expect.poll(() => catalog.requests.slice(before), { timeout: 20_000 }).toContain('/trainings/index.json.sig');
  const view2 = await callCore<{ entries: { name: string }[]; fromCache: boolean }>(core, 'styles:index', [true]);
  expect(view2.ok).toBe(true);
  expect(view2.data!.fromCache).toBe(true);
  expect(core.stdout()).toContain('trainings index signature verification failed');
  expect(view2.data!.entries.map((e) => e.name).sort()).toEqual(['Dusty Tape Loops', 'Glass Pads', 'Swing Pocket']);
  expect(await names()).toEqual(['Glass Pads', 'Swing Pocket', 'Dusty Tape Loops']);
  expect(await browser.getByText('Forged Style').count()).toBe(0);
}, 120_000);
