// The stems section of the track drawer in a real browser against a stub Core that answers the
// stem channels as the Core does: a split whose job is polled until its set appears, the set's
// stems played together from the stem media route (the audio elements' own state and times are
// checked, not the sound), solo and gain applied to the elements, and a mix rendered.
import { expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { useHarness } from './support/fixture';
import { buildHarness } from './support/harness_build';
import { sineWav } from './support/wav';

const h = useHarness(buildHarness);

// Stems long enough that playing cannot reach their end before the test pauses it, however slowly
// the machine runs the steps between.
const SECONDS = 60;
const TAKE = {
  id: '01hf7yat00aaaaaaaa00000001',
  name: 'Porch blues',
  prompt: 'slow porch blues',
  createdAt: 1_700_000_000_000,
  rating: 0,
  format: 'wav',
  tags: [],
  durationSec: SECONDS,
};
const ROLES = ['stem.vocals', 'stem.drums', 'stem.bass', 'stem.other'];
const SET = {
  id: 'set_a1',
  createdAt: 1_700_000_100_000,
  providerId: 'vx.test.splitter',
  providerName: 'Test splitter',
  providerVersion: '1.0.0',
  model: 'htdemucs',
  modelLabel: 'Hybrid Transformer',
  backend: 'cpu',
  computeMs: 12_400,
  residualDb: -18.04,
  stems: ROLES.map((role, i) => ({
    role,
    peakDb: -6 - i,
    rmsDb: -20,
    durationSec: SECONDS,
    bytes: 44 + SECONDS * 8000 * 2,
    peaks: { min: [-0.4, -0.2, -0.1], max: [0.4, 0.25, 0.1] },
    silent: false,
    measured: role === 'stem.drums' ? { bpm: { value: 96, confidence: 0.8 } } : {},
  })),
};
const PROVIDER = {
  id: 'vx.test.splitter',
  name: 'Test splitter',
  version: '1.0.0',
  label: 'Test splitter',
  description: 'Splits into four stems.',
  model: 'htdemucs',
  stems: ROLES,
  ready: true,
  license: { code: 'MIT' },
};
const job = (status: string, stage: string, progress: number) => ({
  id: 'j1',
  trackId: TAKE.id,
  providerId: PROVIDER.id,
  providerName: PROVIDER.name,
  backend: 'auto',
  status,
  progress,
  stage,
  ...(status === 'running' ? { runningOn: 'cpu' } : {}),
  createdAt: Date.now(),
  updatedAt: Date.now(),
});

type AudioState = { paused: boolean; time: number; volume: number; src: string };

// Every wait in it is on a state; its bound is for a hung test: its steps took 26 s on two busy
// cores, near the suite's 30 s.
test('a split is followed to its set, whose stems play in step and mix into a new take', async () => {
  const stub = await h.core();
  stub.on('library:filter', { ok: true, data: [TAKE] });
  stub.on('library:list', { ok: true, data: [TAKE] });
  stub.on('library:detail', { ok: true, data: { track: TAKE, provenance: 'imported' } });
  stub.on('library:lineage', { ok: true, data: { chain: [TAKE], derivatives: [], sourceSha256: '' } });
  stub.on('tool-plugins:list', { ok: true, data: { plugins: [] } });
  stub.on('track:external-analyses', { ok: true, data: [] });
  stub.on('stems:snapshot', { ok: true, data: { settings: { backend: 'auto' }, providers: [PROVIDER] } });
  // The job advances one step per poll after the split queued it.
  const steps = [job('running', 'separating', 0.4), job('running', 'verifying', 0.9), job('done', 'done', 1)];
  let split = false;
  stub.on('stems:track', () => {
    if (!split) return { ok: true, data: { sets: [] } };
    const j = steps.length > 1 ? steps.shift()! : steps[0];
    return { ok: true, data: { sets: j.status === 'done' ? [SET] : [], job: j } };
  });
  stub.on('stems:split', () => {
    split = true;
    return { ok: true, data: { sets: [], job: job('queued', 'queued', 0) } };
  });
  stub.on('stems:mix', { ok: true, data: { trackId: 'mixed-take', path: '/tracks/mixed-take/audio.wav', peakDb: -2.46 } });
  for (const role of ROLES) stub.media.set(`stem/${TAKE.id}/${SET.id}/${role}`, sineWav(SECONDS, 8000, 220));

  const { page } = await h.open(stub, { shell: { localhostMedia: true } });
  await page.evaluate(
    (id) => (window as unknown as { __addDrawerOpener(id: string, l: string): Promise<void> }).__addDrawerOpener(id, 'Open take'),
    TAKE.id,
  );
  await page.getByRole('button', { name: 'Open take' }).click();
  const drawer = page.getByRole('dialog', { name: TAKE.name });
  const stems = drawer.getByRole('region', { name: 'Stems' });
  await stems.getByText('Split this track into separate instrument stems.').waitFor();
  expect(await stems.getByRole('combobox', { name: 'Stem separator' }).inputValue()).toBe(PROVIDER.id);
  await stems.getByRole('button', { name: 'Split stems' }).click();
  await expect.poll(() => stub.callsOf('stems:split').length, { timeout: 10_000 }).toBe(1);
  expect(stub.callsOf('stems:split')[0].args).toEqual([TAKE.id, PROVIDER.id]);

  await stems.getByText('Waiting for the GPU to be free').waitFor();
  await stems.getByText('Separating stems').waitFor();
  await stems.getByText('40%').waitFor();
  await page.screenshot({ path: `${RESULTS_DIR}/stems-progress.png` });
  await stems.getByRole('button', { name: 'Play stems' }).waitFor({ timeout: 10_000 });
  // Polling ran about every 800 ms while the job was active and stopped with the finished job.
  const polls = stub.callsOf('stems:track').map((c) => c.at);
  expect(polls.length).toBe(4);
  const gaps = polls.slice(2).map((t, i) => t - polls[i + 1]);
  expect(Math.min(...gaps)).toBeGreaterThanOrEqual(750);
  await stems.getByText('96 BPM').first().waitFor();
  await stems.getByText('some bleed (-18.0 dB)').waitFor();

  const audios = () =>
    stems.evaluate((el) =>
      [...el.querySelectorAll('audio')].map((a) => ({ paused: a.paused, time: a.currentTime, volume: a.volume, src: a.src })),
    ) as Promise<AudioState[]>;
  expect((await audios()).map((a) => a.src)).toEqual(ROLES.map((r) => `http://quarn-stem.localhost/${TAKE.id}/${SET.id}/${r}`));
  const play = stems.getByRole('button', { name: 'Play stems' });
  await expect.poll(() => play.isEnabled(), { timeout: 10_000 }).toBe(true);
  await play.click();
  await stems.getByRole('button', { name: 'Pause stems' }).waitFor();
  await expect.poll(async () => (await audios())[0].time, { timeout: 5_000 }).toBeGreaterThan(0.5);
  const playing = await audios();
  expect(playing.every((a) => !a.paused)).toBe(true);
  const times = playing.map((a) => a.time);
  expect(Math.max(...times) - Math.min(...times)).toBeLessThan(0.15);

  await stems.getByRole('button', { name: 'Solo Drums' }).click();
  await stems.getByRole('slider', { name: 'Bass gain' }).focus();
  await page.keyboard.press('Home');
  expect((await audios()).map((a) => a.volume)).toEqual([0, 1, 0, 0]);
  await stems.getByRole('button', { name: 'Solo Drums' }).click();
  expect((await audios()).map((a) => a.volume)).toEqual([1, 1, 0, 1]);
  await page.screenshot({ path: `${RESULTS_DIR}/stems-playing.png` });

  await stems.getByRole('button', { name: 'Pause stems' }).click();
  await stems.getByRole('button', { name: 'Play stems' }).waitFor();
  const paused = await audios();
  expect(paused.every((a) => a.paused)).toBe(true);
  await stems.getByRole('slider', { name: 'Stem playback position' }).focus();
  await page.keyboard.press('Home');
  expect((await audios()).map((a) => a.time)).toEqual([0, 0, 0, 0]);

  await stems.getByRole('slider', { name: 'Vocals pan' }).focus();
  await page.keyboard.press('PageDown');
  await stems.getByRole('button', { name: 'Render mix' }).click();
  await stems.getByText('Mix saved as a new take, -2.5 dBFS peak.').waitFor();
  expect(stub.callsOf('stems:mix')[0].args).toEqual([
    {
      trackId: TAKE.id,
      setId: SET.id,
      channels: [
        { role: 'stem.vocals', gainDb: 0, pan: -0.25, mute: false, solo: false },
        { role: 'stem.drums', gainDb: 0, pan: 0, mute: false, solo: false },
        { role: 'stem.bass', gainDb: -60, pan: 0, mute: false, solo: false },
        { role: 'stem.other', gainDb: 0, pan: 0, mute: false, solo: false },
      ],
    },
  ]);

  // Closing the drawer lets go of the stems.
  await page.keyboard.press('Escape');
  await drawer.waitFor({ state: 'detached' });
  expect(await page.locator('audio[src*="quarn-stem"]').count()).toBe(0);
}, 120_000);
