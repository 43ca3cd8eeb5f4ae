// The song page's exports against the real Core, with the fake engine for a take and the
// harness's stem separator pack to split it: the Export panel, which opens below an open Stems
// section, comes into view as it opens; and the stems exported into a folder the harness picks
// are named after the take (made safe for a file name) and the stem, with a line saying how many
// were written and where.
import { mkdirSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { fakeEngineProfile } from './support/fake_engine';
import { callCore, openLibraryOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';
import { openSongPageOf } from './support/song_page';

const NAME = 'Night drive: take 2?';
const FILE_STEM = 'Night drive- take 2-';

let root: string;
let picked: string;
let core: RealCore;
let app: RealApp;

type Row = { id: string; name: string };

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), 'quarn-e2e-song-export-'));
  picked = join(root, 'picked');
  mkdirSync(picked);
  const { profile } = fakeEngineProfile(root, { id: 'vx.test.tone', name: 'Test engine' });
  core = await startRealCore({ profile, stemSeparator: 'ok', pickDir: picked, enginePollMs: 50 });
  const queued = await callCore(core, 'queue:enqueue', [
    { prompt: 'night drive', durationSec: 6, seed: 3, preset: 'turbo-validated' },
  ]);
  if (!queued.ok) throw new Error(`queue:enqueue: ${queued.error}`);
  let take: Row | undefined;
  for (const end = Date.now() + 60_000; !take; await new Promise((r) => setTimeout(r, 250))) {
    take = ((await callCore<Row[]>(core, 'library:list')).data ?? [])[0];
    if (Date.now() > end) throw new Error('the take did not land');
  }
  const renamed = await callCore(core, 'library:rename', [take.id, NAME]);
  if (!renamed.ok) throw new Error(`library:rename: ${renamed.error}`);
  app = await openLibraryOnRealCore(core, ['songPage', 'exportMenu'], 1, { shell: true });
  // A window short enough that the Stems section fills it.
  await app.page.setViewportSize({ width: 1200, height: 640 });
}, 120_000);

afterAll(async () => {
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
  if (root) rmSync(root, { recursive: true, force: true });
});

test('the Export panel comes into view below an open Stems section, and the stems go into a folder named after the take', async () => {
  const { page } = app;
  const song = await openSongPageOf(page, NAME);
  const actions = song.getByRole('group', { name: 'Song actions' });
  await actions.getByRole('button', { name: 'Stems', exact: true }).click();
  const stems = song.getByRole('region', { name: 'Stems' });
  await stems.getByRole('button', { name: 'Split stems' }).click();
  await stems.getByRole('button', { name: 'Play stems' }).waitFor({ timeout: 60_000 });

  // The open Stems section reaches below the window, where the panel opens.
  const inView = (el: Element) => {
    const r = el.getBoundingClientRect();
    return r.top >= 0 && r.bottom <= window.innerHeight;
  };
  const below = await stems.evaluate((el) => el.getBoundingClientRect().bottom > window.innerHeight);
  expect(below).toBe(true);
  await actions.getByRole('button', { name: 'Export', exact: true }).click();
  const panel = song.getByRole('region', { name: 'Export' });
  await panel.waitFor();
  await expect.poll(() => panel.evaluate(inView)).toBe(true);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-song-export-panel.png` });

  // The stems go into the picked folder under the take's name, and the section says so.
  await stems.getByRole('button', { name: 'Export', exact: true }).click();
  const said = stems.getByText(`4 stems written to ${picked}`, { exact: true });
  await said.waitFor({ timeout: 30_000 });
  expect(await said.getAttribute('role')).toBe('status');
  // Said beside the button, in sight.
  expect(await said.evaluate(inView)).toBe(true);
  expect(readdirSync(picked).sort()).toEqual(['bass', 'drums', 'other', 'vocals'].map((role) => `${FILE_STEM} ${role}.wav`));
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-song-export-stems.png` });
});
