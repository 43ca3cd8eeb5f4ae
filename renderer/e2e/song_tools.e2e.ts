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
      // As the Core answers: the settings inside a view with the power estimate.
      data: {
        settings: {
          saasId: 'svc',
          saasTable: [{ id: 'svc', label: 'Service', pricePerTake: 0.12, source: 'the vendor', asOf: '2026-01' }],
        },
        estimatedWatts: 320,
        estimateBasis: 'cpu',
      },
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
  await page.waitForFunction(
    () => ![...document.querySelectorAll('.song-page button')].some((b) => b.textContent?.trim() === 'Master'),
  );
  expect(await page.getByRole('dialog').count()).toBe(0);
  expect(stub.callsOf('media:master')).toHaveLength(1);
});

/**
 * A library whose render channels answer as the Core documents them: each adds the new track to
 * the list ("<parent> (<operation>)") and replies with its record.
 */
function renderingLibrary(stub: Awaited<ReturnType<typeof h.core>>) {
  const base = { prompt: 'p', rating: 0, format: 'wav', tags: [] as string[] };
  const tracks = [
    { ...base, id: '01J00000000000000000000001', name: 'Night drive', createdAt: 3, durationSec: 24 },
    { ...base, id: '01J00000000000000000000002', name: 'Slow porch', createdAt: 2, durationSec: 20 },
  ];
  const bpm: Record<string, number> = { [tracks[0].id]: 120, [tracks[1].id]: 100 };
  let n = 10;
  const add = (parentId: string, operation: string, durationSec: number, tempo?: number) => {
    const parent = tracks.find((t) => t.id === parentId)!;
    const id = `01J000000000000000000000${n++}`;
    tracks.unshift({ ...base, id, name: `${parent.name} (${operation})`, createdAt: n, durationSec });
    if (tempo) bpm[id] = tempo;
    return id;
  };
  const view = (id: string) => {
    const t = tracks.find((x) => x.id === id)!;
    const beat = 60 / bpm[id];
    const downbeats = Array.from({ length: Math.floor(t.durationSec / (4 * beat)) }, (_, i) => 0.25 + i * 4 * beat);
    return {
      duration: t.durationSec,
      bpm: bpm[id],
      segments: [{ start: 0, end: t.durationSec, bars: downbeats.length, cluster: 0 }],
      transitions: [],
      downbeats,
    };
  };
  stub
    .on('library:filter', () => ({ ok: true, data: tracks }))
    .on('library:list', () => ({ ok: true, data: tracks }))
    .on('library:tagCounts', { ok: true, data: [] })
    .on('library:sections', ([id]) => ({ ok: true, data: view(String(id)) }))
    .on('library:lineage', ([id]) => ({
      ok: true,
      data: { sourceSha256: String(id).padEnd(64, '0'), chain: [], derivatives: [] },
    }))
    .on('media:master', ([req]) => {
      const r = req as { trackId: string; preset: string };
      const trackId = add(r.trackId, 'master', 24, bpm[r.trackId]);
      const report = {
        settings: { targetLufs: -16, ceilingDbtp: -1 },
        inputLufs: -20.04,
        inputTruePeakDbtp: -6.2,
        gainDb: 4.04,
        maxReductionDb: 0,
        outputLufs: -16,
        outputTruePeakDbtp: -2.16,
        targetReached: true,
      };
      return { ok: true, data: { trackId, path: `/tracks/${trackId}/audio.wav`, report } };
    })
    .on('media:stretch', ([req]) => {
      const r = req as { trackId: string; semitones: number; tempoPct: number };
      const tempo = (bpm[r.trackId] * r.tempoPct) / 100;
      const trackId = add(r.trackId, 'key-tempo', 20, tempo);
      return {
        ok: true,
        data: { trackId, path: '/x', bpm: tempo, key: 'A minor', semitones: r.semitones, tempoPct: r.tempoPct },
      };
    })
    .on('media:join', ([req]) => {
      const r = req as { aTrackId: string; aCutSec: number; bLenSec: number; crossfadeSec: number };
      const a = tracks.find((t) => t.id === r.aTrackId)!;
      const seamSec = a.durationSec - r.aCutSec;
      const durationSec = seamSec + r.bLenSec - r.crossfadeSec;
      const trackId = add(r.aTrackId, 'join', durationSec, bpm[r.aTrackId]);
      return { ok: true, data: { trackId, path: '/j', seamSec, crossfadeSec: r.crossfadeSec, durationSec } };
    });
  return tracks;
}

test('master, a new key of the master, and a join after Match B to A, each new track in the library', async () => {
  const stub = await h.core();
  renderingLibrary(stub);
  const app = await h.open(stub, { storage: { 'quarn.gate.songPage': '1', 'quarn.gate.master': '1' } });
  const { page } = app;
  page.setDefaultTimeout(8_000);
  await page.getByRole('button', { name: 'Library' }).click();
  await page.getByText('2 shown').waitFor();
  const song = page.locator('.song-page');
  const open = async (name: string) => {
    const row = page.getByRole('group', { name, exact: true });
    await row.hover();
    await row.getByRole('button', { name: `Show details for ${name}` }).click();
    await song.getByRole('heading', { name, exact: true }).waitFor();
  };
  const back = async (shown: number) => {
    await song.getByRole('button', { name: 'Library', exact: true }).click();
    await page.getByText(`${shown} shown`).waitFor();
  };

  await open('Night drive');
  await song.getByRole('button', { name: 'Master', exact: true }).click();
  const master = page.getByRole('dialog', { name: 'Master Night drive' });
  await master.getByRole('radio', { name: 'Podcast -16' }).click();
  await master.getByRole('button', { name: 'Master', exact: true }).click();
  const report = master.getByRole('region', { name: 'Mastered track added to your library.' });
  expect(await report.locator('dd').allTextContents()).toEqual([
    '-16.0 LUFS',
    '-20.0 LUFS',
    '-16.0 LUFS',
    '-6.2 dBTP',
    '-2.2 dBTP',
    '+4.0 dB',
  ]);
  expect(stub.callsOf('media:master')[0].args).toEqual([{ trackId: '01J00000000000000000000001', preset: 'podcast' }]);
  await master.getByRole('button', { name: 'Open mastered track' }).click();
  await song.getByRole('heading', { name: 'Night drive (master)', exact: true }).waitFor();

  await song.getByRole('button', { name: 'Key and tempo' }).click();
  const kt = page.getByRole('dialog', { name: 'Key and tempo: Night drive (master)' });
  const key = kt.getByRole('slider', { name: 'Key change in semitones' });
  await key.focus();
  await page.keyboard.press('ArrowLeft');
  await kt.getByRole('button', { name: 'Create version' }).click();
  await kt.getByRole('region', { name: 'New version added to your library.' }).waitFor();
  await kt.getByRole('button', { name: 'Open new version' }).click();
  await song.getByRole('heading', { name: 'Night drive (master) (key-tempo)', exact: true }).waitFor();
  await back(4);

  await open('Night drive');
  await song.getByRole('button', { name: 'Transition into a track' }).click();
  const transition = page.getByRole('dialog', { name: 'Transition into a track' });
  await transition.getByRole('combobox', { name: 'Track B' }).selectOption({ label: 'Slow porch' });
  await transition.getByText('Tempos differ by 17 %. Match B to A first? A is 120 BPM, B is 100 BPM.').waitFor();
  await transition.getByRole('button', { name: 'Match B to A (120 %)' }).click();
  const match = page.getByRole('dialog', { name: 'Key and tempo: Slow porch' });
  expect(await match.getByRole('slider', { name: 'Tempo in percent of the original' }).getAttribute('aria-valuetext')).toBe(
    '120 %',
  );
  await match.getByRole('button', { name: 'Create version' }).click();
  await match.getByRole('button', { name: 'Open new version' }).click();
  await transition.getByText('Tempos match. A is 120 BPM, B is 120 BPM.').waitFor();
  await page.screenshot({ path: `${RESULTS_DIR}/song-tools-transition-matched.png` });
  await transition.getByRole('button', { name: 'Join the tracks' }).click();
  await song.getByRole('heading', { name: 'Night drive (join)', exact: true }).waitFor();
  const joinArgs = stub.callsOf('media:join')[0].args[0] as Record<string, unknown>;
  expect(Object.keys(joinArgs)).toEqual(['aTrackId', 'aSha256', 'aCutSec', 'bTrackId', 'bSha256', 'bLenSec', 'crossfadeSec']);
  // A's last downbeat at least eight bars (16 s) before its end, one bar of crossfade, all of B.
  expect(joinArgs).toMatchObject({ aCutSec: 6.25, bLenSec: 20, crossfadeSec: 2, bTrackId: expect.stringMatching(/^01J/) });
  const region = song.getByRole('slider', { name: 'Select a region of Night drive (join)' });
  expect(await region.getAttribute('aria-valuetext')).toBe('Region 0:09.8 to 0:25.8, 0:16.0 long');
  await back(6);
  await page.getByRole('group', { name: 'Night drive (join)', exact: true }).waitFor();
}, 90_000);
