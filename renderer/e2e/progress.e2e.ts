// The progress view on the Create page following pushed queue snapshots: coarse job states
// first, then the detailed progress of a first-generation engine, the finished take's
// waveform, "Queue a variation" and "Stop".
import { expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { useHarness } from './support/fixture';
import { StubQueue } from './support/stub_queue';

const h = useHarness();

test('the view follows a take from job states to detailed progress to its finished waveform', async () => {
  const stub = await h.core();
  const q = new StubQueue(stub);
  q.add({ prompt: 'warm tape hiss, slow', durationSec: 20, seed: 41 });
  let analysed = 0;
  stub.on('library:analysis', () =>
    ++analysed < 2
      ? { ok: false, error: 'analysis is not ready' }
      : {
          ok: true,
          data: {
            version: 1,
            peaks: { frames: 4, sampleRateHz: 8000, durationSec: 20, min: [-0.2, -0.5, -0.1, 0], max: [0.3, 0.5, 0.2, 0.1] },
          },
        },
  );
  const app = await h.open(stub);
  const { page } = app;
  await page.getByRole('button', { name: 'Create' }).click();
  await expect.poll(() => page.getByRole('region', { name: 'Generation queue' }).count()).toBe(1);
  const view = page.getByRole('region', { name: 'Generation in progress' });
  expect(await view.count()).toBe(0);

  const run = q.start({ status: 'lm', progress: 0.1 });
  await expect.poll(() => view.getByRole('status').textContent()).toBe('Reading your prompt');
  const phases = view.getByRole('list', { name: 'Generation phases' }).locator('li .name');
  expect(await phases.allTextContents()).toEqual(['Reading your prompt', 'Making the audio', 'Saving']);
  expect(await view.locator('h3').textContent()).toBe('warm tape hiss');

  run.job = {
    status: 'synth',
    progress: 0.5,
    generationProgress: {
      phase: 'diffuse',
      plan: { caption: 'Lo-fi tape loop, dusty', bpm: 84, keyscale: 'D minor', durationSec: 20 },
      codes: 100,
      step: { step: 4, total: 8, t: 0.5 },
    },
  };
  q.publish();
  await expect
    .poll(() => phases.allTextContents())
    .toEqual(['Reading your prompt', 'Sketching the song', 'Setting up', 'Shaping the sound', 'Rendering audio', 'Saving']);
  expect(await view.getByRole('status').textContent()).toBe('Shaping the sound');
  expect(await view.locator('h3').textContent()).toBe('Lo-fi tape loop');
  expect(await view.locator('.chip').allTextContents()).toEqual(['84 BPM', 'D minor']);
  expect(await view.locator('li.current .detail').textContent()).toBe('step 4 of 8');
  const bar = view.getByRole('progressbar', { name: 'Overall progress' });
  expect(await bar.getAttribute('aria-valuetext')).toBe('14 percent, Shaping the sound');

  run.job = { status: 'synth', progress: 0.8, generationProgress: { phase: 'decode', latentFrames: 200 } };
  q.publish();
  await expect.poll(() => view.getByRole('status').textContent()).toBe('Rendering audio, first run here: measuring');
  await page.screenshot({ path: `${RESULTS_DIR}/progress-decode.png` });

  // "Queue a variation" queues the same take with the next seed.
  await view.getByRole('button', { name: 'Queue a variation' }).click();
  await expect
    .poll(() => stub.callsOf('queue:enqueue').map((c) => c.args))
    .toEqual([[{ prompt: 'warm tape hiss, slow', durationSec: 20, seed: 42 }]]);

  run.status = 'done';
  run.job = {
    status: 'done',
    progress: 1,
    result: { trackId: 'tr-1', format: 'wav' },
    generationProgress: { phase: 'finish', metrics: { decode: 4000 } },
  };
  q.publish();
  await expect.poll(() => view.getByRole('status').textContent()).toBe('Ready');
  expect(await bar.getAttribute('aria-valuetext')).toBe('100 percent, Ready');
  expect(await view.getByRole('button', { name: 'Stop' }).count()).toBe(0);
  await expect.poll(() => stub.callsOf('library:analysis').length, { timeout: 10_000 }).toBe(2);
  expect(stub.callsOf('library:analysis')[0].args).toEqual(['tr-1']);
  await page.screenshot({ path: `${RESULTS_DIR}/progress-done.png` });
});

test('Stop cancels the running take and the focus moves to "Queue a variation"; the style choice is kept', async () => {
  const stub = await h.core();
  const q = new StubQueue(stub);
  q.add({ prompt: 'glass harmonica', durationSec: 12 });
  const app = await h.open(stub);
  const { page } = app;
  await page.getByRole('button', { name: 'Create' }).click();
  q.start({ status: 'synth', progress: 0.4 });
  const view = page.getByRole('region', { name: 'Generation in progress' });
  await expect.poll(() => view.getByRole('status').textContent()).toBe('Making the audio');

  await view.getByRole('combobox', { name: 'Generation style' }).selectOption('bloom');
  await expect
    .poll(() => page.evaluate(() => JSON.parse(localStorage.getItem('quarn.display.v1') ?? '{}').create?.generationStyle))
    .toBe('bloom');
  await view.getByRole('button', { name: 'Colour set 3' }).click();
  expect(await view.getByRole('button', { name: 'Colour set 3' }).getAttribute('aria-pressed')).toBe('true');

  await view.getByRole('button', { name: 'Stop' }).focus();
  await page.keyboard.press('Enter');
  await expect.poll(() => stub.callsOf('queue:cancel').length).toBe(1);
  await expect.poll(() => view.getByText('Take cancelled').count()).toBe(1);
  await expect.poll(() => page.evaluate(() => document.activeElement?.textContent?.trim())).toBe('Queue a variation');
  await page.screenshot({ path: `${RESULTS_DIR}/progress-bloom-stopped.png` });
});
