// The listen gates against the real Core and the harness's stand-in for the shell: with the
// switch on, the panel sits below the section cards; a gate's source take plays from the Core's
// track media route, the verdict row is shown, and recording it shows the shell's refusal (this
// build keeps no verdict file).
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { openOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';
import { seedLibrary, trackId } from './support/seed_library';
import { songWav } from './support/wav';

let root: string;
let core: RealCore;
let app: RealApp;
const SOURCE = trackId(1);

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), 'quarn-e2e-listen-'));
  const profile = join(root, 'Quarn');
  seedLibrary(join(profile, 'tracks'), [
    {
      id: SOURCE,
      name: 'Seam source',
      prompt: 'calm keys',
      createdAt: 1_700_000_000_000,
      wav: songWav({ bpm: 120, bars: 4, tonic: 60 }),
    },
  ]);
  core = await startRealCore({ profile });
  app = await openOnRealCore(core, { shell: true });
  app.page.setDefaultTimeout(20_000);
}, 60_000);

afterAll(async () => {
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
  if (root) rmSync(root, { recursive: true, force: true });
});

test('the panel shows only with its switch, plays a take, and shows the row with the refusal', async () => {
  const { page } = app;
  const settings = () => page.getByRole('button', { name: 'Settings' }).click();
  await settings();
  await page.locator('.settings .card[data-section="appearance"]').waitFor();
  expect(await page.getByRole('region', { name: 'Listen gates' }).count()).toBe(0);

  await page.evaluate(() => localStorage.setItem('quarn.gate.listenGates', '1'));
  await page.reload();
  await settings();
  const panel = page.getByRole('region', { name: 'Listen gates' });
  await panel.getByRole('heading', { name: 'Listen gates (dev)' }).waitFor();
  // Below the section cards, never inside a section.
  const below = await page.evaluate(() => {
    const grid = document.querySelector('.settings .grid')!;
    const listen = document.querySelector('[aria-label="Listen gates"]')!;
    return Boolean(grid.compareDocumentPosition(listen) & Node.DOCUMENT_POSITION_FOLLOWING);
  });
  expect(below).toBe(true);

  await panel.getByRole('button', { name: /^Extend/ }).click();
  const pair = panel.getByRole('region', { name: 'Extend pair' });
  await pair.getByLabel('Source take id').fill(SOURCE);
  await pair.getByLabel('Region start (s)').fill('2');
  await pair.getByLabel('Region end (s)').fill('4');
  await pair.getByLabel('Take length (s)').fill('8');
  const player = pair.getByRole('group', { name: 'Extend source' });
  // The take's length comes from the Core's media route.
  await player.getByText('0.0s / 8.0s').waitFor();
  await player.getByRole('button', { name: 'Play around 2s boundary' }).waitFor();
  expect(await pair.getByText('Enter a take id to play.').count()).toBe(1);

  await pair.getByLabel('Version').fill('1.5');
  await pair.getByLabel('Seed').fill('7');
  await pair.getByLabel('Note').fill('seam | clean\nno click');
  await pair.getByRole('radio', { name: 'pass' }).click();
  const row = pair.locator('code.row');
  await expect
    .poll(() => row.textContent())
    .toMatch(/^\| \d{4}-\d{2}-\d{2} \| extend \| ace-step \| 1\.5 \| 7 \| pass \| seam \\\| clean no click \|$/);
  await pair.getByRole('button', { name: 'Record verdict' }).click();
  await pair.getByRole('status').getByText('listen gates are a dev-build tool').waitFor();
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-settings-listen.png`, fullPage: true });
});
