// The queue panel against the real Core with the fake first-generation engine installed as a
// pack: a take queued through the Core shows as running while the engine holds it, and among
// the recent results once the engine lets it finish.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { fakeEngineProfile, type FakeEngineProfile } from './support/fake_engine';
import { openOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';

let dir: string;
let engine: FakeEngineProfile;
let core: RealCore;
let app: RealApp;

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), 'quarn-e2e-queue-'));
  // Held: the engine yields no result, so the take stays running.
  engine = fakeEngineProfile(dir, { held: true });
  core = await startRealCore({ profile: engine.profile });
  app = await openOnRealCore(core);
});

afterAll(async () => {
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
  rmSync(dir, { recursive: true, force: true });
});

test('a take queued on the fake engine shows in the queue panel while it runs and after it finishes', async () => {
  const { page } = app;
  const create = page.getByRole('button', { name: 'Create' });
  await expect.poll(() => create.isDisabled(), { timeout: 20_000 }).toBe(false);
  await create.click();
  const panel = page.getByRole('region', { name: 'Generation queue' });
  await expect.poll(() => panel.getByText('No generations queued.').count(), { timeout: 20_000 }).toBe(1);

  const queued = await page.evaluate(async () => {
    const w = window as unknown as { quarn: { queue: { enqueue(r: unknown): Promise<{ ok: boolean; error?: string }> } } };
    return w.quarn.queue.enqueue({ prompt: 'glass rain over a slow pad', durationSec: 10, seed: 7, preset: 'turbo-validated' });
  });
  expect(queued.ok, queued.error).toBe(true);
  await expect
    .poll(() => panel.locator('.running .prompt').textContent(), { timeout: 30_000 })
    .toBe('glass rain over a slow pad');
  expect(await panel.getByRole('button', { name: 'Stop current' }).count()).toBe(1);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-queue-running.png` });

  engine.release();
  await expect.poll(() => panel.getByText('1 recent result').count(), { timeout: 60_000 }).toBe(1);
  await panel.getByText('1 recent result').click();
  expect(await panel.getByRole('list', { name: 'Recent results' }).locator('li .status').textContent()).toBe('Done');
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-queue-done.png` });
});
