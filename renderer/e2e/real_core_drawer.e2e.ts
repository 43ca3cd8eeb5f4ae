// The track detail drawer and the derive dialogs against the real Core: a profile with the fake
// second-generation engine (its signed descriptor offers cover, extend and inpaint), a take
// generated on it, its detail record in the drawer while the Core's processor analysis of the
// new take runs, a cover of it queued from the drawer's Cover dialog, an extension queued from
// its library row and a section replaced from its song page, each run by the engine.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { fakeEngineProfile } from './support/fake_engine';
import { buildHarness } from './support/harness_build';
import { callCore, openOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';

let root: string;
let core: RealCore;
let app: RealApp;

type Entry = { status: string; request?: { prompt?: string } };
type Row = { id: string; name: string; durationSec: number };
/** The take the first test generates; the later derivations start from it. */
let source: Row;

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), 'quarn-e2e-drawer-'));
  const { profile } = fakeEngineProfile(root, { id: 'vx.test.tone', name: 'Test engine', secondGeneration: true });
  core = await startRealCore({ profile, dist: await buildHarness(), enginePollMs: 50 });
  app = await openOnRealCore(core);
}, 120_000);

afterAll(async () => {
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
  if (root) rmSync(root, { recursive: true, force: true });
});

async function entries(): Promise<Entry[]> {
  const r = await callCore<{ entries: Entry[] }>(core, 'queue:snapshot');
  return r.data?.entries ?? [];
}

test('a generated take opens in the drawer and a cover of it is queued and made', { timeout: 180_000 }, async () => {
  const { page } = app;
  const queued = await callCore(core, 'queue:enqueue', [
    { prompt: 'glass rain over a slow pad', durationSec: 10, seed: 7, preset: 'studio' },
  ]);
  expect(queued.ok, queued.error).toBe(true);
  await expect.poll(async () => (await entries()).map((e) => e.status), { timeout: 60_000, interval: 250 }).toEqual(['done']);
  const rows = (await callCore<Row[]>(core, 'library:list')).data!;
  expect(rows).toHaveLength(1);
  const take = rows[0];
  source = take;

  // The gates the drawer's derive entry needs, then the page as the shell would show it.
  await page.evaluate(() => {
    for (const g of ['coverDialog', 'extendDialog', 'lineage']) localStorage.setItem(`quarn.gate.${g}`, '1');
  });
  await page.reload();
  const details: number[] = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/v1/ipc/library:detail')) details.push(Date.now());
  });
  await page.waitForFunction(() => '__addDrawerOpener' in window);
  await page.evaluate(
    ([id, label]) =>
      (window as unknown as { __addDrawerOpener(i: string, l: string): Promise<void> }).__addDrawerOpener(id, label),
    [take.id, 'Open take'],
  );
  const opener = page.getByRole('button', { name: 'Open take' });
  await opener.click();

  const drawer = page.getByRole('dialog', { name: take.name });
  await drawer.getByText('vx.test.tone 1.0.0').waitFor({ timeout: 20_000 });
  expect(await drawer.evaluate((el) => el === document.activeElement)).toBe(true);
  await drawer.getByRole('heading', { name: 'Generation targets and resolved plan' }).waitFor();
  await drawer.getByText('10.000 s').first().waitFor();
  // The Core analyses every new take with its processors; while that job is queued or running
  // the drawer reads the record again about once a second, and stops once it settled.
  await drawer.getByRole('heading', { name: 'Detection status' }).waitFor({ timeout: 20_000 });
  await expect.poll(() => drawer.getByText(/^(Completed|Failed|Cancelled)$/).count(), { timeout: 30_000 }).toBe(1);
  if (details.length > 1) {
    const gaps = details.slice(1).map((t, i) => t - details[i]);
    expect(Math.min(...gaps)).toBeGreaterThanOrEqual(900);
  }
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-track-drawer.png` });
  // The window's own buttons in the title bar stay in sight and in reach beside the drawer (the
  // page is scrolled back where the program's page always is: the opener below it scrolled it).
  await page.evaluate(() => window.scrollTo(0, 0));
  const titlebar = page.locator('header.titlebar');
  const bar = (await titlebar.boundingBox())!;
  expect((await drawer.boundingBox())!.y).toBeGreaterThanOrEqual(bar.y + bar.height);
  for (const name of ['Minimize', 'Maximize', 'Close']) {
    const b = (await titlebar.getByRole('button', { name, exact: true }).boundingBox())!;
    const hit = await page.evaluate(
      ({ x, y }) => document.elementFromPoint(x, y)?.closest('button')?.getAttribute('aria-label') ?? null,
      { x: b.x + b.width / 2, y: b.y + b.height / 2 },
    );
    expect(hit).toBe(name);
  }

  const coverButton = drawer.getByRole('button', { name: 'Cover / Remix' });
  await coverButton.click();
  const cover = page.getByRole('dialog', { name: 'Cover / Remix' });
  await cover.getByText(`Covering ${take.name}`).waitFor({ timeout: 20_000 });
  await cover.getByRole('textbox', { name: 'Describe the new style' }).fill('brass band');
  await cover.getByRole('button', { name: 'Make cover' }).click();
  await page.getByRole('status').filter({ hasText: 'Cover planned on vx.test.tone.' }).waitFor({ timeout: 20_000 });
  await expect.poll(() => coverButton.evaluate((el) => el === document.activeElement)).toBe(true);
  // The cover runs as the queue's second take, and its audio joins the library.
  await expect
    .poll(async () => (await entries()).map((e) => e.status), { timeout: 60_000, interval: 250 })
    .toEqual(['done', 'done']);
  await expect.poll(async () => (await callCore<Row[]>(core, 'library:list')).data!.length, { timeout: 20_000 }).toBe(2);

  await page.keyboard.press('Escape');
  await drawer.waitFor({ state: 'detached' });
  expect(await opener.evaluate((el) => el === document.activeElement)).toBe(true);
});

test('an extension from the library row and a replaced section from the song page are made', { timeout: 180_000 }, async () => {
  const { page } = app;
  const take = source;
  await page.evaluate(() => {
    for (const g of ['extendDialog', 'replaceSection', 'songPage']) localStorage.setItem(`quarn.gate.${g}`, '1');
  });
  await page.reload();
  await page.getByRole('button', { name: 'Library' }).click();
  const row = page.getByRole('group', { name: take.name, exact: true });
  await row.hover();
  const extendButton = row.getByRole('button', { name: `Extend ${take.name}` });
  await extendButton.click();
  const extend = page.getByRole('dialog', { name: 'Extend' });
  await extend.getByRole('textbox', { name: 'Prompt' }).fill('the pad opens into a choir');
  await extend.getByRole('button', { name: 'Extend', exact: true }).click();
  await extend.waitFor({ state: 'detached' });
  await page.getByRole('status').filter({ hasText: 'Extend planned on vx.test.tone.' }).waitFor({ timeout: 20_000 });
  // The dialog hands focus back to the row's Extend button.
  expect(await extendButton.evaluate((el) => el === document.activeElement)).toBe(true);
  await expect
    .poll(async () => (await entries()).map((e) => e.status), { timeout: 60_000, interval: 250 })
    .toEqual(['done', 'done', 'done']);
  await expect.poll(async () => (await callCore<Row[]>(core, 'library:list')).data!.length, { timeout: 20_000 }).toBe(3);

  // On the song page a region is chosen with the keyboard: the cursor to 2 s, then 3 s more.
  await row.hover();
  await row.getByRole('button', { name: `Show details for ${take.name}` }).click();
  const song = page.locator('.song-page');
  await song.getByRole('heading', { name: take.name }).waitFor();
  const surface = song.getByRole('slider', { name: `Select a region of ${take.name}` });
  await surface.focus();
  for (const key of ['ArrowRight', 'ArrowRight', 'Shift+ArrowRight', 'Shift+ArrowRight', 'Shift+ArrowRight'])
    await page.keyboard.press(key);
  const replaceAction = song.getByRole('group', { name: 'Song actions' }).getByRole('button', { name: 'Replace section' });
  await expect.poll(() => replaceAction.isEnabled()).toBe(true);
  await replaceAction.click();
  const replace = page.getByRole('dialog', { name: 'Replace section' });
  // A style typed in New style counts as it stands, without a comma or Enter after it.
  await replace.getByRole('combobox', { name: 'Add new style' }).fill('jazz');
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-replace-section.png` });
  await replace.getByRole('button', { name: 'Replace section', exact: true }).click();
  await replace.waitFor({ state: 'detached' });
  await page.getByRole('status').filter({ hasText: 'Replace section planned on vx.test.tone.' }).waitFor({ timeout: 20_000 });
  expect(await replaceAction.evaluate((el) => el === document.activeElement)).toBe(true);
  await expect
    .poll(async () => (await entries()).map((e) => e.status), { timeout: 60_000, interval: 250 })
    .toEqual(['done', 'done', 'done', 'done']);
  await expect.poll(async () => (await callCore<Row[]>(core, 'library:list')).data!.length, { timeout: 20_000 }).toBe(4);
  const prompts = (await entries()).map((e) => e.request?.prompt);
  expect(prompts).toContain('jazz');
});
