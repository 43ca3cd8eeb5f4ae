// How the main screens hold their layout against the real Core over a library seeded on disk and
// the demo's catalog: a derived take's row keeps the start of its name in a narrow window, plug-in
// card titles break between words only, each view keeps its own scroll position (a first visit
// starts at the top), the take filters and the trash do not move the rows under the pointer, a
// take moved to the trash leaves a gap in its place until the pointer leaves the list, and a
// derive button the engine cannot serve says why, in a line that floats over the view instead of
// taking room in it. A page loaded again (as the shell reloads one whose process was lost; its
// address is all that survives) comes back to the screen shown and to the take open on its song
// page or in its drawer.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, expect, test, vi } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { createInterface } from 'node:readline';
import {
  callCore,
  FAKE_SIDECAR,
  openOnRealCore,
  PROGRAM_VERSION,
  startRealCore,
  type RealApp,
  type RealCore,
} from './support/real_core';
import { seedLibrary, trackId } from './support/seed_library';

const PARENT = 'Dusty tape loop over a warm upright bass line — 1174280356';
const DERIVED = `${PARENT} (repaint)`;
const ids = Array.from({ length: 14 }, (_, i) => trackId(i + 1));

const CATALOG = new URL('../../scripts/demo/catalog_server.mjs', import.meta.url).pathname;
const SEPARATOR = 'vx.quarn.processor.stems-demucs';

let root: string;
let server: ChildProcess;
let core: RealCore;
let app: RealApp;

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), 'quarn-e2e-layout-'));
  server = spawn('node', [CATALOG, '--dir', root, '--sidecar', FAKE_SIDECAR, '--version', PROGRAM_VERSION], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const served = JSON.parse(
    await new Promise<string>((resolve, reject) => {
      createInterface({ input: server.stdout! }).once('line', resolve);
      server.once('exit', (code) => reject(new Error(`the demo catalog ended (${code}) before it served`)));
    }),
  ) as { base: string; keyFile: string; caFile: string };
  const profile = join(root, 'Quarn');
  seedLibrary(join(profile, 'tracks'), [
    { id: ids[0], name: DERIVED, prompt: 'dusty tape loop', createdAt: 1_700_000_100_000 },
    ...ids.slice(1).map((id, i) => ({
      id,
      name: `Sketch ${i + 1}`,
      prompt: `sketch ${i + 1}`,
      createdAt: 1_700_000_050_000 - i * 1000,
    })),
  ]);
  core = await startRealCore({ profile, catalog: served });
  // Installed, the separator's card shows its health beside its name too.
  // The processor host takes its packs once the Core has started it.
  await vi.waitFor(
    async () => {
      const r = await callCore(core, 'plugins:install', [SEPARATOR, '1.0.0']);
      if (!r.ok) throw new Error(r.error);
    },
    { timeout: 30_000, interval: 250 },
  );
  app = await openOnRealCore(core);
  app.page.setDefaultTimeout(10_000);
  await app.page.evaluate(() => {
    localStorage.setItem('quarn.gate.coverDialog', '1');
    localStorage.setItem('quarn.gate.extendDialog', '1');
  });
  await app.page.reload();
  await app.page.getByRole('button', { name: 'Library', exact: true }).click();
  await app.page.getByText('14 shown').waitFor({ timeout: 20_000 });
});

afterAll(async () => {
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
  if (server && server.exitCode === null) {
    const exited = new Promise((resolve) => server.once('exit', resolve));
    server.kill('SIGTERM');
    await exited;
  }
  if (root) rmSync(root, { recursive: true, force: true });
});

const row = (page: Page, name: string) => page.getByRole('group', { name, exact: true });
const top = async (l: Locator) => (await l.boundingBox())!.y;

test("a derived take's row keeps the start of its name and its end in a narrow window", async () => {
  const { page } = app;
  try {
    const name = row(page, DERIVED).locator('.name');
    await name.waitFor();
    // What is in sight of each part: the name box cuts off whatever overflows it.
    const inSight = () =>
      name.evaluate((el) => {
        const box = el.getBoundingClientRect();
        const seen = (sel: string) => {
          const part = (el.querySelector(sel) as HTMLElement).getBoundingClientRect();
          return Math.max(0, Math.min(part.right, box.right) - Math.max(part.left, box.left));
        };
        const tail = el.querySelector('.tail') as HTMLElement;
        return { head: seen('.head'), tail: seen('.tail'), tailWhole: tail.scrollWidth <= tail.clientWidth };
      });
    await page.setViewportSize({ width: 1180, height: 760 });
    // Where there is room for both, the end is whole.
    expect((await inSight()).tailWhole).toBe(true);
    await page.setViewportSize({ width: 800, height: 760 });
    const narrow = await inSight();
    await page.screenshot({ path: `${RESULTS_DIR}/real-core-layout-narrow-row.png` });
    // At least the first few characters of the prompt, beside most of the seed and operation.
    expect(narrow.head).toBeGreaterThan(60);
    expect(narrow.tail).toBeGreaterThan(100);
  } finally {
    await page.setViewportSize({ width: 1180, height: 760 });
  }
});

test('plug-in card titles break between words only, at any window width', async () => {
  const { page } = app;
  await page.getByRole('button', { name: 'Plugins', exact: true }).click();
  const card = page.getByRole('article', { name: 'Test stem separator' });
  await card.getByText('Active 1.0.0').waitFor({ timeout: 20_000 });
  try {
    for (const width of [1440, 1180, 1040, 960, 900, 820, 760]) {
      await page.setViewportSize({ width, height: 760 });
      const broken = await page.locator('article h3').evaluateAll((titles) =>
        titles.flatMap((h) => {
          const text = h.firstChild;
          if (!text || text.nodeType !== Node.TEXT_NODE) return [];
          return [...(text.textContent ?? '').matchAll(/\S+/g)].flatMap((m) => {
            const range = document.createRange();
            range.setStart(text, m.index);
            range.setEnd(text, m.index + m[0].length);
            return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size > 1 ? [m[0]] : [];
          });
        }),
      );
      if (broken.length > 0) await page.screenshot({ path: `${RESULTS_DIR}/real-core-layout-card-titles-${width}.png` });
      expect(broken, `titles broken inside a word at ${width} px`).toEqual([]);
    }
  } finally {
    await page.setViewportSize({ width: 1180, height: 760 });
  }
});

test('each view keeps its own scroll position, and a first visit starts at the top', async () => {
  const { page } = app;
  const main = page.locator('main.main');
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  await page.getByRole('heading', { level: 1, name: 'Settings' }).waitFor();
  // Settings is long: scrolled down, its heading is out of sight.
  await expect.poll(() => main.evaluate((el) => el.scrollHeight > el.clientHeight + 400)).toBe(true);
  await main.evaluate((el) => (el.scrollTop = 400));
  await expect.poll(() => main.evaluate((el) => el.scrollTop)).toBe(400);

  await page.getByRole('button', { name: 'Plugins', exact: true }).click();
  const heading = page.getByRole('heading', { level: 1, name: 'Plugins' });
  await heading.waitFor();
  await expect.poll(() => main.evaluate((el) => el.scrollTop)).toBe(0);
  const box = (await heading.boundingBox())!;
  const area = (await main.boundingBox())!;
  expect(box.y).toBeGreaterThanOrEqual(area.y);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-layout-plugins-top.png` });

  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  await expect.poll(() => main.evaluate((el) => el.scrollTop)).toBe(400);
  await page.getByRole('button', { name: 'Library', exact: true }).click();
  await expect.poll(() => main.evaluate((el) => el.scrollTop)).toBe(0);
});

test('a tag added on a row and the trash view leave the rows where they were', async () => {
  const { page } = app;
  await page.getByRole('button', { name: 'Library', exact: true }).click();
  const sketch = row(page, 'Sketch 1');
  const before = await top(sketch);
  // The first tag of the library makes the tag filter appear in the bar above the rows.
  const tagInput = sketch.getByRole('textbox', { name: 'Add a tag to Sketch 1' });
  await tagInput.fill('keeper');
  await tagInput.press('Enter');
  const tagFilter = page.getByRole('group', { name: 'Filter takes' }).getByLabel('Tag');
  await expect.poll(() => tagFilter.locator('option').allTextContents(), { timeout: 20_000 }).toEqual(['Any', 'keeper (1)']);
  expect(await top(sketch)).toBe(before);

  // A filter chosen in the bar adds its clear button without moving the list.
  const list = page.locator('.list-scroll');
  const listTop = await top(list);
  await tagFilter.selectOption('keeper');
  await page.getByRole('button', { name: 'Clear 1 filter' }).waitFor();
  await page.getByText('1 shown').waitFor();
  expect(await top(list)).toBe(listTop);
  await page.getByRole('button', { name: 'Clear 1 filter' }).click();
  await page.getByText('14 shown').waitFor();

  // The trash view has no filters: its list starts where the takes did.
  const show = page.locator('.curation-bar').getByRole('radiogroup');
  await show.getByRole('radio', { name: 'Trash' }).click();
  await page.getByText('The trash is empty. Takes you move to the trash wait here until you empty it.').waitFor();
  const trashTop = await top(page.getByText('The trash is empty. Takes you move to the trash wait here until you empty it.'));
  expect(trashTop).toBeGreaterThanOrEqual(listTop);
  expect(trashTop - listTop).toBeLessThan(40);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-layout-trash.png` });
  await show.getByRole('radio', { name: 'Takes' }).click();
  await page.getByText('14 shown').waitFor();
  expect(await top(list)).toBe(listTop);
});

test('a derive button without an engine to serve it says why, in a line over the view that can be dismissed', async () => {
  const { page } = app;
  await page.getByRole('button', { name: 'Library', exact: true }).click();
  const derived = row(page, DERIVED);
  await derived.hover();
  await derived.getByRole('button', { name: `Cover ${DERIVED}` }).click();
  const status = page.locator('.derive-status');
  await expect
    .poll(() => status.getByRole('status').textContent(), { timeout: 20_000 })
    .toBe('No engine is ready yet to make a new take from this one.');
  expect(await page.getByRole('dialog').count()).toBe(0);
  // It floats: the page around it does not move, and the player below it stays clear.
  expect(await status.evaluate((el) => getComputedStyle(el).position)).toBe('fixed');
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-layout-derive-status.png` });
  await status.getByRole('button', { name: 'Dismiss' }).click();
  await expect.poll(() => status.isVisible()).toBe(false);
});

test('a take moved to the trash keeps its place until the pointer leaves the list, so a second click hits nothing', async () => {
  const { page } = app;
  await page.getByRole('button', { name: 'Library', exact: true }).click();
  await page.getByText('14 shown').waitFor();
  const first = row(page, 'Sketch 1');
  const next = row(page, 'Sketch 2');
  const firstTop = await top(first);
  const nextTop = await top(next);
  await first.hover();
  const trash = (await first.getByRole('button', { name: 'Move Sketch 1 to the trash' }).boundingBox())!;
  const at = { x: trash.x + trash.width / 2, y: trash.y + trash.height / 2 };
  await page.mouse.click(at.x, at.y);
  await page.getByText('13 shown').waitFor();
  expect(await top(next)).toBe(nextTop);
  const gap = page.locator('.list-scroll .gone');
  await expect.poll(() => gap.textContent()).toBe('Sketch 1 moved to the trash.');
  expect(await top(gap)).toBe(firstTop);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-layout-trash-gap.png` });

  // The same place clicked again lands on the gap: no other take goes (the trash holds only the
  // first one below).
  expect(await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.closest('.gone') !== null, at)).toBe(true);
  await page.mouse.click(at.x, at.y);
  expect(await next.count()).toBe(1);

  // Once the pointer leaves the list the gap closes.
  await page.getByRole('heading', { level: 1, name: 'Library' }).hover();
  await gap.waitFor({ state: 'detached' });
  expect(await top(next)).toBe(firstTop);

  await page.locator('.curation-bar').getByRole('radiogroup').getByRole('radio', { name: 'Trash' }).click();
  const trashed = page.getByRole('list', { name: 'Trashed takes' });
  await trashed.getByText('Sketch 1').waitFor();
  expect(await trashed.getByRole('listitem').count()).toBe(1);
  await page.getByRole('button', { name: 'Restore Sketch 1' }).click();
  await page.getByText('The trash is empty. Takes you move to the trash wait here until you empty it.').waitFor();
  await page.locator('.curation-bar').getByRole('radiogroup').getByRole('radio', { name: 'Takes' }).click();
  await page.getByText('14 shown').waitFor();
});

const currentView = (page: Page) => page.getByRole('navigation', { name: 'Main' }).locator('[aria-current="page"]').textContent();

test('a reload returns to the screen that was shown', async () => {
  const { page } = app;
  for (const name of ['Settings', 'Plugins']) {
    await page.getByRole('button', { name, exact: true }).click();
    await page.reload();
    await page.getByRole('heading', { level: 1, name }).waitFor();
    expect(await currentView(page)).toContain(name);
  }
  await page.getByRole('button', { name: 'Home', exact: true }).click();
  await page.reload();
  await page.locator('[data-view="home"]').waitFor();
  expect(await currentView(page)).toContain('Home');
  expect(new URL(page.url()).hash).toBe('');
});

test('a reload returns to the take open on its song page, or in its drawer', async () => {
  const { page } = app;
  for (const songPage of [true, false]) {
    await page.evaluate((on) => {
      if (on) localStorage.setItem('quarn.gate.songPage', '1');
      else localStorage.removeItem('quarn.gate.songPage');
    }, songPage);
    await page.reload();
    await page.getByRole('button', { name: 'Library', exact: true }).click();
    const sketch = row(page, 'Sketch 2');
    await sketch.hover();
    await sketch.getByRole('button', { name: 'Show details for Sketch 2' }).click();
    const opened = songPage
      ? page.locator('.song-page').getByRole('heading', { name: 'Sketch 2' })
      : page.getByRole('dialog', { name: 'Sketch 2' });
    await opened.waitFor();

    await page.reload();
    await opened.waitFor();
    expect(await currentView(page)).toContain('Library');
    if (songPage) await page.locator('.song-page').getByRole('button', { name: 'Library', exact: true }).click();
    else await page.getByRole('dialog', { name: 'Sketch 2' }).getByRole('button', { name: 'Close track details' }).click();
    await opened.waitFor({ state: 'detached' });
    // Closed, the take is no longer part of the place.
    await page.reload();
    await row(page, 'Sketch 1').waitFor();
    expect(await page.locator('.song-page').count()).toBe(0);
    expect(await page.getByRole('dialog').count()).toBe(0);
  }
});
