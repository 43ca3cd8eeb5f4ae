// A preview feature turned on from Settings is reachable at once: the song page opens from the
// Library without any storage set up in advance.
import { expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { useHarness } from './support/fixture';

const h = useHarness();

const take = {
  id: '01J00000000000000000000001',
  name: 'Night Drive',
  prompt: 'warm synthwave',
  createdAt: 1_700_000_000_000,
  rating: 0,
  format: 'wav',
  tags: [],
  durationSec: 42,
  detected: { bpm: 96, keyPitchClass: 'A', keyMode: 'minor' },
};

test('turning on the song page in Settings opens a take there from the Library', async () => {
  const stub = await h.core();
  stub
    .on('library:filter', { ok: true, data: [take] })
    .on('library:tagCounts', { ok: true, data: [] })
    .on('library:detail', () => ({
      ok: true,
      data: { track: take, provenance: 'recorded', generation: { request: { prompt: take.prompt, durationSec: 12 } } },
    }));
  const app = await h.open(stub);
  const { page } = app;

  await page.getByRole('button', { name: 'Settings' }).click();
  const card = page.getByRole('region', { name: 'Features in preview' });
  const songSwitch = card.getByRole('switch', { name: 'Song page', exact: true });
  expect(await songSwitch.isChecked()).toBe(false);
  // Keyboard: focus the switch and press Space, as a user without a mouse would.
  await songSwitch.focus();
  await page.keyboard.press('Space');
  expect(await songSwitch.isChecked()).toBe(true);
  expect(await page.evaluate(() => localStorage.getItem('quarn.gate.songPage'))).toBe('1');
  await page.screenshot({ path: `${RESULTS_DIR}/settings-gates.png` });

  await page.getByRole('button', { name: 'Library' }).click();
  const row = page.getByRole('group', { name: 'Night Drive' });
  await row.hover();
  await row.getByRole('button', { name: 'Show details for Night Drive' }).click();
  const song = page.locator('.song-page');
  await song.getByRole('heading', { name: 'Night Drive' }).waitFor();
  expect(await page.getByRole('dialog').count()).toBe(0);

  // Turned off again, the key is gone and details open the drawer instead.
  await song.getByRole('button', { name: 'Library' }).click();
  await page.getByRole('button', { name: 'Settings' }).click();
  await songSwitch.click();
  expect(await page.evaluate(() => localStorage.getItem('quarn.gate.songPage'))).toBeNull();
  await page.getByRole('button', { name: 'Library' }).click();
  await row.hover();
  await row.getByRole('button', { name: 'Show details for Night Drive' }).click();
  await page.getByRole('dialog').waitFor();
  expect(await song.count()).toBe(0);
});
