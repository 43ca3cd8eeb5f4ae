// The queue panel after the real Core was killed during a take: the next start shows the take
// interrupted and the queue paused for review; "Try again", offered in the panel itself, queues the
// take's stored request as a new take, says so, is offered no more (after a reload neither), and
// the new take says it waits for Resume and runs once the queue is resumed, while the interrupted
// take stays in the recent results.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Locator } from 'playwright-core';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { fakeEngineProfile, type FakeEngineProfile } from './support/fake_engine';
import { openOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';

const PROMPT = 'tape echo over a dusty break';
const RECOVERED = 'Interrupted work was recovered; review it before resuming.';
const WAITING = 'The queue is paused: waiting takes start when you press Resume.';

let dir: string;
let engine: FakeEngineProfile;
let core: RealCore | undefined;
let app: RealApp | undefined;

beforeAll(() => {
  dir = mkdtempSync(join(tmpdir(), 'quarn-e2e-queue-recovery-'));
  // Held: the first take stays running until the Core is killed under it.
  engine = fakeEngineProfile(dir, { held: true });
});

afterAll(async () => {
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
  rmSync(dir, { recursive: true, force: true });
});

async function openQueuePanel(a: RealApp): Promise<Locator> {
  const create = a.page.getByRole('button', { name: 'Create' });
  await expect.poll(() => create.isDisabled(), { timeout: 20_000 }).toBe(false);
  await create.click();
  const panel = a.page.getByRole('region', { name: 'Generation queue' });
  await expect.poll(() => panel.count(), { timeout: 20_000 }).toBe(1);
  return panel;
}

test('a take interrupted by a killed Core is tried again as a new take that runs after Resume', async () => {
  core = await startRealCore({ profile: engine.profile, enginePollMs: 50 });
  app = await openOnRealCore(core);
  let panel = await openQueuePanel(app);
  const queued = await app.page.evaluate(async (prompt) => {
    const w = window as unknown as { quarn: { queue: { enqueue(r: unknown): Promise<{ ok: boolean; error?: string }> } } };
    return w.quarn.queue.enqueue({ prompt, durationSec: 10, seed: 11, preset: 'turbo-validated' });
  }, PROMPT);
  expect(queued.ok, queued.error).toBe(true);
  await expect.poll(() => panel.locator('.running .prompt').textContent(), { timeout: 30_000 }).toBe(PROMPT);

  // The process dies mid-take; the next start finds the take still marked running.
  await app.close();
  app = undefined;
  await core.kill();
  core = undefined;
  engine.release();

  core = await startRealCore({ profile: engine.profile, enginePollMs: 50 });
  app = await openOnRealCore(core);
  panel = await openQueuePanel(app);
  await expect.poll(() => panel.getByText(RECOVERED).count(), { timeout: 20_000 }).toBe(1);
  expect(await panel.locator('.badge').textContent()).toBe('Paused');
  // The interrupted take is offered again in the panel itself, the recent results still folded.
  const lost = panel.getByRole('list', { name: 'Interrupted takes' });
  await expect.poll(() => lost.getByRole('button', { name: 'Try again' }).isVisible(), { timeout: 20_000 }).toBe(true);
  expect(await lost.locator('li .prompt').textContent()).toBe(PROMPT);
  await app.page.screenshot({ path: `${RESULTS_DIR}/real-core-queue-interrupted.png` });

  await lost.getByRole('button', { name: 'Try again' }).click();
  const waiting = panel.getByRole('list', { name: 'Pending generations' });
  await expect.poll(() => waiting.locator('.prompt').allTextContents(), { timeout: 20_000 }).toEqual([PROMPT]);
  expect(await panel.getByRole('status').textContent()).toBe(`Queued “${PROMPT}” again as a new take.`);
  expect(await panel.getByText(WAITING).count()).toBe(1);
  // Used, it is offered no more, in the panel or in the recent results.
  expect(await panel.getByRole('button', { name: 'Try again' }).count()).toBe(0);
  await panel.getByText('1 recent result').click();
  const recent = panel.getByRole('list', { name: 'Recent results' });
  // The interrupted take stays as it was.
  expect(await recent.locator('li .status').allTextContents()).toEqual(['Interrupted']);
  expect(await recent.getByRole('button', { name: 'Try again' }).count()).toBe(0);
  await app.page.screenshot({ path: `${RESULTS_DIR}/real-core-queue-try-again.png` });

  // A reload of the page does not offer it again either.
  await app.page.reload();
  panel = await openQueuePanel(app);
  await expect
    .poll(() => panel.getByRole('list', { name: 'Pending generations' }).locator('.prompt').allTextContents(), {
      timeout: 20_000,
    })
    .toEqual([PROMPT]);
  expect(await panel.getByRole('button', { name: 'Try again' }).count()).toBe(0);
  await panel.getByText('1 recent result').click();

  await panel.getByRole('button', { name: 'Resume' }).click();
  await expect.poll(() => panel.getByText('2 recent results').count(), { timeout: 60_000 }).toBe(1);
  expect(await panel.getByText(WAITING).count()).toBe(0);
  expect(await recent.locator('li .status').allTextContents()).toEqual(['Done', 'Interrupted']);
  expect(await recent.locator('li .detail').first().textContent()).toContain(PROMPT);
  await recent.scrollIntoViewIfNeeded();
  await app.page.screenshot({ path: `${RESULTS_DIR}/real-core-queue-retried.png` });
});
