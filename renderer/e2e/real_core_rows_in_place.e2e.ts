// The Library's rows stay under the pointer against the real Core, over a short library seeded on
// disk (three takes, fewer than the list holds, as a newcomer's is) with the fake engine: takes
// the queue finishes land at the top of the list while the pointer rests on a row, and an import
// chosen from the keyboard lands there too while its outcome line comes and goes; the row under
// the pointer keeps its place on screen through both, and the list shows the new takes once the
// pointer has left it.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { fakeEngineProfile } from './support/fake_engine';
import { callCore, openOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';
import { seedLibrary, trackId } from './support/seed_library';
import { sineWav } from './support/wav';

type Row = { id: string; name: string };

let root: string;
let core: RealCore;
let app: RealApp;

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), 'quarn-e2e-rows-in-place-'));
  // The file the harness's user picks in the import's file chooser.
  const song = join(root, 'harbour song.wav');
  writeFileSync(song, sineWav(2));
  const { profile } = fakeEngineProfile(root, { id: 'vx.test.tone', name: 'Test engine' });
  seedLibrary(
    join(profile, 'tracks'),
    [1, 2, 3].map((n) => ({
      id: trackId(n),
      name: `Sketch ${n}`,
      prompt: `sketch ${n}`,
      createdAt: 1_700_000_010_000 - n * 1000,
    })),
  );
  core = await startRealCore({ profile, pickFile: song, enginePollMs: 50 });
  app = await openOnRealCore(core, { shell: true });
  app.page.setDefaultTimeout(20_000);
  await app.page.evaluate(() => localStorage.setItem('quarn.gate.importAudio', '1'));
  await app.page.reload();
  await app.page.getByRole('button', { name: 'Library', exact: true }).click();
  await app.page.getByText('3 shown').waitFor();
}, 120_000);

afterAll(async () => {
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
  if (root) rmSync(root, { recursive: true, force: true });
});

const row = (page: Page, name: string) => page.getByRole('group', { name, exact: true });
const box = async (l: Locator) => (await l.boundingBox())!;

/** The name of the row the point lies in, or null. */
function rowAt(page: Page, at: { x: number; y: number }): Promise<string | null> {
  return page.evaluate(
    ({ x, y }) => document.elementFromPoint(x, y)?.closest('[role="group"][aria-label]')?.getAttribute('aria-label') ?? null,
    at,
  );
}

/** Rests the pointer in the middle of a row, away from its buttons, and answers where. */
async function restOn(page: Page, name: string): Promise<{ x: number; y: number }> {
  await row(page, name).scrollIntoViewIfNeeded();
  const b = await box(row(page, name));
  const at = { x: b.x + b.width / 2, y: b.y + b.height / 2 };
  await page.mouse.move(at.x, at.y);
  expect(await rowAt(page, at)).toBe(name);
  return at;
}

async function listed(): Promise<Row[]> {
  return (await callCore<Row[]>(core, 'library:list')).data ?? [];
}

test('takes the queue finishes land above the row under the pointer without moving it', { timeout: 180_000 }, async () => {
  const { page } = app;
  const at = await restOn(page, 'Sketch 2');
  const before = await box(row(page, 'Sketch 2'));
  const firstTop = (await box(row(page, 'Sketch 1'))).y;
  const seeded = new Set((await listed()).map((r) => r.id));

  for (const [i, prompt] of ['harbour lights', 'tin roof rain'].entries()) {
    const queued = await callCore(core, 'queue:enqueue', [{ prompt, durationSec: 4, seed: 20 + i, preset: 'turbo-validated' }]);
    expect(queued.ok, queued.error).toBe(true);
    await page.getByText(`${4 + i} shown`).waitFor({ timeout: 60_000 });
    expect(await box(row(page, 'Sketch 2'))).toEqual(before);
    expect(await rowAt(page, at)).toBe('Sketch 2');
  }
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-rows-in-place-held.png` });

  // Once the pointer has left the list, the newest take shows at its top.
  await page.getByRole('heading', { level: 1, name: 'Library' }).hover();
  const made = (await listed()).filter((r) => !seeded.has(r.id));
  expect(made).toHaveLength(2);
  const newest = made[0];
  await expect.poll(async () => (await row(page, newest.name).boundingBox())?.y).toBe(firstTop);
});

test(
  "an import's outcome line comes and goes without moving the list or the row under the pointer",
  { timeout: 120_000 },
  async () => {
    const { page } = app;
    const importer = page.getByRole('region', { name: 'Import audio' });
    await importer.getByRole('switch', { name: 'I made this or have the rights' }).check();
    const shown = Number((await page.getByText(/^\d+ shown$/).textContent())!.split(' ')[0]);
    const at = await restOn(page, 'Sketch 1');
    const before = await box(row(page, 'Sketch 1'));
    const list = page.locator('.list-scroll');
    const listBox = await box(list);
    const panelHeight = (await box(importer)).height;
    const choose = importer.getByRole('button', { name: 'Choose audio file' });

    for (const n of [1, 2]) {
      // Chosen from the keyboard, so that the pointer stays on the row.
      await expect.poll(() => choose.isEnabled()).toBe(true);
      // The page stays scrolled as it is, with the row in sight.
      await choose.evaluate((el) => (el as HTMLElement).focus({ preventScroll: true }));
      await page.keyboard.press('Enter');
      await page.getByText(`${shown + n} shown`).waitFor({ timeout: 60_000 });
      await importer.getByText(/^Imported ".+"\.$/).waitFor();
      expect((await box(importer)).height).toBe(panelHeight);
      expect(await box(list)).toEqual(listBox);
      expect(await box(row(page, 'Sketch 1'))).toEqual(before);
      expect(await rowAt(page, at)).toBe('Sketch 1');
    }
    await page.screenshot({ path: `${RESULTS_DIR}/real-core-rows-in-place-import.png` });
  },
);
