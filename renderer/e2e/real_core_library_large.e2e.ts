// Ten thousand takes in a library on disk, listed by the real Core: the Library view keeps only
// a screenful of rows in the page while the list scrolls from top to bottom.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { openOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';
import { seedLibrary, trackId } from './support/seed_library';

const COUNT = 10_000;
let root: string;
let core: RealCore;
let app: RealApp;

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), 'quarn-e2e-library-large-'));
  const profile = join(root, 'Quarn');
  seedLibrary(
    join(profile, 'tracks'),
    Array.from({ length: COUNT }, (_, i) => ({
      id: trackId(i),
      name: `Take ${i + 1}`,
      prompt: 'long list',
      createdAt: 1_700_000_000_000 + (COUNT - i) * 1000,
    })),
  );
  core = await startRealCore({ profile });
  app = await openOnRealCore(core);
}, 120_000);

afterAll(async () => {
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
  if (root) rmSync(root, { recursive: true, force: true });
});

test('the rows in the page stay bounded while ten thousand takes scroll', async () => {
  const { page } = app;
  await page.getByRole('button', { name: 'Library' }).click();
  await page.getByText(`${COUNT} shown`).waitFor({ timeout: 60_000 });
  const items = page.locator('.tracks > li');
  await items.first().waitFor();
  expect(await items.first().getAttribute('aria-setsize')).toBe(String(COUNT));
  const counts = [await items.count()];
  const scroller = page.locator('.list-scroll');
  for (const fraction of [0.1, 0.5, 0.9, 1]) {
    const before = await items.first().getAttribute('aria-posinset');
    await scroller.evaluate((el, f) => {
      el.scrollTop = (el.scrollHeight - el.clientHeight) * f;
    }, fraction);
    await page.waitForFunction((b) => document.querySelector('.tracks > li')?.getAttribute('aria-posinset') !== b, before);
    counts.push(await items.count());
  }
  await page.getByRole('group', { name: `Take ${COUNT}` }).waitFor();
  expect(await items.last().getAttribute('aria-posinset')).toBe(String(COUNT));
  expect(Math.max(...counts)).toBeLessThanOrEqual(30);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-library-10000.png` });
}, 120_000);
