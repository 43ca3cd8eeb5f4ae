// The audio analysis card against the real Core: the defaults and the installed providers as the
// Core's processor host reports them, and a comparison of two providers on a WAV of the library,
// queued from the card, polled until both providers are done, and exported through the shell's
// save dialog.
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { callCore, openOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';
import { seedLibrary, trackId } from './support/seed_library';
import { songWav } from './support/wav';

let root: string;
let saveDir: string;
let core: RealCore;
let app: RealApp;
const TRACK = trackId(1);

type Settings = {
  providers: { id: string; name: string; version: string; capabilities: string[]; requiresAcknowledgement: boolean }[];
};

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), 'quarn-e2e-analysis-'));
  const profile = join(root, 'Quarn');
  saveDir = join(root, 'saved');
  mkdirSync(saveDir);
  seedLibrary(join(profile, 'tracks'), [
    {
      id: TRACK,
      name: 'Steady pulse',
      prompt: 'four on the floor',
      createdAt: 1_700_000_000_000,
      wav: songWav({ bpm: 120, bars: 8, tonic: 62 }),
    },
  ]);
  core = await startRealCore({ profile, saveDir });
  app = await openOnRealCore(core, { shell: true });
  app.page.setDefaultTimeout(20_000);
}, 60_000);

afterAll(async () => {
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
  if (root) rmSync(root, { recursive: true, force: true });
});

test('two providers compared on one WAV, side by side, and the run exported', async () => {
  const { page } = app;
  // The processor host starts with the Core, after its first calls.
  let settings: Settings | undefined;
  await expect
    .poll(async () => (settings = (await callCore<Settings>(core, 'processors:settings')).data)?.providers.length ?? 0, {
      timeout: 30_000,
      interval: 250,
    })
    .toBeGreaterThan(1);
  const compared = settings!.providers
    .filter((p) => !p.requiresAcknowledgement && p.capabilities.includes('bpm-detect'))
    .slice(0, 2);
  expect(compared).toHaveLength(2);

  await page.getByRole('button', { name: 'Settings' }).click();
  await page.locator('.settings .card[data-section="analysis"]').click();
  const card = page.getByRole('region', { name: 'Audio analysis' });
  const defaults = card.getByRole('region', { name: 'Active analysis defaults' });
  await defaults.waitFor();
  const states = await defaults.locator('.state').allTextContents();
  expect(states).toHaveLength(2);
  for (const s of states) expect(s).toMatch(/^(Using \S+\. Results stay labeled with its version\.|Detection is off\. .*)$/);

  const compare = card.getByRole('region', { name: 'Compare providers' });
  await compare.getByRole('button', { name: /Steady pulse/ }).waitFor();
  for (const p of compared)
    await compare.getByRole('button', { name: new RegExp(`^${p.name} ${p.version.replaceAll('.', '\\.')}`) }).click();
  await compare.getByRole('button', { name: 'Benchmark 2 providers' }).click();
  await compare
    .getByRole('status')
    .getByText('Benchmark queued. It uses the selected providers only and does not change defaults.')
    .waitFor();

  const table = compare.getByRole('table', { name: 'Provider comparison' }).first();
  const rows = table.locator('tbody tr');
  await expect.poll(() => rows.count()).toBe(2);
  // The poll brings both providers' results in.
  await expect
    .poll(() => rows.locator('td:last-child').allTextContents(), { timeout: 60_000, interval: 250 })
    .toEqual(['Complete', 'Complete']);
  const bpm = await rows.locator('td:nth-child(2)').allTextContents();
  for (const cell of bpm) expect(cell).toMatch(/^\d+\.\d BPM \((\d+%|Not reported)\)\s*Alternatives: /);
  expect(await rows.locator('td:nth-child(5)').allTextContents()).toEqual([
    'Not reported by protocol v1',
    'Not reported by protocol v1',
  ]);
  expect((await rows.locator('td:first-child').allTextContents()).map((t) => t.split(/\d/)[0].trim())).toEqual(
    compared.map((p) => p.name),
  );
  await table.scrollIntoViewIfNeeded();
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-settings-analysis.png`, fullPage: true });

  // Export goes through the shell's save dialog, which the harness answers inside the test's folder.
  await compare.getByRole('button', { name: 'Export JSON' }).first().click();
  await compare.getByRole('status').getByText('Benchmark export saved.').waitFor();
  const files = readdirSync(saveDir);
  expect(files).toHaveLength(1);
  const exported = readFileSync(join(saveDir, files[0]), 'utf8');
  expect(exported).toContain(TRACK);
  expect(exported).not.toContain(root);
  expect(existsSync(join(saveDir, files[0]))).toBe(true);
});
