// Style training against the real Core. As packaged on this platform the Core says the training
// pack cannot run here and lists no trainings. Unpackaged, with the fake trainer installed as the
// training pack (a real child process under the Core's supervisor) and a stand-in nvidia-smi on
// PATH that reports one 24 GB card, a folder of songs is scanned through the shell's gesture
// road (the harness picks the folder), a name is reserved, a training starts and its progress is
// followed to the end; the finished training is then a style that "adapters:list" lists, shown
// among the past trainings and on the Styles screen.
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { callCore, openOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';

type Envelope = { ok: boolean; data?: unknown; error?: string };

const started: { core?: RealCore; app?: RealApp }[] = [];
const scratch = mkdtempSync(join(tmpdir(), 'quarn-training-e2e-'));

afterAll(async () => {
  for (const { app, core } of started) {
    await app?.close();
    if (core) expect(await core.stop(), core.stderr()).toBe(0);
  }
  rmSync(scratch, { recursive: true, force: true });
});

async function gesture(core: RealCore, channel: string, args: unknown[] = []): Promise<Envelope> {
  const res = await fetch(`${core.page}/__gesture`, { method: 'POST', body: JSON.stringify({ channel, args }) });
  expect(res.ok).toBe(true);
  return (await res.json()) as Envelope;
}

test('as packaged on this platform the training pack cannot run and no training is listed', async () => {
  const core = await startRealCore();
  started.push({ core });
  expect(await callCore(core, 'training:packState')).toEqual({
    ok: true,
    data: { installed: false, version: null, platformSupported: false },
  });
  expect(await callCore(core, 'training:list')).toEqual({ ok: true, data: [] });
});

test('a folder is scanned, a name reserved and a training followed to its style', async () => {
  const songs = join(scratch, 'songs');
  mkdirSync(songs);
  for (const name of ['one.wav', 'two.flac', 'three.mp3']) writeFileSync(join(songs, name), 'audio');
  writeFileSync(join(songs, 'notes.txt'), 'not a song');
  const bin = join(scratch, 'bin');
  mkdirSync(bin);
  writeFileSync(join(bin, 'nvidia-smi'), "#!/bin/sh\necho '24576, 512'\n");
  chmodSync(join(bin, 'nvidia-smi'), 0o755);
  const core = await startRealCore({
    unpackaged: true,
    trainingSidecar: 'ok',
    trainingPollMs: 50,
    pickDir: songs,
    env: { PATH: `${bin}:${process.env.PATH ?? ''}`, QUARN_TRAININGS_BASE: '' },
  });
  const entry: { core?: RealCore; app?: RealApp } = { core };
  started.push(entry);
  const call = (channel: string, args: unknown[] = []) => callCore(core, channel, args) as Promise<Envelope>;

  expect(await call('training:packState')).toEqual({
    ok: true,
    data: { installed: true, version: '1.0.0', platformSupported: true },
  });
  expect(await call('training:visibility')).toEqual({ ok: true, data: 'private' });

  const scanned = await gesture(core, 'training:scanFolder');
  expect(scanned.ok, JSON.stringify(scanned)).toBe(true);
  const scan = scanned.data as { folderToken: string; trackCount: number; skipped: unknown[]; vramTotalMb: number };
  expect(scan.trackCount).toBe(3);
  expect(scan.vramTotalMb).toBe(24576);
  expect(scan.skipped).toEqual([{ name: 'notes.txt', reason: 'unsupported' }]);

  const reserved = (await call('training:reserveName', ['dusty-tapes'])) as Envelope;
  const reservation = reserved.data as { available: boolean; trainingId: string; version: number };
  expect(reservation.available).toBe(true);
  expect(reservation.trainingId).toMatch(/^local-[0-9a-f]{16}$/);

  const start = await call('training:start', [
    {
      folderToken: scan.folderToken,
      name: 'dusty-tapes',
      trainingId: reservation.trainingId,
      version: reservation.version,
      categories: ['texture'],
      publicUploadAcknowledged: false,
      rightsAttested: true,
    },
  ]);
  expect(start.ok, JSON.stringify(start)).toBe(true);
  const job = start.data as { id: string; status: string };
  expect(job.status).toBe('running');

  const statusOf = async () => {
    const list = (await call('training:list')).data as { id: string; status: string }[];
    return list.find((j) => j.id === job.id)?.status;
  };
  await expect.poll(statusOf, { timeout: 120_000, interval: 200 }).toBe('saved');

  const adapters = (await call('adapters:list')).data as { displayName: string }[];
  expect(adapters.map((a) => a.displayName)).toEqual(['dusty-tapes']);

  const app = await openOnRealCore(core);
  entry.app = app;
  const { page } = app;
  await page.getByRole('button', { name: 'Training' }).click();
  const history = page.getByRole('region', { name: 'Past trainings' });
  await history.getByText('dusty-tapes').waitFor({ timeout: 20_000 });
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-training-past.png`, fullPage: true });
  await page.getByRole('button', { name: 'Styles' }).click();
  const library = page.getByRole('region', { name: 'My library' });
  await library.getByText('dusty-tapes').first().waitFor({ timeout: 20_000 });
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-training-styles.png`, fullPage: true });
}, 180_000);

test('the New training wizard takes a folder of songs to a finished style', async () => {
  const songs = join(scratch, 'wizard-songs');
  mkdirSync(songs);
  for (const name of ['a.wav', 'b.wav']) writeFileSync(join(songs, name), 'audio');
  const bin = join(scratch, 'wizard-bin');
  mkdirSync(bin);
  writeFileSync(join(bin, 'nvidia-smi'), "#!/bin/sh\necho '24576, 512'\n");
  chmodSync(join(bin, 'nvidia-smi'), 0o755);
  const core = await startRealCore({
    unpackaged: true,
    trainingSidecar: 'ok',
    // Slow enough that the running training stays on screen for a few seconds.
    trainingPollMs: 250,
    pickDir: songs,
    env: { PATH: `${bin}:${process.env.PATH ?? ''}`, QUARN_TRAININGS_BASE: '' },
  });
  const entry: { core?: RealCore; app?: RealApp } = { core };
  started.push(entry);
  // With the shell host: the wizard's folder scan is a gesture through the shell.
  const app = await openOnRealCore(core, { shell: true });
  entry.app = app;
  const { page } = app;

  await page.getByRole('button', { name: 'Training' }).click();
  await page.getByRole('button', { name: 'New training…' }).click();
  const wizard = page.getByRole('article', { name: 'New training' });
  // The folder comes from the shell's folder dialog (the harness picks it).
  await wizard.getByRole('button', { name: 'Choose folder…' }).click();
  const readiness = wizard.getByRole('region', { name: 'Readiness' });
  await readiness.getByText('2 tracks', { exact: false }).first().waitFor({ timeout: 30_000 });
  await readiness.getByRole('button', { name: 'Continue' }).click();

  const naming = wizard.getByRole('region', { name: 'Name' });
  await naming.getByLabel('Training name').fill('night-grooves');
  await naming.getByRole('button', { name: 'Check availability' }).click();
  await naming.getByRole('status').waitFor({ timeout: 20_000 });
  await naming.getByRole('button', { name: 'Continue' }).click();

  await wizard.getByRole('switch', { name: /I hold the rights to every song/ }).click();
  await wizard.getByRole('button', { name: 'Continue' }).click();
  await wizard.getByRole('button', { name: 'Start training "night-grooves"' }).click();

  // The running training takes the wizard's place and is followed to its end.
  const running = page.getByRole('region', { name: 'Running training' });
  await running.getByText('Training "night-grooves"').waitFor({ timeout: 30_000 });
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-training-running.png`, fullPage: true });
  const history = page.getByRole('region', { name: 'Past trainings' });
  await history.getByText('night-grooves').waitFor({ timeout: 120_000 });
  await expect.poll(() => running.count(), { timeout: 20_000 }).toBe(0);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-training-wizard-done.png`, fullPage: true });

  const adapters = (await callCore(core, 'adapters:list')).data as { displayName: string }[];
  expect(adapters.map((a) => a.displayName)).toEqual(['night-grooves']);
}, 180_000);
