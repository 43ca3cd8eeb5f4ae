// The song tools against the real Core over a library seeded on disk with click tracks: a take is
// mastered, a version of the master is made in another key, and a take is joined to a second
// one after that one was brought to the first one's tempo ("Match B to A"). Each new track is
// checked in the library list and in what the Core wrote.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { openLibraryOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';
import { openSongPageOf, songPage } from './support/song_page';
import { seedLibrary, trackId } from './support/seed_library';
import { clickWav } from './support/wav';

const NIGHT = trackId(1);
const SLOW = trackId(2);

let root: string;
let tracks: string;
let core: RealCore;
let app: RealApp;

interface Record_ {
  id: string;
  name: string;
  lineage?: { parentId: string; operation: string; request?: Record<string, unknown> };
}
const onDisk = () => JSON.parse(readFileSync(join(tracks, 'library.json'), 'utf8')) as { tracks: Record_[] };
const named = (name: string) => onDisk().tracks.find((t) => t.name === name);

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), 'quarn-e2e-song-tools-'));
  const profile = join(root, 'Quarn');
  tracks = join(profile, 'tracks');
  seedLibrary(tracks, [
    { id: NIGHT, name: 'Night drive', prompt: 'driving synthwave', createdAt: 1_700_000_002_000, wav: clickWav(120, 24) },
    { id: SLOW, name: 'Slow porch', prompt: 'lazy porch groove', createdAt: 1_700_000_001_000, wav: clickWav(100, 20) },
  ]);
  core = await startRealCore({ profile });
  app = await openLibraryOnRealCore(core, ['songPage', 'master'], 2);
}, 60_000);

afterAll(async () => {
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
  if (root) rmSync(root, { recursive: true, force: true });
});

async function backToLibrary(page: Page) {
  await songPage(page).getByRole('button', { name: 'Library', exact: true }).click();
  await page.getByRole('navigation', { name: 'Library folders' }).waitFor();
}

const rowsOf = async (scope: Locator) =>
  scope.locator('dt').evaluateAll((dts) => dts.map((dt) => [dt.textContent, dt.nextElementSibling?.textContent?.trim()]));

test('a take is mastered, its master gets a version in another key, and both are in the library', async () => {
  const { page } = app;
  const song = await openSongPageOf(page, 'Night drive');
  await song.getByRole('button', { name: 'Master', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: 'Master Night drive' });
  await dialog.getByRole('radio', { name: 'Podcast -16' }).click();
  await dialog.getByRole('button', { name: 'Master', exact: true }).click();
  const report = dialog.getByRole('region', { name: 'Mastered track added to your library.' });
  await report.waitFor({ timeout: 90_000 });
  const rows = await rowsOf(report);
  expect(rows.map(([label]) => label)).toEqual([
    'Target',
    'Loudness in',
    'Loudness out',
    'True peak in',
    'True peak out',
    'Gain applied',
  ]);
  expect(rows[0][1]).toBe('-16.0 LUFS');
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-master-report.png` });
  const mastered = named('Night drive (master)');
  expect(mastered?.lineage).toMatchObject({ parentId: NIGHT, operation: 'master' });
  await dialog.getByRole('button', { name: 'Master again' }).waitFor();

  await dialog.getByRole('button', { name: 'Open mastered track' }).click();
  await song.getByRole('heading', { name: 'Night drive (master)', exact: true }).waitFor();
  expect(await page.getByRole('dialog').count()).toBe(0);

  await song.getByRole('button', { name: 'Key and tempo' }).click();
  const kt = page.getByRole('dialog', { name: 'Key and tempo: Night drive (master)' });
  const create = kt.getByRole('button', { name: 'Create version' });
  expect(await create.isDisabled()).toBe(true);
  const key = kt.getByRole('slider', { name: 'Key change in semitones' });
  await key.focus();
  await key.press('ArrowRight');
  await key.press('ArrowRight');
  expect(await key.getAttribute('aria-valuetext')).toBe('+2 semitones');
  await create.click();
  const result = kt.getByRole('region', { name: 'New version added to your library.' });
  await result.waitFor({ timeout: 120_000 });
  const change = (await rowsOf(result)).find(([label]) => label === 'Change');
  expect(change?.[1]).toBe('+2 semitones, 100 % (original)');
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-key-tempo-result.png` });
  const version = named('Night drive (master) (key-tempo)');
  expect(version?.lineage).toMatchObject({
    parentId: mastered!.id,
    operation: 'key-tempo',
    request: { semitones: 2, tempoPct: 100, keepFormant: true },
  });

  await kt.getByRole('button', { name: 'Open new version' }).click();
  await song.getByRole('heading', { name: 'Night drive (master) (key-tempo)', exact: true }).waitFor();
  await backToLibrary(page);
  await page.getByText('4 shown').waitFor();
  await page.getByRole('group', { name: 'Night drive (master)', exact: true }).waitFor();
  await page.getByRole('group', { name: 'Night drive (master) (key-tempo)', exact: true }).waitFor();
}, 240_000);

test('a take is joined to one brought to its tempo first, and the joined track opens at the seam', async () => {
  const { page } = app;
  const song = await openSongPageOf(page, 'Night drive');
  // The transition is offered once the section analysis has found a tempo.
  await song.getByRole('button', { name: 'Transition into a track' }).click({ timeout: 120_000 });
  const dialog = page.getByRole('dialog', { name: 'Transition into a track' });
  await dialog.getByRole('combobox', { name: 'Track B' }).selectOption({ label: 'Slow porch' });
  const match = dialog.getByRole('button', { name: /^Match B to A \(\d+ %\)$/ });
  await match.waitFor({ timeout: 120_000 });
  const needed = /\((\d+) %\)/.exec((await match.textContent()) ?? '')![1];
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-transition-match.png` });
  await match.click();

  const kt = page.getByRole('dialog', { name: 'Key and tempo: Slow porch' });
  const tempo = kt.getByRole('slider', { name: 'Tempo in percent of the original' });
  expect(await tempo.getAttribute('aria-valuetext')).toBe(`${needed} %`);
  await kt.getByRole('button', { name: 'Create version' }).click();
  await kt.getByRole('region', { name: 'New version added to your library.' }).waitFor({ timeout: 120_000 });
  expect(named('Slow porch (key-tempo)')?.lineage).toMatchObject({
    parentId: SLOW,
    operation: 'key-tempo',
    request: { semitones: 0, tempoPct: Number(needed), keepFormant: true },
  });
  await kt.getByRole('button', { name: 'Open new version' }).click();

  // Back in the transition, the new version is B and its tempo is read afresh.
  await dialog.waitFor();
  const b = dialog.getByRole('combobox', { name: 'Track B' });
  const stretchedId = named('Slow porch (key-tempo)')!.id;
  expect(await b.inputValue()).toBe(stretchedId);
  await dialog.getByText(/^Tempos match\./).waitFor({ timeout: 120_000 });
  await dialog.getByRole('button', { name: 'Join the tracks' }).click();

  await song.getByRole('heading', { name: 'Night drive (join)', exact: true }).waitFor({ timeout: 120_000 });
  expect(await page.getByRole('dialog', { name: 'Transition into a track' }).count()).toBe(0);
  const joined = named('Night drive (join)');
  expect(joined?.lineage).toMatchObject({ parentId: NIGHT, operation: 'join', request: { bTrackId: stretchedId } });
  // The page selects the seam, four bars either side of it.
  const region = song.getByRole('slider', { name: 'Select a region of Night drive (join)' });
  expect(await region.getAttribute('aria-valuetext')).toMatch(/^Region \d+:\d\d\.\d to \d+:\d\d\.\d, 0:1[56]\.\d long$/);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-joined.png` });

  await backToLibrary(page);
  await page.getByText('6 shown').waitFor();
  await page.getByRole('group', { name: 'Night drive (join)', exact: true }).waitFor();
}, 480_000);

test('closing the key and tempo dialog after the matched version was made comes back with that version as B', async () => {
  const { page } = app;
  const before = new Set(onDisk().tracks.map((t) => t.id));
  const song = await openSongPageOf(page, 'Night drive');
  await song.getByRole('button', { name: 'Transition into a track' }).click({ timeout: 120_000 });
  const dialog = page.getByRole('dialog', { name: 'Transition into a track' });
  await dialog.getByRole('combobox', { name: 'Track B' }).selectOption({ label: 'Slow porch' });
  const match = dialog.getByRole('button', { name: /^Match B to A \(\d+ %\)$/ });
  await match.waitFor({ timeout: 120_000 });
  await match.click();

  const kt = page.getByRole('dialog', { name: 'Key and tempo: Slow porch' });
  await kt.getByRole('button', { name: 'Create version' }).click();
  await kt.getByRole('region', { name: 'New version added to your library.' }).waitFor({ timeout: 120_000 });
  const made = onDisk().tracks.find((t) => !before.has(t.id) && t.lineage?.operation === 'key-tempo');
  expect(made?.lineage).toMatchObject({ parentId: SLOW });
  // The user closes the dialog instead of opening the version: what was made is still the choice.
  await kt.getByRole('button', { name: 'Close', exact: true }).click();

  await dialog.waitFor();
  expect(await dialog.getByRole('combobox', { name: 'Track B' }).inputValue()).toBe(made!.id);
  await dialog.getByText(/^Tempos match\./).waitFor({ timeout: 120_000 });
  await dialog.getByRole('button', { name: 'Join the tracks' }).waitFor();
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-transition-matched-after-close.png` });
  await dialog.getByRole('button', { name: 'Close', exact: true }).click();
  await dialog.waitFor({ state: 'detached' });
  await backToLibrary(page);
}, 480_000);
