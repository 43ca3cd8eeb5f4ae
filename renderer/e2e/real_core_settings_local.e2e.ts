// The Local model card against the real Core: switched on and pointed at the fake local model
// server (a real child process on loopback), its test lists the server's models; a port out of
// range is refused with the Core's text and the saved address stays as it was.
import { afterAll, beforeAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { startFakeLocalModel, type FakeLocalModel } from './support/fake_local_model';
import { callCore, openOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';

let core: RealCore;
let app: RealApp;
let model: FakeLocalModel;

type View = { enabled: boolean; host: string; port: number; models: string[] };

beforeAll(async () => {
  model = await startFakeLocalModel(['--models', 'llama3,qwen2,mistral']);
  core = await startRealCore();
  app = await openOnRealCore(core);
});

afterAll(async () => {
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
  await model?.stop();
});

test('the card points the local model at the fake server, and its test lists the models', async () => {
  const { page } = app;
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('button', { name: /^Local model/ }).click();
  const card = page.getByRole('region', { name: 'Local model' });
  await card.getByText('Not tested yet.').waitFor({ timeout: 20_000 });
  const test = card.getByRole('button', { name: 'Test connection' });
  const save = card.getByRole('button', { name: 'Save address' });
  const port = card.getByLabel('Port');
  expect(await test.isDisabled()).toBe(true);

  await card.getByRole('switch', { name: /Use a local model/ }).click();
  await expect.poll(() => test.isDisabled(), { timeout: 20_000 }).toBe(false);

  // Out of range: the Core refuses it and keeps the address it had.
  await port.fill('70000');
  expect(await test.isDisabled()).toBe(true);
  await save.click();
  await card.getByRole('alert').getByText('enter a port from 1 to 65535').waitFor({ timeout: 20_000 });
  const kept = await callCore<View>(core, 'local-model:snapshot');
  expect([kept.data?.enabled, kept.data?.port]).toEqual([true, 11434]);

  await port.fill(String(model.port));
  await save.click();
  await expect.poll(() => test.isDisabled(), { timeout: 20_000 }).toBe(false);
  expect(await card.getByRole('alert').count()).toBe(0);
  await test.click();
  await card.getByText('3 models available: llama3, qwen2, mistral').waitFor({ timeout: 20_000 });
  const saved = await callCore<View>(core, 'local-model:snapshot');
  expect(saved.data).toMatchObject({
    enabled: true,
    host: '127.0.0.1',
    port: model.port,
    models: ['llama3', 'qwen2', 'mistral'],
  });
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-settings-local.png`, fullPage: true });
});
