// Create against the real Core: a profile with the fake first-generation engine installed as an
// engine pack; the page composes a take, queues it, and the Core's queue runs it on the engine.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { fakeEngineProfile } from './support/fake_engine';
import { callCore, openOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';

let root: string;
let core: RealCore;
let app: RealApp;

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), 'quarn-e2e-create-'));
  const { profile } = fakeEngineProfile(root, { id: 'vx.test.ace', name: 'Test engine' });
  core = await startRealCore({ profile, enginePollMs: 50 });
  app = await openOnRealCore(core);
});

afterAll(async () => {
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
  if (root) rmSync(root, { recursive: true, force: true });
});

async function snapshot(): Promise<{ entries: { request: { prompt?: string }; status: string }[] }> {
  const r = await callCore<{ entries: { request: { prompt?: string }; status: string }[] }>(core, 'queue:snapshot');
  return r.data!;
}

test('a take composed on the Create page is queued and runs on the fake engine', async () => {
  const { page } = app;
  const create = page.getByRole('button', { name: 'Create', exact: true });
  await expect.poll(() => create.isDisabled(), { timeout: 20_000 }).toBe(false);
  await create.click();
  const view = page.locator('[data-view="generate"]');
  await view.getByRole('textbox', { name: 'Prompt', exact: true }).fill('fake engine smoke take');
  const generate = view.getByRole('button', { name: 'Generate' });
  await expect.poll(() => generate.isDisabled(), { timeout: 30_000 }).toBe(false);
  await generate.click();
  await expect
    .poll(async () => (await snapshot()).entries.map((e) => [e.request.prompt, e.status]), { timeout: 60_000, interval: 250 })
    .toContainEqual(['fake engine smoke take', 'done']);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-create.png`, fullPage: true });
});
