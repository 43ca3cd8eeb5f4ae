// The track detail drawer, the derive dialogs and the song page's export panel in a real browser
// against a stub Core: the record refreshes while processor analysis runs, a cover is queued
// from the drawer, an export goes through the shell's gesture, and keyboard focus comes back to
// where it was.
import { expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { useHarness } from './support/fixture';
import { buildHarness } from './support/harness_build';

const h = useHarness(buildHarness);

const SHA = 'c0ffee'.padEnd(64, '0');
const TAKE = {
  id: '01JTAKE0000000000000000001',
  name: 'Glass rain',
  prompt: 'glass rain over a slow pad',
  createdAt: 1_700_000_000_000,
  rating: 0,
  format: 'wav',
  tags: ['ambient'],
  durationSec: 64,
  requestedDurationSec: 64,
  preset: 'turbo-validated',
  seed: 7,
  audio: { codec: 'pcm', containerBytes: 12_288_044, sampleRateHz: 48_000, channels: 2, bitsPerSample: 16, durationSec: 64 },
};
const DESCRIPTOR = {
  operations: [
    { id: 'music.extend', inputs: [{ role: 'source', maxRanges: 1 }] },
    { id: 'music.cover', inputs: [{ role: 'source' }], advancedControls: [{ id: 'strength' }, { id: 'loose' }] },
  ],
};
const job = (status: string, progress: number) => ({
  id: 'pj1',
  capabilities: ['bpm-detect', 'key-detect'],
  status,
  progress,
  pluginId: 'beat-finder',
  pluginVersion: '2.1.0',
});
const detail = (over: Record<string, unknown>) => ({
  track: TAKE,
  provenance: 'recorded',
  generation: {
    request: { prompt: TAKE.prompt, preset: TAKE.preset, seed: 7, durationSec: 64, config: { bpm: 92, keyscale: 'D minor' } },
    engine: { pluginId: 'vx.quarn.engine.acestep', pluginVersion: '1.0.0' },
    jobId: 'job-77',
    resolvedRecipes: [{ bpm: 92, keyscale: 'D minor', operation: 'music.generate', descriptor_hash: 'abcdef0123456789' }],
    phases: [{ phase: 'synth', durationMs: 4200 }],
    trace: [],
  },
  analysis: {
    peakAmplitude: 0.81,
    rmsAmplitude: 0.2,
    clippedSamples: 0,
    audible: { leadingSilenceSec: 0, trailingSilenceSec: 0.5, audibleDurationSec: 63.5 },
  },
  ...over,
});

test('the drawer refreshes while analysis runs, queues a cover and gives focus back', async () => {
  const stub = await h.core();
  stub.on('library:filter', { ok: true, data: [TAKE] });
  let polls = 0;
  // Two refreshes see the job running, then it completes with its results.
  stub.on('library:detail', () => {
    polls += 1;
    if (polls === 1) return { ok: true, data: detail({ processorJobs: [job('queued', 0)] }) };
    if (polls === 2) return { ok: true, data: detail({ processorJobs: [job('running', 0.426)] }) };
    return {
      ok: true,
      data: detail({
        processorJobs: [job('done', 1)],
        processorResults: [
          { capability: 'bpm-detect', value: { bpm: 91.96 }, pluginId: 'beat-finder', pluginVersion: '2.1.0' },
          {
            capability: 'key-detect',
            value: { pitchClass: 'D', mode: 'minor' },
            pluginId: 'beat-finder',
            pluginVersion: '2.1.0',
          },
        ],
      }),
    };
  });
  stub.on('library:lineage', { ok: true, data: { chain: [TAKE], derivatives: [], sourceSha256: SHA } });
  stub.on('engine:activeDescriptor', { ok: true, data: { status: 'active', descriptor: DESCRIPTOR } });
  stub.on('generation:cover', { ok: true, data: { status: 'planned', engineId: 'vx.quarn.engine.acestep' } });
  stub.on('tool-plugins:list', { ok: true, data: { plugins: [] } });
  stub.on('track:external-analyses', { ok: true, data: [] });

  const { page } = await h.open(stub, {
    storage: { 'quarn.gate.coverDialog': '1', 'quarn.gate.extendDialog': '1', 'quarn.gate.lineage': '1' },
  });
  await page.evaluate(
    (id) =>
      (window as unknown as { __addDrawerOpener(id: string, l: string): Promise<void> }).__addDrawerOpener(id, 'Open Glass rain'),
    TAKE.id,
  );
  const opener = page.getByRole('button', { name: 'Open Glass rain' });
  await opener.focus();
  await page.keyboard.press('Enter');

  const drawer = page.getByRole('dialog', { name: 'Glass rain' });
  await drawer.waitFor();
  expect(await drawer.evaluate((el) => el === document.activeElement)).toBe(true);
  await drawer.getByText('BPM and Key detection').waitFor();
  await expect.poll(() => drawer.getByText('Running (43%)').count(), { timeout: 10_000 }).toBe(1);
  await expect.poll(() => drawer.getByText('Completed').count(), { timeout: 10_000 }).toBe(1);
  await drawer.getByText('92.0 BPM').waitFor();
  await drawer.getByText('D minor', { exact: true }).first().waitFor();
  // One first load and two refreshes, about a second apart, until the job completed.
  expect(stub.callsOf('library:detail').length).toBe(3);
  await drawer.getByText(`11.72 MiB (${(12_288_044).toLocaleString('en-US')} bytes)`).waitFor();
  await drawer.getByRole('heading', { name: 'Audio facts' }).scrollIntoViewIfNeeded();
  await drawer.getByRole('heading', { name: 'Glass rain' }).scrollIntoViewIfNeeded();
  await page.screenshot({ path: `${RESULTS_DIR}/track-drawer.png` });

  // Cover from the drawer: the dialog takes the focus, queues the request and gives the focus back.
  const coverButton = drawer.getByRole('button', { name: 'Cover / Remix' });
  await coverButton.click();
  const cover = page.getByRole('dialog', { name: 'Cover / Remix' });
  await cover.getByText('Covering Glass rain').waitFor();
  await expect.poll(() => stub.callsOf('library:lineage').length).toBeGreaterThan(0);
  await cover.getByRole('textbox', { name: 'Describe the new style' }).fill('  brass band  ');
  await page.screenshot({ path: `${RESULTS_DIR}/derive-cover-dialog.png` });
  await cover.getByRole('button', { name: 'Make cover' }).click();
  await cover.waitFor({ state: 'detached' });
  await page.getByRole('status').filter({ hasText: 'Cover planned on vx.quarn.engine.acestep.' }).waitFor();
  expect(stub.callsOf('generation:cover')[0].args).toEqual([
    {
      sourceTrackId: TAKE.id,
      sourceSha256: SHA,
      sourceDurationSec: 64,
      strength: 0.5,
      preset: 'turbo-validated',
      prompt: 'brass band',
      seed: 7,
    },
  ]);
  await expect.poll(() => coverButton.evaluate((el) => el === document.activeElement)).toBe(true);

  // Escape closes the drawer and the focus goes back to the opener.
  await page.keyboard.press('Escape');
  await drawer.waitFor({ state: 'detached' });
  expect(await opener.evaluate((el) => el === document.activeElement)).toBe(true);
});

test('the song page exports the selected range through the shell and writes a hand-off folder', async () => {
  const stub = await h.core();
  stub.on('library:filter', { ok: true, data: [TAKE] });
  stub.on('library:sections', { ok: false, error: 'not_ported: sections' });
  stub.on('library:lineage', { ok: true, data: { chain: [TAKE], derivatives: [], sourceSha256: SHA } });
  stub.on('engine:activeDescriptor', { ok: true, data: { status: 'active', descriptor: DESCRIPTOR } });
  stub.on('stems:track', { ok: true, data: { sets: [] } });
  const { page, shellLog } = await h.open(stub, {
    storage: { 'quarn.gate.exportMenu': '1', 'quarn.gate.songPage': '1' },
    shell: { gestures: { 'track:export': { ok: true, data: { folder: '/home/me/Music/Glass rain handoff' } } } },
  });
  await expect
    .poll(() => page.evaluate(() => (window as unknown as { __library: { tracks: unknown[] } }).__library.tracks.length), {
      timeout: 10_000,
    })
    .toBe(1);
  await page.evaluate((id) => (window as unknown as { __mountSongPage(id: string): Promise<void> }).__mountSongPage(id), TAKE.id);
  const song = page.getByRole('region', { name: 'Glass rain' });
  await song.getByText('Length 1:04').waitFor();

  const wave = song.getByRole('slider', { name: 'Select a region of Glass rain' });
  await wave.focus();
  await page.keyboard.press('Control+ArrowRight');
  await page.keyboard.press('Control+Shift+ArrowRight');
  await page.keyboard.press('Control+Shift+ArrowRight');
  expect(await wave.getAttribute('aria-valuetext')).toBe('Region 0:05.0 to 0:15.0, 0:10.0 long');

  await song.getByRole('button', { name: 'Export', exact: true }).click();
  const panel = song.getByRole('region', { name: 'Export' });
  await panel.getByRole('radio', { name: 'MP3 320 kbps' }).click();
  await panel.getByRole('radio', { name: 'Selected range' }).click();
  await panel.getByRole('textbox', { name: 'Artist' }).fill('Ada');
  expect(await panel.getByRole('button', { name: 'Export stems (.zip)' }).isDisabled()).toBe(true);
  await panel.getByRole('button', { name: 'Export', exact: true }).click();
  await panel.getByText('Exported.').waitFor();
  await panel.getByRole('button', { name: 'Hand-off folder (DAW)' }).click();
  await panel.getByText('Hand-off folder written to /home/me/Music/Glass rain handoff').waitFor();
  await page.screenshot({ path: `${RESULTS_DIR}/song-page-export.png` });

  const gestures = (await shellLog()).filter((c) => c.cmd === 'core_gesture').map((c) => c.args);
  expect(gestures).toEqual([
    { channel: 'track:export', args: [TAKE.id, { format: 'mp3', startSec: 5, endSec: 15, artist: 'Ada' }] },
    { channel: 'track:export', args: [TAKE.id, { format: 'handoff' }] },
  ]);
  expect(await page.evaluate(() => localStorage.getItem('quarn.export.artist'))).toBe('Ada');
});
