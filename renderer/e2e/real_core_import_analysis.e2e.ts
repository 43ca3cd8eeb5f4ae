// An imported song's tempo and key against the real Core: a 28-second WAV at 120 BPM in A major
// is imported through Library's file chooser (the harness's user picks it), and the new row shows
// the default providers' detected tempo and key by itself, while the page stays as it is: no
// reload, no other view. The Core starts the analysis when the track joins the library; the page
// asks after it until its jobs are over.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { callCore, openOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';
import { songWav } from './support/wav';

const A = 69;
const PROVIDER_TEMPO = 'Detected tempo (default BPM provider)';
const PROVIDER_KEY = 'Detected key (default key provider)';

let root: string;
let core: RealCore;
let app: RealApp;

type Job = { status: string; updatedAt: number };
type Detail = { track: { id: string; name: string; createdAt: number }; processorJobs?: Job[] };

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), 'quarn-e2e-import-analysis-'));
  const song = join(root, 'harbour song.wav');
  writeFileSync(song, songWav({ bpm: 120, bars: 14, tonic: A }));
  core = await startRealCore({ profile: join(root, 'Quarn'), pickFile: song });
  app = await openOnRealCore(core, { shell: true });
  app.page.setDefaultTimeout(20_000);
  await app.page.evaluate(() => localStorage.setItem('quarn.gate.importAudio', '1'));
}, 60_000);

afterAll(async () => {
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
  if (root) rmSync(root, { recursive: true, force: true });
});

test('an imported song shows its detected tempo and key in its row without a reload', async () => {
  const { page } = app;
  await page.reload();
  // The processor host starts with the engine runtime, after the page's first load; a track
  // added before then gets no analysis of its own.
  await expect
    .poll(async () => (await callCore(core, 'processors:detail', ['vx.quarn.builtin.dsp'])).ok, { timeout: 30_000 })
    .toBe(true);
  await page.getByRole('button', { name: 'Library' }).click();
  const importer = page.getByRole('region', { name: 'Import audio' });
  await importer.getByRole('switch', { name: 'I made this or have the rights' }).check();
  await importer.getByRole('button', { name: 'Choose audio file' }).click();
  const imported = importer.getByText(/^Imported ".+"\.$/);
  await imported.waitFor({ timeout: 60_000 });
  const name = (await imported.textContent())!.slice('Imported "'.length, -2);
  const row = page.getByRole('group', { name, exact: true });
  await row.waitFor();

  // The badges come to the row on their own.
  const tempo = row.locator(`[title="${PROVIDER_TEMPO}"]`);
  const key = row.locator(`[title="${PROVIDER_KEY}"]`);
  await tempo.waitFor({ timeout: 60_000 });
  await key.waitFor({ timeout: 10_000 });
  expect(Math.abs(parseFloat((await tempo.textContent())!) - 120)).toBeLessThan(1);
  expect((await key.textContent())!.trim()).toBe('A major');
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-import-analysis.png` });

  // The analysis the Core began with the import is over.
  const rows = (await callCore<{ id: string; name: string }[]>(core, 'library:list')).data ?? [];
  const id = rows.find((r) => r.name === name)!.id;
  const detail = (await callCore<Detail>(core, 'library:detail', [id, false])).data!;
  const jobs = detail.processorJobs ?? [];
  expect(jobs.map((j) => j.status)).toEqual(['done']);
  const took = Math.max(...jobs.map((j) => j.updatedAt)) - detail.track.createdAt;
  console.log(`the analysis of the imported 28 s song ended ${took} ms after the import`);
}, 180_000);
