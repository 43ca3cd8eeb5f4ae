// The Create screen's text assistance against the real Core: Local model points at the fake local
// model server (a real child process on loopback), the writing dialog shows how long the request
// has been writing from the Core's progress reports, the lyrics are filled from the server's
// answer, and a second request is cancelled while the server keeps it waiting.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { fakeEngineProfile } from './support/fake_engine';
import { startFakeLocalModel, type FakeLocalModel } from './support/fake_local_model';
import { callCore, openOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';

const LYRICS = '[Verse]\nHeadlights on wet roads\n\n[Chorus]\nWe leave the town tonight';

let root: string;
let core: RealCore;
let app: RealApp;
let model: FakeLocalModel;
let record: string;

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), 'quarn-e2e-assist-'));
  record = join(root, 'chat.jsonl');
  model = await startFakeLocalModel(['--chat-content', LYRICS, '--chat-delay', '2500', '--record', record]);
  const { profile } = fakeEngineProfile(root, { id: 'vx.test.ace', name: 'Test engine' });
  core = await startRealCore({ profile });
  app = await openOnRealCore(core);
});

afterAll(async () => {
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
  await model?.stop();
  if (root) rmSync(root, { recursive: true, force: true });
});

test('the writing dialog fills the lyrics from the local model server and can be cancelled', async () => {
  // The program's Core answers the provider settings too; OpenRouter has no key here.
  const providers = await callCore<{ providers: { id: string; hasKey: boolean; keyNeedsReentry: boolean }[] }>(
    core,
    'cloud-providers:snapshot',
  );
  expect(providers.data?.providers.map((p) => [p.id, p.hasKey, p.keyNeedsReentry])).toEqual([
    ['openrouter', false, false],
    ['imagerouter', false, false],
  ]);
  // The Settings card's three steps, through the Core's channels.
  expect((await callCore(core, 'local-model:set-enabled', [true])).ok).toBe(true);
  expect((await callCore(core, 'local-model:configure', ['127.0.0.1', model.port])).ok).toBe(true);
  const tested = await callCore<{ models: string[] }>(core, 'local-model:test');
  expect(tested.data?.models).toEqual(['llama3', 'qwen2']);

  const { page } = app;
  const create = page.getByRole('button', { name: 'Create', exact: true });
  await expect.poll(() => create.isDisabled(), { timeout: 20_000 }).toBe(false);
  await create.click();
  const view = page.locator('[data-view="generate"]');
  await view.getByRole('radio', { name: 'My lyrics' }).click();
  const lyrics = view.getByRole('textbox', { name: 'Lyrics' });
  expect(await lyrics.inputValue()).toBe('');

  await view.getByRole('button', { name: 'Write lyrics' }).click();
  const dialog = page.getByRole('dialog', { name: 'Write lyrics' });
  await dialog.getByRole('textbox', { name: 'What is the song about?' }).fill('leaving a small town at night');
  // OpenRouter is not set up here, so the dialog starts on the local model.
  const review = dialog.getByRole('button', { name: 'Review' });
  await expect.poll(() => review.isDisabled(), { timeout: 20_000 }).toBe(false);
  await review.click();
  await dialog.getByRole('button', { name: 'Write with local model' }).click();
  const status = dialog.getByRole('status');
  await expect.poll(() => status.textContent(), { timeout: 20_000 }).toMatch(/Writing\.\.\..* [12] s/s);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-text-assist-writing.png`, fullPage: true });

  const preview = dialog.getByRole('textbox', { name: /^Preview/ });
  await preview.waitFor({ timeout: 30_000 });
  expect(await preview.inputValue()).toBe(LYRICS);
  await dialog.getByRole('button', { name: 'Insert' }).click();
  await dialog.waitFor({ state: 'detached' });
  expect(await lyrics.inputValue()).toBe(LYRICS);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-text-assist-filled.png`, fullPage: true });

  // The request the server received carries the brief and the model the dialog chose.
  const sent = readFileSync(record, 'utf8').trim().split('\n');
  expect(sent).toHaveLength(1);
  const body = JSON.parse(sent[0]) as { model: string; messages: { content: string }[] };
  expect(body.model).toBe('llama3');
  expect(body.messages.map((m) => m.content).join('\n')).toContain('leaving a small town at night');

  // A second request, cancelled while the server keeps it waiting: the lyrics stay as they are.
  await view.getByRole('button', { name: 'Write lyrics' }).click();
  await dialog.getByRole('textbox', { name: 'What is the song about?' }).fill('a second song');
  await dialog.getByRole('button', { name: 'Review' }).click();
  await dialog.getByRole('button', { name: 'Write with local model' }).click();
  await expect
    .poll(async () => (await callCore<{ running: boolean }>(core, 'text-assist:options', ['lyrics-assistance'])).data?.running)
    .toBe(true);
  await dialog.getByRole('button', { name: 'Cancel request' }).click();
  await dialog.getByRole('button', { name: 'Write with local model' }).waitFor({ timeout: 20_000 });
  await expect
    .poll(async () => (await callCore<{ running: boolean }>(core, 'text-assist:options', ['lyrics-assistance'])).data?.running)
    .toBe(false);
  expect(await dialog.getByRole('textbox', { name: /^Preview/ }).count()).toBe(0);
  await dialog.getByRole('button', { name: 'Back' }).click();
  await dialog.getByRole('button', { name: 'Cancel', exact: true }).click();
  expect(await lyrics.inputValue()).toBe(LYRICS);
}, 60_000);
