// A take's tempo and key against the real Core: two takes at 120 BPM, one in D# major and one in
// A major, are analysed by the default processor providers and by the section analysis. The
// library row and the song page's head show the detected facts of the providers, the same figures
// with the same titles; the song page's transition dialog shows the section analysis, as its
// document beside the take holds it, and says so. The two analyses are separate by design and
// need not give the same tempo, so each figure names the analysis it comes from.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Locator } from 'playwright-core';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { callCore, openOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';
import { seedLibrary, trackId } from './support/seed_library';
import { songWav } from './support/wav';

const DAWN = trackId(1);
const HARBOR = trackId(2);
const D_SHARP = 63;
const A = 69;

const PROVIDER_TEMPO = 'Detected tempo (default BPM provider)';
const PROVIDER_KEY = 'Detected key (default key provider)';
const SECTION_TEMPO = 'Tempo found by the section analysis';
const SECTION_KEY = 'Keys found by the section analysis';

let root: string;
let tracks: string;
let core: RealCore;
let app: RealApp;

type Row = { id: string; detected?: { bpm?: number; keyPitchClass?: string; keyMode?: string } };
type Document = { analysis: { tempo: { bpm: number }; key: { key: string; scale: string; camelot: string } } };
/** The section analysis the Core keeps beside a take's audio. */
const documentOf = (id: string) => JSON.parse(readFileSync(join(tracks, id, 'mir.v2.json'), 'utf8')) as Document;

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), 'quarn-e2e-take-analysis-'));
  const profile = join(root, 'Quarn');
  tracks = join(profile, 'tracks');
  seedLibrary(tracks, [
    {
      id: DAWN,
      name: 'Dawn chorus',
      prompt: 'bright pop',
      createdAt: 1_700_000_002_000,
      wav: songWav({ bpm: 120, bars: 16, tonic: D_SHARP }),
    },
    {
      id: HARBOR,
      name: 'Harbor lights',
      prompt: 'warm pop',
      createdAt: 1_700_000_001_000,
      wav: songWav({ bpm: 120, bars: 16, tonic: A }),
    },
  ]);
  core = await startRealCore({ profile });
  app = await openOnRealCore(core);
  app.page.setDefaultTimeout(15_000);
  await app.page.evaluate(() => localStorage.setItem('quarn.gate.songPage', '1'));
}, 60_000);

afterAll(async () => {
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
  if (root) rmSync(root, { recursive: true, force: true });
});

const textAndTitle = (scope: Locator) =>
  scope.evaluateAll((els) => els.map((el) => [el.textContent?.trim(), el.getAttribute('title')]));

test('the row and the song page show the providers, the transition dialog the section analysis', async () => {
  // The processor host starts with the Core, after the Core answers its first calls.
  for (const id of [DAWN, HARBOR])
    await expect
      .poll(async () => (await callCore(core, 'processors:analyze', [id])).ok, { timeout: 30_000, interval: 250 })
      .toBe(true);
  // The providers' results reach the rows once both capabilities of each take are done.
  await expect
    .poll(
      async () => {
        const rows = (await callCore<Row[]>(core, 'library:list')).data ?? [];
        return rows.filter((r) => typeof r.detected?.bpm === 'number' && r.detected?.keyMode).length;
      },
      { timeout: 60_000, interval: 250 },
    )
    .toBe(2);
  const { page } = app;
  await page.reload();
  await page.getByRole('button', { name: 'Library' }).click();
  await page.getByText('2 shown').waitFor({ timeout: 20_000 });
  const detected = (await callCore<Row[]>(core, 'library:list')).data!.find((r) => r.id === DAWN)!.detected!;
  // The take was made at 120 BPM in D# major, and the default providers hear it so.
  expect(Math.abs(detected.bpm! - 120)).toBeLessThan(0.5);
  expect([detected.keyPitchClass, detected.keyMode]).toEqual(['D#', 'major']);

  const row = page.getByRole('group', { name: 'Dawn chorus', exact: true });
  const badges = await textAndTitle(row.locator(`[title="${PROVIDER_TEMPO}"], [title="${PROVIDER_KEY}"]`));
  expect(badges).toHaveLength(2);
  const [[tempoBadge], [keyBadge]] = badges;
  expect(tempoBadge).toMatch(/^\d+(\.\d)? BPM$/);
  expect(Math.abs(parseFloat(tempoBadge!) - detected.bpm!)).toBeLessThanOrEqual(0.05);
  expect(keyBadge).toBe('D# major');

  await row.hover();
  await row.getByRole('button', { name: 'Show details for Dawn chorus' }).click();
  const song = page.locator('.song-page');
  await song.getByRole('heading', { name: 'Dawn chorus', exact: true }).waitFor();
  // The head's tempo and key are the row's, rounded as the head rounds, under the row's titles.
  const chips = await textAndTitle(song.getByRole('list', { name: 'Facts' }).getByRole('listitem'));
  expect(chips.filter(([text]) => /^(BPM|Key) /.test(text ?? ''))).toEqual([
    [`BPM ${Math.round(detected.bpm!)}`, PROVIDER_TEMPO],
    ['Key D# major', PROVIDER_KEY],
  ]);

  // The transition is offered once the section analysis has found a tempo; its figures are the
  // document's.
  await song.getByRole('button', { name: 'Transition into a track' }).click({ timeout: 120_000 });
  const dawn = documentOf(DAWN).analysis;
  expect(dawn.key).toMatchObject({ key: 'D#', scale: 'major', camelot: '5B' });
  const dialog = page.getByRole('dialog', { name: 'Transition into a track' });
  const from = dialog.getByText(/^From Dawn chorus at \d+ BPM\.$/);
  expect(await from.textContent()).toBe(`From Dawn chorus at ${Math.round(dawn.tempo.bpm)} BPM.`);
  expect(await from.getAttribute('title')).toBe(SECTION_TEMPO);

  await dialog.getByRole('combobox', { name: 'Track B' }).selectOption({ label: 'Harbor lights' });
  const clash = dialog.getByText(/^Keys may clash: /);
  await clash.waitFor({ timeout: 120_000 });
  const harbor = documentOf(HARBOR).analysis;
  expect(harbor.key).toMatchObject({ key: 'A', scale: 'major', camelot: '11B' });
  expect(await clash.textContent()).toBe('Keys may clash: A is D# major, 5B, B is A major, 11B. A key change on B can help.');
  expect(await clash.getAttribute('title')).toBe(SECTION_KEY);
  const tempos = dialog.getByText(/^Tempos (match|differ)/);
  expect(await tempos.textContent()).toContain(
    `A is ${Math.round(dawn.tempo.bpm)} BPM, B is ${Math.round(harbor.tempo.bpm)} BPM.`,
  );
  expect(await tempos.getAttribute('title')).toBe(SECTION_TEMPO);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-take-analysis.png` });
}, 240_000);
