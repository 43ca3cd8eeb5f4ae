// The Settings engine section against the real Core with the fake first-generation engine pack:
// the four blocks in order, a profile saved and applied by restarting the engine, the doctor's
// three lines (naming the processor where the machine has no graphics device), and the creation-actions probe run through the engine's extend path, its source
// clip then played through the probe media scheme (the shell's handler forwards it to the Core's
// probe media route).
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { fakeEngineProfile, FAKE_ENGINE_ID } from './support/fake_engine';
import { callCore, openOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';

let root: string;
let core: RealCore;
let app: RealApp;

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), 'quarn-e2e-settings-engine-'));
  const { profile } = fakeEngineProfile(root);
  core = await startRealCore({ profile });
  app = await openOnRealCore(core, { shell: true });
});

afterAll(async () => {
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
  if (root) rmSync(root, { recursive: true, force: true });
});

test('the engine section shows its four blocks, applies a profile, reads the doctor and plays a probe clip', async () => {
  const { page } = app;
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('button', { name: /^Engine/ }).click();
  const section = page.locator('.section[data-section="engine"]');
  const picker = section.getByRole('heading', { name: 'Default engine for Create' });
  await picker.waitFor({ timeout: 20_000 });
  const perf = section.getByRole('region', { name: 'Engine performance' });
  const probe = section.getByRole('region', { name: 'Creation-actions probe' });
  const order = await section.evaluate((el) => {
    const at = (node: Element | null) => (node ? [...el.querySelectorAll('*')].indexOf(node) : -1);
    const heading = [...el.querySelectorAll('h2')].find((h) => h.textContent === 'Default engine for Create') ?? null;
    return [
      at(el.querySelector('.setup-card')),
      at(heading),
      at(el.querySelector('[aria-labelledby="perf-title"]')),
      at(el.querySelector('[aria-labelledby="probe-title"]')),
    ];
  });
  expect(order.every((i) => i >= 0)).toBe(true);
  expect([...order].sort((a, b) => a - b)).toEqual(order);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-settings-engine-blocks.png` });

  // The profile the Core keeps is the pressed one, with the counts of this machine.
  const info = (await callCore<{ logicalCores: number; settings: { profile: string } }>(core, 'perf:info')).data!;
  await perf.getByText(`This PC has ${info.logicalCores} CPU threads.`, { exact: false }).waitFor();
  const profile = (name: string) => perf.getByRole('button', { name: new RegExp(`^${name}`) });
  expect(await profile('Balanced').getAttribute('aria-pressed')).toBe(String(info.settings.profile === 'balanced'));
  await profile('Safe').click();
  await perf.getByText('Restart the engine to apply the new thread limit.').waitFor();
  expect(await profile('Safe').getAttribute('aria-pressed')).toBe('true');
  expect((await callCore<{ settings: { profile: string } }>(core, 'perf:info')).data!.settings.profile).toBe('safe');
  await perf.getByRole('button', { name: 'Apply & restart engine' }).click();
  await perf
    .getByText('Restart the engine to apply the new thread limit.')
    .waitFor({ state: 'detached', timeout: 30_000 })
    .catch(async (e: unknown) => {
      throw new Error(`${String(e)}; alerts: ${JSON.stringify(await perf.getByRole('alert').allTextContents())}`);
    });
  expect(await perf.getByRole('alert').count()).toBe(0);

  // The doctor names the fake engine and the idle queue, and what the slot's holder runs on as
  // this machine's own hardware report says: the processor where it lists no graphics device.
  const facts = (await callCore<{ facts: { gpus: unknown[] } }>(core, 'planner:capabilities')).data!.facts;
  const device = facts.gpus.length === 0 ? 'CPU' : 'GPU';
  const doctor = perf.getByRole('region', { name: 'Engine doctor' });
  await doctor.getByText('Queue: 0 waiting, 0 running').waitFor({ timeout: 20_000 });
  await doctor.getByRole('button', { name: 'Refresh' }).click();
  await expect
    .poll(() => doctor.getByRole('listitem').allTextContents(), { timeout: 20_000 })
    .toEqual([
      expect.stringMatching(new RegExp(`^Using the ${device}: `)),
      expect.stringMatching(new RegExp(`^Engine: ${FAKE_ENGINE_ID.replaceAll('.', '\\.')}, (loaded|not loaded), unloads`)),
      'Queue: 0 waiting, 0 running',
    ]);

  // The probe sends its clip through the engine and keeps the verdict with both clips.
  await probe.getByRole('button', { name: 'Run probe' }).click();
  await probe
    .getByText('Duration check passed')
    .waitFor({ timeout: 60_000 })
    .catch(async (e: unknown) => {
      throw new Error(`${String(e)}; alerts: ${JSON.stringify(await probe.getByRole('alert').allTextContents())}`);
    });
  const evidence = (await callCore<{ ranAt: number; passed: boolean; mediaAvailable: boolean }>(core, 'engine:actions-evidence'))
    .data!;
  expect([evidence.passed, evidence.mediaAvailable]).toEqual([true, true]);
  const audios = () =>
    probe.evaluate((el) =>
      [...el.querySelectorAll('audio')].map((a) => ({ src: a.src, paused: a.paused, time: a.currentTime, duration: a.duration })),
    );
  expect((await audios()).map((a) => a.src)).toEqual([
    `http://quarn-probe.localhost/source?run=${evidence.ranAt}`,
    `http://quarn-probe.localhost/result?run=${evidence.ranAt}`,
  ]);
  // The probe's clips are short (the source 6 s; the result plays from 4.5 s to its end at 10 s),
  // and on two busy cores the steps between pressing play and pause can take longer than that
  // (they did in the stems test), when the clip ends first and its Pause button is gone. At a
  // quarter of their speed they outlast the steps; the page's controls and clocks work the same at
  // any speed.
  await probe.evaluate((el) => {
    for (const a of el.querySelectorAll('audio')) {
      a.defaultPlaybackRate = 0.25;
      a.playbackRate = 0.25;
    }
  });
  const source = probe.getByRole('group', { name: 'Original probe source' });
  await source.getByRole('button', { name: 'Play from start' }).click();
  await source.getByRole('button', { name: 'Pause' }).waitFor();
  await expect.poll(async () => (await audios())[0].time, { timeout: 10_000 }).toBeGreaterThan(0.3);
  expect((await audios())[0].duration).toBeCloseTo(6, 1);
  expect(await probe.getByRole('alert').count()).toBe(0);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-settings-engine.png`, fullPage: true });
  await source.getByRole('button', { name: 'Pause' }).click();
  expect((await audios())[0].paused).toBe(true);

  // The returned take plays from 1.5 s before its seam.
  const result = probe.getByRole('group', { name: 'Returned extended result' });
  await result.getByRole('button', { name: /^Play around 6s boundary$/ }).click();
  await result.getByRole('button', { name: 'Pause' }).waitFor();
  const playing = (await audios())[1];
  expect(playing.time).toBeGreaterThanOrEqual(4.5);
  expect(playing.duration).toBeCloseTo(10, 1);
  await result.getByRole('button', { name: 'Pause' }).click();
});
