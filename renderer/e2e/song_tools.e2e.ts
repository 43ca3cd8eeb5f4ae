// The song tools in the browser against a stub Core: the persona dialog keeps the keyboard inside
// it and saves the take, the cost meter shows what the take cost, a tool whose channel is not in
// this build disappears, and a key and tempo failure is worded in the dialog.
import { expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { useHarness } from './support/fixture';

const h = useHarness();

const created = new Date(2026, 0, 31, 23, 30).getTime();
const TAKE = {
  id: '01J00000000000000000000001',
  name: 'Night drive',
  prompt: 'warm synthwave at night',
  createdAt: created,
  rating: 0,
  format: 'wav',
  tags: ['synthwave', 'retro'],
  seed: 42,
  durationSec: 30,
};

test('a take is saved as a persona, its costs show, and tools the build lacks step aside', async () => {
  const stub = await h.core();
  stub
    .on('library:filter', { ok: true, data: [TAKE] })
    .on('library:tagCounts', { ok: true, data: [] })
    .on('library:detail', {
      ok: true,
      data: { track: TAKE, generation: { engine: { pluginId: 'quarn.fake' }, request: { prompt: TAKE.prompt, seed: 42 } } },
    })
    .on('personas:list', { ok: true, data: [] })
    .on('personas:create-from-take', ([req]) => ({
      ok: true,
      data: { id: 'p1', name: (req as { name: string }).name, label: '', styleChips: [], seedPolicy: 'fixed' },
    }))
    .on('cost:summary', {
      ok: true,
      data: {
        currency: '€',
        watts: 320,
        saasLabel: 'Hosted music service',
        takes: [{ trackId: TAKE.id, localCost: 0.005, engineSeconds: 95, kwh: 1.5, saasEstimate: 0.12 }],
      },
    })
    .on('cost:settings', {
      ok: true,
      data: { saasId: 'svc', saasTable: [{ id: 'svc', label: 'Service', pricePerTake: 0.12, source: 'the vendor', asOf: '2026-01' }] },
    })
    .on('media:master', { ok: false, error: 'not_ported: mastering needs the new engine host' })
    .on('media:stretch', { ok: false, error: 'invalid_params: tempoPct 140' });
  const app = await h.open(stub, { storage: { 'quarn.gate.songPage': '1', 'quarn.gate.master': '1' } });
  const { page } = app;
  await page.getByRole('button', { name: 'Library' }).click();
  const row = page.getByRole('group', { name: 'Night drive' });
  await row.hover();
  await row.getByRole('button', { name: 'Show details for Night drive' }).click();
  const song = page.locator('.song-page');
  await song.getByRole('heading', { name: 'Night drive' }).waitFor();

  // The cost meter asks for the month the take was made in, in local time.
  const cost = song.getByRole('region', { name: 'What this take cost' });
  await cost.waitFor();
  expect(stub.callsOf('cost:summary')[0].args[0]).toMatchObject({ month: '2026-01' });
  expect(await cost.textContent()).toContain('1 min 35 s at 320 W, 1.50 kWh');
  expect(await cost.textContent()).toContain('Estimated, based on the vendor prices on 2026-01.');

  await song.getByRole('button', { name: 'Save as persona' }).click();
  const dialog = page.getByRole('dialog', { name: 'Save as persona' });
  const name = dialog.getByRole('textbox', { name: 'Name' });
  expect(await name.evaluate((el) => el === document.activeElement)).toBe(true);
  // Tabbing past the last control comes back into the dialog.
  for (let i = 0; i < 12; i++) await page.keyboard.press('Tab');
  expect(await dialog.evaluate((el) => el.contains(document.activeElement))).toBe(true);
  await page.keyboard.press('Escape');
  expect(await page.getByRole('dialog').count()).toBe(0);

  await song.getByRole('button', { name: 'Save as persona' }).click();
  await dialog.getByRole('button', { name: 'retro' }).click();
  await dialog.getByRole('textbox', { name: 'Name' }).fill('Night feel');
  await page.screenshot({ path: `${RESULTS_DIR}/song-tools-persona.png` });
  await dialog.getByRole('button', { name: 'Save persona' }).click();
  await song.getByText('Saved persona Night feel. Find it under Styles.').waitFor();
  expect(stub.callsOf('personas:create-from-take')[0].args[0]).toEqual({
    trackId: TAKE.id,
    name: 'Night feel',
    styleChips: ['synthwave'],
    seedPolicy: 'fixed',
    recipe: { schema: 1, engine: 'quarn.fake', model: '', seed: 42, prompt: TAKE.prompt, license: 'CC0-1.0' },
  });

  const tempo = async () => {
    await song.getByRole('button', { name: 'Key and tempo' }).click();
    return page.getByRole('dialog', { name: 'Key and tempo: Night drive' });
  };
  const kt = await tempo();
  const slider = kt.getByRole('slider', { name: 'Tempo in percent of the original' });
  await slider.focus();
  await page.keyboard.press('PageUp');
  await kt.getByRole('button', { name: 'Create version' }).click();
  expect((await kt.getByRole('alert').textContent())?.trim()).toBe(
    'Those settings are out of range. Pick -6 to +6 semitones and 70 to 130 %.',
  );
  expect(stub.callsOf('media:stretch')[0].args[0]).toEqual({ trackId: TAKE.id, semitones: 0, tempoPct: 110, keepFormant: true });
  await kt.getByRole('button', { name: 'Close', exact: true }).click();

  await song.getByRole('button', { name: 'Master', exact: true }).click();
  const master = page.getByRole('dialog', { name: 'Master Night drive' });
  await master.getByRole('button', { name: 'Master', exact: true }).click();
  // The channel is not in this build: the tool goes away until the page loads again.
  await page.waitForFunction(() => ![...document.querySelectorAll('.song-page button')].some((b) => b.textContent?.trim() === 'Master'));
  expect(await page.getByRole('dialog').count()).toBe(0);
  expect(stub.callsOf('media:master')).toHaveLength(1);
});
