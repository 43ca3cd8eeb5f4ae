// Stopping and removing takes against the real Core and the fake first-generation engine (held,
// so a take runs until stopped): a stopped take says so in the progress view, its phase times
// stand still, the paused queue says why and how to go on, a removed take is named as removed,
// and in a take group each take shows its state, a removed one included.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { fakeEngineProfile, type FakeEngineProfile } from './support/fake_engine';
import { callCore, openOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';

interface Snapshot {
  paused: boolean;
  pauseReason?: string;
  activeId?: string;
  entries: { id: string; status: string; request: { prompt?: string } }[];
}

let dir: string;
let engine: FakeEngineProfile;
let core: RealCore;
let app: RealApp;

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), 'quarn-e2e-queue-stop-'));
  engine = fakeEngineProfile(dir, { held: true });
  core = await startRealCore({ profile: engine.profile, enginePollMs: 50 });
  app = await openOnRealCore(core);
});

afterAll(async () => {
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
  rmSync(dir, { recursive: true, force: true });
});

async function snapshot(): Promise<Snapshot> {
  const r = await callCore<Snapshot>(core, 'queue:snapshot');
  expect(r.ok, r.error).toBe(true);
  return r.data!;
}

/** Waits until the page's own clock has moved on by `ms` and a frame was drawn after that. */
async function pageTimePasses(page: Page, ms: number): Promise<void> {
  const from = await page.evaluate(() => performance.now());
  await page.waitForFunction((t) => performance.now() >= t, from + ms, { timeout: 30_000 });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

const phaseTimes = (progress: Locator) =>
  progress.getByRole('list', { name: 'Generation phases' }).locator('.time').allTextContents();

async function openCreate(page: Page) {
  const nav = page.getByRole('button', { name: 'Create', exact: true });
  await expect.poll(() => nav.isDisabled(), { timeout: 20_000 }).toBe(false);
  await nav.click();
}

test('a stopped take says it stopped with still timings; the paused queue says how to go on; a removed take is named', async () => {
  const { page } = app;
  await openCreate(page);
  const view = page.locator('[data-view="generate"]');
  const panel = page.getByRole('region', { name: 'Generation queue' });
  const PROMPT = 'slow tide, felt piano';
  await view.getByRole('textbox', { name: 'Prompt', exact: true }).fill(PROMPT);
  const generate = view.getByRole('button', { name: 'Generate' });
  await expect.poll(() => generate.isDisabled(), { timeout: 30_000 }).toBe(false);
  await generate.click();
  const add = view.getByRole('button', { name: 'Add to queue' });
  await expect.poll(() => add.count(), { timeout: 20_000 }).toBe(1);
  await add.click();
  const waiting = panel.getByRole('list', { name: 'Pending generations' }).locator('li');
  await expect.poll(() => waiting.count(), { timeout: 20_000 }).toBe(1);

  // The engine holds the first take while it sketches the song.
  const progress = view.getByRole('region', { name: 'Generation in progress' });
  const status = progress.getByRole('status');
  await expect.poll(() => status.textContent(), { timeout: 30_000 }).toBe('Sketching the song');
  const sketching = progress.getByRole('list', { name: 'Generation phases' }).locator('li', { hasText: 'Sketching the song' });
  expect(await sketching.textContent()).toContain('in progress');

  await panel.getByRole('button', { name: 'Stop current' }).click();
  await expect
    .poll(
      async () => {
        const s = await snapshot();
        return [s.entries.map((e) => e.status), s.paused, s.pauseReason];
      },
      { timeout: 30_000, interval: 200 },
    )
    .toEqual([['cancelled', 'pending'], true, 'Current take stopped. Resume when ready.']);

  // The progress view: stopped, in words, where it said what the take was doing.
  await expect.poll(() => status.textContent(), { timeout: 10_000 }).toBe('Stopped while sketching the song');
  expect(await progress.locator('.ended').textContent()).toBe('Take cancelled');
  expect(await progress.getByRole('button', { name: 'Stop', exact: true }).count()).toBe(0);
  const sketchText = await sketching.textContent();
  expect(sketchText).toContain('stopped');
  expect(sketchText).not.toContain('in progress');
  // Its timings stand still while the page's clock runs on.
  const stoppedAt = await phaseTimes(progress);
  expect(stoppedAt.length).toBeGreaterThan(0);
  await pageTimePasses(page, 2000);
  expect(await phaseTimes(progress)).toEqual(stoppedAt);

  // The queue paused: it says why, and that the waiting take starts on Resume.
  expect(await panel.locator('.badge').first().textContent()).toBe('Paused');
  expect(await panel.getByText('Current take stopped. Resume when ready.').count()).toBe(1);
  expect(await panel.getByText('The queue is paused: waiting takes start when you press Resume.').count()).toBe(1);
  expect(await panel.getByRole('button', { name: 'Resume' }).isDisabled()).toBe(false);
  expect(await panel.getByRole('button', { name: 'Stop current' }).count()).toBe(0);
  await panel.getByText('1 recent result').click();
  expect(await panel.getByRole('list', { name: 'Recent results' }).locator('li .status').textContent()).toBe('Stopped');
  await progress.scrollIntoViewIfNeeded();
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-queue-stopped.png` });
  await panel.scrollIntoViewIfNeeded();
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-queue-stopped-panel.png` });

  // A removed take leaves the queue, and the panel names what left.
  await waiting.getByRole('button', { name: 'Remove' }).click();
  await expect.poll(async () => (await snapshot()).entries.map((e) => e.status), { timeout: 20_000 }).toEqual(['cancelled']);
  await expect
    .poll(() => panel.getByRole('status').textContent(), { timeout: 10_000 })
    .toBe(`Removed “${PROMPT}” from the queue.`);
  expect(await panel.getByText('No generations queued.').count()).toBe(1);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-queue-removed.png` });

  // Resume ends the pause; the note of the removal goes with the next change.
  await panel.getByRole('button', { name: 'Resume' }).click();
  await expect.poll(async () => (await snapshot()).paused, { timeout: 20_000 }).toBe(false);
  await expect.poll(() => panel.locator('.badge').first().textContent(), { timeout: 10_000 }).toBe('0 pending');
  expect(await panel.locator('.removed').count()).toBe(0);
}, 120_000);

test('in a take group each take shows its state: cancelling the group stops one and removes the other', async () => {
  const { page } = app;
  // An empty, running queue, whatever the test above left.
  for (const e of (await snapshot()).entries.filter((x) => x.status === 'pending')) await callCore(core, 'queue:remove', [e.id]);
  expect((await callCore(core, 'queue:resume')).ok).toBe(true);
  expect((await callCore(core, 'queue:clear')).ok).toBe(true);
  // Take groups are behind their preview switch, read when the page starts.
  await page.evaluate(() => localStorage.setItem('quarn.gate.takePairs', '1'));
  await page.reload();
  await openCreate(page);
  const view = page.locator('[data-view="generate"]');
  const panel = page.getByRole('region', { name: 'Generation queue' });
  await view.getByRole('textbox', { name: 'Prompt', exact: true }).fill('harbour lights, brushed drums');
  const generate = view.getByRole('button', { name: 'Generate' });
  await expect.poll(() => generate.isDisabled(), { timeout: 30_000 }).toBe(false);
  await generate.click();

  const takes = panel.getByRole('region', { name: 'Takes' });
  const states = () => takes.locator('.lane .state').allTextContents();
  // The first take runs (its lane names the engine's phase) while the second waits.
  const running = ['Running', 'Starting', 'Composing', 'Rendering', 'Finishing'];
  await expect
    .poll(async () => (await states()).map((s) => (running.includes(s) ? 'running' : s)), { timeout: 30_000 })
    .toEqual(['running', 'Pending']);

  await takes.getByRole('button', { name: 'Cancel takes' }).click();
  await expect.poll(states, { timeout: 30_000 }).toEqual(['Stopped', 'Removed']);
  expect(await panel.getByText('Removed “harbour lights, brushed drums” from the queue.').count()).toBe(1);
  await takes.scrollIntoViewIfNeeded();
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-queue-take-group-cancelled.png` });
}, 120_000);
