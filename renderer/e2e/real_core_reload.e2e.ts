// A page loaded again against the real Core (as the shell reloads one whose process was lost; its
// address is all that survives), over a library seeded on disk and two engine packs installed:
// the player comes back with the take it held, paused where it stood; and the Library's Engine
// filter, whose engines are read after the list first shows, moves no row when it appears.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { fakeEngineProfile } from './support/fake_engine';
import { openOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';
import { seedLibrary, trackId } from './support/seed_library';
import { sineWav } from './support/wav';

let root: string;
let core: RealCore;
let app: RealApp;

const row = (page: Page, name: string) => page.getByRole('group', { name, exact: true });
const player = (page: Page) => page.locator('footer[aria-label="Player"]');

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), 'quarn-e2e-reload-'));
  const { profile } = fakeEngineProfile(root, { id: 'vx.test.plain', name: 'Plain engine' });
  // The demo's long engine name, which widens a select sized by its options.
  fakeEngineProfile(root, { id: 'vx.test.tone', name: 'Test tone engine (cover, extend, replace)', secondGeneration: true });
  seedLibrary(
    join(profile, 'tracks'),
    [1, 2, 3].map((n) => ({
      id: trackId(n),
      name: `Take ${n}`,
      prompt: `take ${n}`,
      createdAt: 1_700_000_010_000 - n * 1000,
      wav: sineWav(30),
    })),
  );
  core = await startRealCore({ profile });
  // With the shell's media form, so that the takes play from the Core's media route.
  app = await openOnRealCore(core, { shell: true });
  app.page.setDefaultTimeout(20_000);
  await app.page.getByRole('button', { name: 'Library', exact: true }).click();
  await app.page.getByText('3 shown').waitFor();
}, 60_000);

afterAll(async () => {
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
  if (root) rmSync(root, { recursive: true, force: true });
});

test('a reload keeps the take in the player, paused where it stood', async () => {
  const { page } = app;
  const take = row(page, 'Take 2');
  await take.hover();
  await take.getByRole('button', { name: 'Play Take 2' }).click();
  const bar = player(page);
  const times = bar.locator('.times');
  await expect.poll(() => times.textContent(), { timeout: 20_000 }).toMatch(/^0:0[2-9] \/ 0:30$/);
  await bar.getByRole('button', { name: 'Pause Take 2' }).click();
  await bar.getByRole('button', { name: 'Play Take 2' }).waitFor();
  const stood = await page.evaluate(() => document.querySelector('audio')!.currentTime);
  const shown = await times.textContent();

  await page.reload();
  await bar.getByText('Take 2', { exact: true }).waitFor();
  await bar.getByRole('button', { name: 'Play Take 2' }).waitFor();
  // The spot shows at once; the length once the media has told it.
  expect((await times.textContent())!.split(' / ')[0]).toBe(shown!.split(' / ')[0]);
  await expect.poll(() => times.textContent()).toBe(shown);
  // The media itself is back at that spot, paused.
  await expect
    .poll(() => page.evaluate(() => document.querySelector('audio')!.currentTime), { timeout: 20_000 })
    .toBeCloseTo(stood, 0);
  expect(await page.evaluate(() => document.querySelector('audio')!.paused)).toBe(true);
  expect(await bar.getByText('No track selected').count()).toBe(0);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-reload-player.png` });
});

test('the Engine filter, read after the list shows, moves no row when it appears', async () => {
  const { page } = app;
  let release!: () => void;
  const held = new Promise<void>((r) => (release = r));
  const path = '**/v1/ipc/engine%3Alist';
  await page.route(path, async (route) => {
    await held;
    await route.continue();
  });
  try {
    await page.reload();
    const first = row(page, 'Take 1');
    await first.waitFor();
    const before = (await first.boundingBox())!.y;
    release();
    await page.getByRole('group', { name: 'Filter takes' }).getByRole('combobox', { name: 'Engine' }).waitFor();
    expect((await first.boundingBox())!.y).toBe(before);
  } finally {
    release();
    await page.unroute(path);
  }
});
