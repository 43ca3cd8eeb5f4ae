// A sample pack from the Create page against the real Core and the fake second-generation engine,
// whose descriptor offers the loop operation: the pack goes through the shell's gesture road (the
// harness picks the output folder), every loop runs as a queued take and stays in the library,
// and the pack folder and its zip are on disk.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { fakeEngineProfile } from './support/fake_engine';
import { callCore, openOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';

interface Entry {
  status: string;
  request: { prompt?: string; seed?: number; operation?: string; durationSec?: number };
  job?: { result?: { trackId?: string } };
}

let root: string;
let packs: string;
let core: RealCore;
let app: RealApp;

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), 'quarn-e2e-sample-pack-'));
  packs = join(root, 'packs');
  mkdirSync(packs);
  const engine = fakeEngineProfile(root, { secondGeneration: true, id: 'vx.test.tone', name: 'Fake loops' });
  core = await startRealCore({ profile: engine.profile, pickDir: packs, enginePollMs: 50 });
  app = await openOnRealCore(core, { shell: true });
});

afterAll(async () => {
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
  if (root) rmSync(root, { recursive: true, force: true });
});

test('a pack of loops is made through the queue into a picked folder, and its loops stay in the library', async () => {
  const { page } = app;
  const nav = page.getByRole('button', { name: 'Create', exact: true });
  await expect.poll(() => nav.isDisabled(), { timeout: 20_000 }).toBe(false);
  await nav.click();
  const view = page.locator('[data-view="generate"]');
  await view.getByRole('textbox', { name: 'Prompt', exact: true }).fill('dusty rhodes chords');
  const loopMode = view.getByRole('switch', { name: 'Loop / sound' });
  await expect.poll(() => loopMode.count(), { timeout: 30_000 }).toBe(1);
  await loopMode.click();

  const section = view.getByRole('region', { name: 'Sample pack' });
  const make = section.getByRole('button', { name: 'Make sample pack' });
  await expect.poll(() => make.isDisabled(), { timeout: 30_000 }).toBe(false);
  await make.click();
  const dialog = page.getByRole('dialog', { name: 'Make sample pack' });
  await dialog.getByLabel('Loops').fill('3');
  await dialog.getByLabel('Bars').fill('1');
  await dialog.getByLabel('Key').fill('D minor');
  await dialog.getByLabel('Pack name').fill('Harness Keys');
  await dialog.getByRole('button', { name: 'Make pack' }).click();

  await expect.poll(() => section.locator('strong').textContent(), { timeout: 60_000 }).toBe('3 loops + zip');
  expect(await section.getByText('Dmin_120_Harness-Keys.zip').count()).toBe(1);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-sample-pack-done.png` });

  // Every loop was an ordinary take of the queue, one seed after the other, and is a library track.
  const queue = await callCore<{ entries: Entry[] }>(core, 'queue:snapshot');
  expect(queue.ok, queue.error).toBe(true);
  const entries = queue.data!.entries;
  expect(entries.map((e) => [e.status, e.request.operation, e.request.prompt, e.request.durationSec])).toEqual(
    Array(3).fill(['done', 'audio.loop', 'dusty rhodes chords, in D minor', 2]),
  );
  const seeds = entries.map((e) => e.request.seed as number);
  expect(seeds).toEqual([seeds[0], (seeds[0] + 1) % 2 ** 32, (seeds[0] + 2) % 2 ** 32]);
  const library = await callCore<{ id: string }[]>(core, 'library:list');
  expect(library.ok, library.error).toBe(true);
  expect(library.data!.map((t) => t.id).sort()).toEqual(entries.map((e) => e.job?.result?.trackId).sort());

  // The picked folder holds the pack folder with one two-second loop per take, and its zip.
  expect(readdirSync(packs).sort()).toEqual(['Dmin_120_Harness-Keys', 'Dmin_120_Harness-Keys.zip']);
  const folder = join(packs, 'Dmin_120_Harness-Keys');
  const files = readdirSync(folder).sort();
  expect(files).toEqual(['Dmin_120_Harness-Keys_1.wav', 'Dmin_120_Harness-Keys_2.wav', 'Dmin_120_Harness-Keys_3.wav']);
  const soxi = (flag: string, file: string) =>
    execFileSync('soxi', [flag, join(folder, file)])
      .toString()
      .trim();
  for (const f of files) expect([soxi('-r', f), soxi('-c', f), soxi('-s', f)]).toEqual(['48000', '2', '96000']);
  execFileSync('unzip', ['-tq', join(packs, 'Dmin_120_Harness-Keys.zip')]);

  // Made again, the same pack is refused before any folder is asked for.
  await section.getByRole('button', { name: 'Dismiss' }).click();
  await make.click();
  await dialog.getByLabel('Loops').fill('3');
  await dialog.getByLabel('Bars').fill('1');
  await dialog.getByLabel('Key').fill('D minor');
  await dialog.getByLabel('Pack name').fill('Harness Keys');
  await dialog.getByRole('button', { name: 'Make pack' }).click();
  await expect
    .poll(() => section.getByRole('alert').textContent(), { timeout: 20_000 })
    .toContain('Dmin_120_Harness-Keys: already exists');
  expect((await callCore<{ entries: Entry[] }>(core, 'queue:snapshot')).data!.entries.length).toBe(3);
  expect(existsSync(join(packs, 'Dmin_120_Harness-Keys.zip'))).toBe(true);
}, 120_000);

test('without a loop BPM the pack is made at the BPM of the Advanced field, as its dialog says', async () => {
  const { page } = app;
  const view = page.locator('[data-view="generate"]');
  const section = view.getByRole('region', { name: 'Sample pack' });
  if ((await section.getByRole('button', { name: 'Dismiss' }).count()) > 0)
    await section.getByRole('button', { name: 'Dismiss' }).click();
  await view.getByRole('textbox', { name: 'Prompt', exact: true }).fill('dusty rhodes chords, 90 BPM');
  const advanced = view.locator('details.advanced');
  if (!(await advanced.evaluate((d) => (d as HTMLDetailsElement).open))) await advanced.locator('summary').click();
  await advanced.getByRole('spinbutton', { name: 'BPM' }).fill('90');
  expect(await view.locator('.loop-mode').getByRole('spinbutton', { name: 'BPM' }).inputValue()).toBe('');
  const before = (await callCore<{ entries: Entry[] }>(core, 'queue:snapshot')).data!.entries.length;

  await section.getByRole('button', { name: 'Make sample pack' }).click();
  const dialog = page.getByRole('dialog', { name: 'Make sample pack' });
  await dialog.getByText(/Makes several loops from this prompt at 90 BPM, cut to the bar/).waitFor();
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-sample-pack-advanced-bpm.png` });
  await dialog.getByLabel('Loops').fill('1');
  await dialog.getByLabel('Bars').fill('1');
  await dialog.getByLabel('Key').fill('D minor');
  await dialog.getByLabel('Pack name').fill('Ninety');
  await dialog.getByRole('button', { name: 'Make pack' }).click();

  await expect.poll(() => section.locator('strong').textContent(), { timeout: 60_000 }).toBe('1 loop + zip');
  expect(await section.getByText('Dmin_90_Ninety.zip').count()).toBe(1);
  // The loop was asked for at that tempo: one bar of four beats at 90 BPM.
  const entries = (
    await callCore<{ entries: (Entry & { request: { config?: { bpm?: number } } })[] }>(core, 'queue:snapshot')
  ).data!.entries.slice(before);
  expect(entries.map((e) => [e.status, e.request.operation, e.request.durationSec, e.request.config?.bpm])).toEqual([
    ['done', 'audio.loop', (4 * 60) / 90, 90],
  ]);
  expect(readdirSync(join(packs, 'Dmin_90_Ninety'))).toEqual(['Dmin_90_Ninety_1.wav']);
}, 120_000);
