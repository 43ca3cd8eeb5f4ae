// A key change against the real Core: a take made in C major is made into new versions a few
// semitones up and down, and each result names the key measured on the rendered audio. A shift by
// whole semitones moves every note by the same step, so the measured key holds the source's notes
// moved by that step: the source's key transposed, or its relative major or minor, which has the
// same notes and which the key estimate cannot always tell apart (it hears this C major source as
// A minor, and two semitones up as B minor).
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Locator } from 'playwright-core';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { openOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';
import { seedLibrary, trackId } from './support/seed_library';
import { songWav } from './support/wav';

const TAKE = trackId(1);
const C4 = 60;
const PITCH_CLASSES = ['C', 'C#', 'D', 'D#', 'E', 'F', 'F#', 'G', 'G#', 'A', 'A#', 'B'];

let root: string;
let tracks: string;
let core: RealCore;
let app: RealApp;

type Document = { analysis: { key: { key: string; scale: string } } };
const documentOf = (id: string): Document | null => {
  const file = join(tracks, id, 'mir.v2.json');
  return existsSync(file) ? (JSON.parse(readFileSync(file, 'utf8')) as Document) : null;
};

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), 'quarn-e2e-key-change-'));
  const profile = join(root, 'Quarn');
  tracks = join(profile, 'tracks');
  seedLibrary(tracks, [
    {
      id: TAKE,
      name: 'Sunday',
      prompt: 'bright pop in C major',
      createdAt: 1_700_000_001_000,
      wav: songWav({ bpm: 120, bars: 12, tonic: C4 }),
    },
  ]);
  core = await startRealCore({ profile });
  app = await openOnRealCore(core);
  app.page.setDefaultTimeout(15_000);
  await app.page.evaluate(() => localStorage.setItem('quarn.gate.songPage', '1'));
  await app.page.reload();
  await app.page.getByRole('button', { name: 'Library' }).click();
  await app.page.getByText('1 shown').waitFor({ timeout: 20_000 });
}, 60_000);

afterAll(async () => {
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
  if (root) rmSync(root, { recursive: true, force: true });
});

/** The notes of a key, as the major key that has them: a minor key has its relative major's. */
const notesOf = (tonic: string, mode: string) => (PITCH_CLASSES.indexOf(tonic) + (mode === 'minor' ? 3 : 0)) % 12;
const rows = (r: (string | null | undefined)[][]) => String(r.find(([label]) => label === 'Key')?.[1] ?? '');

const rowsOf = async (scope: Locator) =>
  scope.locator('dt').evaluateAll((dts) => dts.map((dt) => [dt.textContent, dt.nextElementSibling?.textContent?.trim()]));

test("each new version names the source's measured key moved by its semitones", async () => {
  const { page } = app;
  const row = page.getByRole('group', { name: 'Sunday', exact: true });
  await row.hover();
  await row.getByRole('button', { name: 'Show details for Sunday' }).click();
  const song = page.locator('.song-page');
  await song.getByRole('heading', { name: 'Sunday', exact: true }).waitFor();
  // The key the section analysis hears in the source: C major's own notes, read as A minor.
  await expect.poll(() => documentOf(TAKE)?.analysis.key.key, { timeout: 120_000, interval: 500 }).toBeTruthy();
  const source = documentOf(TAKE)!.analysis.key;
  expect([source.key, source.scale]).toEqual(['A', 'minor']);

  for (const semitones of [2, -3]) {
    await song.getByRole('button', { name: 'Key and tempo' }).click();
    const dialog = page.getByRole('dialog', { name: 'Key and tempo: Sunday' });
    const key = dialog.getByRole('slider', { name: 'Key change in semitones' });
    await key.focus();
    for (let i = 0; i < Math.abs(semitones); i++) await key.press(semitones > 0 ? 'ArrowRight' : 'ArrowLeft');
    await dialog.getByRole('button', { name: 'Create version' }).click();
    const result = dialog.getByRole('region', { name: 'New version added to your library.' });
    await result.waitFor({ timeout: 120_000 });
    const got = rows(await rowsOf(result));
    const [tonic, mode] = got.split(' ');
    expect(PITCH_CLASSES, got).toContain(tonic);
    expect(['major', 'minor'], got).toContain(mode);
    expect(notesOf(tonic, mode), `${got} after ${semitones} semitones`).toBe(
      (notesOf(source.key, source.scale) + semitones + 12) % 12,
    );
    await page.screenshot({ path: `${RESULTS_DIR}/real-core-key-change-${semitones > 0 ? 'up' : 'down'}.png` });
    await dialog.getByRole('button', { name: 'Close', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
  }
}, 360_000);
