// The song page left open while the user works elsewhere, against the real Core with two fake
// engine packs: a first-generation one that makes takes only and a second-generation one whose
// descriptor offers cover, extend and inpaint. The page offers what the engine chosen in Settings
// can do when the user comes back to it; a cover asked on the page joins its lineage tree when it
// lands; the player bar and the page each draw their own take's waveform; and the page's tool
// dialogs dim the page behind them as every other dialog does instead of hiding the window.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { fakeEngineProfile } from './support/fake_engine';
import { callCore, openLibraryOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';
import { openSongPageOf, songPage } from './support/song_page';

const PLAIN = 'vx.test.plain';
const TONE = 'vx.test.tone';

const action = (song: Locator, name: string) =>
  song.getByRole('group', { name: 'Song actions' }).getByRole('button', { name, exact: true });
const nav = (page: Page, name: string) => page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name });

let root: string;
let core: RealCore;
let app: RealApp;

type Entry = { status: string; request?: { prompt?: string } };
type Row = { id: string; name: string; prompt: string };
let first: Row;
let second: Row;

async function entries(): Promise<Entry[]> {
  const r = await callCore<{ entries: Entry[] }>(core, 'queue:snapshot');
  return r.data?.entries ?? [];
}

async function rows(): Promise<Row[]> {
  return (await callCore<Row[]>(core, 'library:list')).data ?? [];
}

/** What `what` answers once `done` holds of it, asked every 100 ms for at most `ms` (outside a
 * test, where expect.poll is not offered). */
async function settled<T>(what: () => Promise<T>, done: (v: T) => boolean, ms: number): Promise<T> {
  for (const end = Date.now() + ms; ;) {
    const v = await what();
    if (done(v)) return v;
    if (Date.now() > end) throw new Error(`still ${JSON.stringify(v)} after ${ms} ms`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const engineId = async () => (await callCore<{ id: string }>(core, 'engine:info')).data?.id;

async function choose(engine: string) {
  const r = await callCore(core, 'engine:select', [engine]);
  if (!r.ok) throw new Error(`engine:select ${engine}: ${r.error}`);
  await settled(engineId, (id) => id === engine, 30_000);
}

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), 'quarn-e2e-song-page-'));
  const { profile } = fakeEngineProfile(root, { id: PLAIN, name: 'Plain engine' });
  fakeEngineProfile(root, { id: TONE, name: 'Tone engine', secondGeneration: true });
  core = await startRealCore({ profile, enginePollMs: 50 });
  // Two takes made by the engine that can derive, then the one that cannot is chosen.
  await choose(TONE);
  for (const prompt of ['glass rain over a slow pad', 'warm tape loop']) {
    const queued = await callCore(core, 'queue:enqueue', [{ prompt, durationSec: 10, seed: 7, preset: 'studio' }]);
    if (!queued.ok) throw new Error(`queue:enqueue: ${queued.error}`);
  }
  await settled(entries, (es) => es.length === 2 && es.every((e) => e.status === 'done'), 60_000);
  const made = await settled(rows, (rs) => rs.length === 2, 20_000);
  first = made.find((r) => r.prompt === 'glass rain over a slow pad')!;
  second = made.find((r) => r.prompt === 'warm tape loop')!;
  await choose(PLAIN);

  const gates = ['songPage', 'extendDialog', 'coverDialog', 'replaceSection', 'lineage', 'master'];
  app = await openLibraryOnRealCore(core, gates, 2, { shell: true });
}, 180_000);

afterAll(async () => {
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
  if (root) rmSync(root, { recursive: true, force: true });
});

/** The Library's list, from a song page left open there as well. */
async function toList(page: Page) {
  const back = songPage(page).getByRole('button', { name: 'Library', exact: true });
  if ((await back.count()) > 0) await back.click();
  await page.getByRole('navigation', { name: 'Library folders' }).waitFor();
}

async function openTake(page: Page, name: string): Promise<Locator> {
  await toList(page);
  return openSongPageOf(page, name);
}

test('a song page left open offers what the engine chosen in Settings meanwhile can do', async () => {
  const { page } = app;
  const song = await openTake(page, first.name);
  const extend = action(song, 'Extend');
  const cover = action(song, 'Cover');
  await expect.poll(() => extend.getAttribute('title')).toBe('The current engine cannot do this');
  expect(await extend.isDisabled()).toBe(true);
  expect(await cover.isDisabled()).toBe(true);

  // The engine that can derive is chosen in Settings, as the user chooses it.
  await nav(page, 'Settings').click();
  await page.getByRole('button', { name: /^Engine/ }).click();
  const section = page.locator('.section[data-section="engine"]');
  await section.getByRole('radio', { name: /^Tone engine/ }).click();
  await expect.poll(engineId, { timeout: 30_000 }).toBe(TONE);

  // Back in the Library, the page it left open offers the derived takes without being reopened.
  await nav(page, 'Library').click();
  await song.getByRole('heading', { name: first.name, exact: true }).waitFor();
  await expect.poll(() => extend.isEnabled()).toBe(true);
  expect(await cover.isEnabled()).toBe(true);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-song-page-engine-chosen.png` });
});

test('a cover asked on the song page joins its lineage tree when it lands, the page staying open', async () => {
  const { page } = app;
  // Opened afresh, so that this case stands on the engine the Core has chosen alone.
  const song = await openTake(page, first.name);
  expect(await song.getByRole('tree', { name: 'Lineage' }).count()).toBe(0);
  await action(song, 'Cover').click();
  const dialog = page.getByRole('dialog', { name: 'Cover / Remix' });
  await dialog.getByRole('textbox', { name: 'Describe the new style' }).fill('brass band');
  await dialog.getByRole('button', { name: 'Make cover' }).click();
  await dialog.waitFor({ state: 'detached' });
  await page
    .getByRole('status')
    .filter({ hasText: `Cover planned on ${TONE}.` })
    .waitFor({ timeout: 20_000 });
  await expect.poll(async () => (await rows()).length, { timeout: 60_000 }).toBe(3);

  const tree = song.getByRole('tree', { name: 'Lineage' });
  await expect
    .poll(() => tree.getByRole('treeitem').evaluateAll((items) => items.map((i) => i.querySelector('.name')?.textContent)), {
      timeout: 20_000,
    })
    .toEqual([first.name, `${first.name} (cover)`]);
  await song.getByRole('heading', { name: first.name, exact: true }).waitFor();
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-song-page-lineage-cover.png` });
});

test('the player bar and the song page each draw the waveform of their own take', async () => {
  const { page } = app;
  await toList(page);
  const row = page.getByRole('group', { name: second.name, exact: true });
  await row.hover();
  await row.getByRole('button', { name: `Play ${second.name}` }).click();
  const bar = page.locator('.player-waveform .waveform-peaks');
  const drawn = (wave: Locator) =>
    wave.evaluate((el) => [
      el.getAttribute('data-state'),
      !!el.querySelector('svg path'),
      el.querySelector('.label')?.textContent ?? null,
    ]);
  await expect.poll(() => drawn(bar)).toEqual(['ready', true, null]);

  // The song page of another take: its waveform is drawn, and the bar's stays drawn.
  const song = await openTake(page, first.name);
  const own = song.locator('.waveform-peaks');
  await expect.poll(() => drawn(own)).toEqual(['ready', true, null]);
  expect(await drawn(bar)).toEqual(['ready', true, null]);
  // A new track list (the library read again) changes neither.
  await nav(page, 'Settings').click();
  await nav(page, 'Library').click();
  const before = (await rows()).length;
  const made = await callCore(core, 'queue:enqueue', [{ prompt: 'one more take', durationSec: 4, seed: 9, preset: 'studio' }]);
  expect(made.ok, made.error).toBe(true);
  await expect.poll(async () => (await rows()).length, { timeout: 60_000 }).toBe(before + 1);
  await page.getByText(`${before + 1} shown`).waitFor({ state: 'attached', timeout: 20_000 });
  expect(await drawn(own)).toEqual(['ready', true, null]);
  expect(await drawn(bar)).toEqual(['ready', true, null]);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-song-page-two-waveforms.png` });
});

test('the song page tools dim the page behind their dialogs as the derive dialogs do', async () => {
  const { page } = app;
  const song = await openTake(page, first.name);
  const backdrop = (dialog: Locator) =>
    dialog.evaluate((el) => {
      const b = el.parentElement!.querySelector(':scope > .backdrop')!;
      const s = getComputedStyle(b);
      return { background: s.backgroundColor, border: s.borderTopWidth, padding: s.paddingTop };
    });

  await action(song, 'Extend').click();
  const extend = page.getByRole('dialog', { name: 'Extend' });
  const dimmed = await backdrop(extend);
  await extend.getByRole('button', { name: 'Cancel' }).click();
  await extend.waitFor({ state: 'detached' });
  // A colour let through: the page shows behind it.
  expect(dimmed.background).toMatch(/^(rgba\(|color\(srgb ).* 0\.7\)$/);

  for (const [button, name] of [
    ['Master', `Master ${first.name}`],
    ['Key and tempo', `Key and tempo: ${first.name}`],
    ['Save as persona', 'Save as persona'],
  ]) {
    await song.getByRole('button', { name: button, exact: true }).click();
    const dialog = page.getByRole('dialog', { name });
    await dialog.waitFor();
    expect(await backdrop(dialog), name).toEqual(dimmed);
    if (button === 'Master') await page.screenshot({ path: `${RESULTS_DIR}/real-core-song-page-master-dialog.png` });
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
  }
});
