// The queue panel against the real Core with the fake first-generation engine installed as a
// pack: a take queued through the Core shows as running while the engine holds it, and among
// the recent results once the engine lets it finish; moved to the trash from the Library, it
// leaves the Library and the recent results' play and rating controls, and comes back restored.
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
  core = await startRealCore({ profile: engine.profile, enginePollMs: 50 });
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

test('a take moved to the trash from the Library stays out of the Library and off the recent results', async () => {
  const { page } = app;
  const panel = page.getByRole('region', { name: 'Generation queue' });
  const recent = panel.getByRole('list', { name: 'Recent results' });
  // The finished take of the test above: its track is in the library, so it can be played here.
  await expect.poll(() => recent.getByRole('button', { name: /^Play / }).count(), { timeout: 20_000 }).toBe(1);
  const label = (await recent.getByRole('button', { name: /^Play / }).getAttribute('aria-label'))!;
  const name = label.slice('Play '.length);

  const liveTakes = () =>
    fetch(`${core.core}/v1/ipc/library:filter`, {
      method: 'POST',
      headers: { authorization: `Bearer ${core.token}`, 'content-type': 'application/json' },
      body: '[]',
    }).then((r) => r.json() as Promise<{ data: { id: string }[] }>);
  const before = await liveTakes();
  expect(before.data).toHaveLength(1);
  const id = before.data[0].id;

  // Once the take leaves the library, the queue panel asks for it again as a missing take; the
  // answer that it is in the trash is what keeps it from being fetched back.
  const toldTrashed = page.waitForResponse(
    async (r) => {
      if (!decodeURIComponent(r.url()).endsWith('/v1/ipc/library:detail')) return false;
      const args = JSON.parse(r.request().postData() ?? 'null') as unknown;
      if (!Array.isArray(args) || args[0] !== id) return false;
      const reply = (await r.json()) as { data?: { track?: { trashedAt?: unknown } } };
      return typeof reply.data?.track?.trashedAt === 'number';
    },
    { timeout: 20_000 },
  );
  // The Create page, with its queue panel, stays mounted while the Library shows.
  await page.getByRole('button', { name: 'Library' }).click();
  const row = page.getByRole('group', { name });
  await row.hover();
  await row.getByRole('button', { name: `Move ${name} to the trash` }).click();
  await row.waitFor({ state: 'detached' });
  await toldTrashed;
  // Two frames: the page has taken the answer in and rendered whatever it made of it.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  expect(await page.getByRole('group', { name }).count()).toBe(0);
  // The Core's live takes (the trash left out) no longer hold it.
  expect((await liveTakes()).data).toEqual([]);

  await page.getByRole('button', { name: 'Create' }).click();
  // Still a recent result of the queue, but no longer a take of the library to play or rate.
  expect(await recent.locator('li .status').textContent()).toBe('Done');
  expect(await recent.getByRole('button', { name: /^Play / }).count()).toBe(0);
  expect(await recent.getByRole('button', { name: 'Like' }).count()).toBe(0);

  // Restored, it is a library take again.
  await page.getByRole('button', { name: 'Library' }).click();
  await page.getByRole('radio', { name: 'Trash' }).click();
  await page.getByRole('button', { name: `Restore ${name}` }).click();
  await page.getByRole('radio', { name: 'Takes' }).click();
  await page.getByRole('group', { name }).waitFor();
  await page.getByRole('button', { name: 'Create' }).click();
  await expect.poll(() => recent.getByRole('button', { name: /^Play / }).count(), { timeout: 10_000 }).toBe(1);
});
