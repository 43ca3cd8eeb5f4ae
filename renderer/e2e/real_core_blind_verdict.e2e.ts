// After a blind A/B pair is revealed, against the real Core and the fake first-generation engine:
// the user likes one candidate and dislikes the other in the recent results, and the Library
// shows both ratings on the takes without hovering them, filled rather than outlined, and tells
// the two takes (one prompt, one seed, one name) apart by candidate label, preset and steps.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Locator } from 'playwright-core';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { fakeEngineProfile } from './support/fake_engine';
import { callCore, openOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';

interface Entry {
  status: string;
  request: { preset?: string; config?: { steps?: number } };
  comparison?: { blindLabel: string; revealed: boolean };
  job?: { result?: { trackId?: string } };
}

let root: string;
let core: RealCore;
let app: RealApp;

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), 'quarn-e2e-blind-verdict-'));
  core = await startRealCore({ profile: fakeEngineProfile(root).profile, enginePollMs: 50 });
  app = await openOnRealCore(core);
});

afterAll(async () => {
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
  if (root) rmSync(root, { recursive: true, force: true });
});

async function entries(): Promise<Entry[]> {
  const r = await callCore<{ entries: Entry[] }>(core, 'queue:snapshot');
  expect(r.ok, r.error).toBe(true);
  return r.data!.entries;
}

const style = (el: Locator, prop: 'opacity' | 'backgroundColor') => el.evaluate((node, p) => getComputedStyle(node)[p], prop);

test("a blind pair's verdict shows on its takes in Library, and the two takes tell apart", async () => {
  const { page } = app;
  const nav = page.getByRole('button', { name: 'Create', exact: true });
  await expect.poll(() => nav.isDisabled(), { timeout: 20_000 }).toBe(false);
  await nav.click();
  const view = page.locator('[data-view="generate"]');
  const panel = page.getByRole('region', { name: 'Generation queue' });
  await view.getByRole('textbox', { name: 'Prompt', exact: true }).fill('cold coast, tape choir');
  const blind = view.getByRole('region', { name: 'Blind quality check' });
  const queueBlind = blind.getByRole('button', { name: 'Queue blind A/B' });
  await expect.poll(() => queueBlind.isDisabled(), { timeout: 30_000 }).toBe(false);
  await queueBlind.click();
  await expect
    .poll(async () => (await entries()).map((e) => [e.comparison?.blindLabel, e.status]), { timeout: 60_000, interval: 250 })
    .toEqual([
      ['A', 'done'],
      ['B', 'done'],
    ]);

  await panel.getByText('2 recent results').click();
  await panel.getByRole('button', { name: /^Reveal finished A\/B 1: / }).click();
  await expect.poll(async () => (await entries()).map((e) => e.comparison?.revealed), { timeout: 20_000 }).toEqual([true, true]);
  const pair = await entries();
  const byLabel = new Map(pair.map((e) => [e.comparison!.blindLabel, e]));

  // The verdict, in the recent results: B is liked, A disliked.
  const recent = panel.getByRole('list', { name: 'Recent results' });
  const rowOf = (label: string) => recent.locator('li', { hasText: `Candidate ${label} · Done` });
  await expect.poll(() => rowOf('B').getByRole('button', { name: 'Like', exact: true }).count(), { timeout: 20_000 }).toBe(1);
  const dislikeA = rowOf('A').getByRole('button', { name: 'Dislike', exact: true });
  const unpressed = await style(dislikeA, 'backgroundColor');
  await rowOf('B').getByRole('button', { name: 'Like', exact: true }).click();
  await dislikeA.click();
  await expect.poll(() => dislikeA.getAttribute('aria-pressed')).toBe('true');
  await expect
    .poll(() => rowOf('B').getByRole('button', { name: 'Like', exact: true }).getAttribute('aria-pressed'))
    .toBe('true');
  // A pressed dislike is filled, not only outlined like the unpressed one.
  expect(await style(dislikeA, 'backgroundColor')).not.toBe(unpressed);
  const ratings = await callCore<{ id: string; rating: number }[]>(core, 'library:list');
  const ratingOf = (label: string) => ratings.data!.find((t) => t.id === byLabel.get(label)!.job!.result!.trackId)?.rating;
  expect([ratingOf('A'), ratingOf('B')]).toEqual([-1, 1]);
  await recent.scrollIntoViewIfNeeded();
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-blind-verdict-recent.png` });

  // Library: both ratings in sight with the pointer elsewhere, and each take tells which it was.
  await page.getByRole('button', { name: 'Library' }).click();
  const rows = page.locator('[data-view="library"] li[aria-posinset] [role="group"]');
  await expect.poll(() => rows.count(), { timeout: 20_000 }).toBe(2);
  await page.mouse.move(1, 1);
  await expect.poll(() => rows.locator('.meta', { hasText: 'Candidate A' }).count(), { timeout: 10_000 }).toBe(1);
  for (const label of ['A', 'B']) {
    const entry = byLabel.get(label)!;
    const row = rows.filter({ has: page.locator('.meta', { hasText: `Candidate ${label}` }) });
    expect(await row.count()).toBe(1);
    const meta = (await row.locator('.meta .badge').allTextContents()).join(' | ');
    expect(meta).toContain(entry.request.preset!);
    expect(meta).toContain(`${entry.request.config!.steps} steps`);
    const given = row.getByRole('button', { name: label === 'B' ? /^Like / : /^Dislike / });
    const other = row.getByRole('button', { name: label === 'B' ? /^Dislike / : /^Like / });
    expect(await given.getAttribute('aria-pressed')).toBe('true');
    expect(await style(given, 'opacity')).toBe('1');
    // Filled, not only an outline on a clear ground.
    expect(await style(given, 'backgroundColor')).not.toBe('rgba(0, 0, 0, 0)');
    // The rest of the strip stays out of sight until the row is hovered.
    expect(await style(other, 'opacity')).toBe('0');
  }
  // The two takes share their name; their rows differ in what tells them apart.
  const names = await rows.locator('.name').allTextContents();
  expect(names[0]).toBe(names[1]);
  const metas = await rows.locator('.meta').allTextContents();
  expect(metas[0]).not.toBe(metas[1]);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-blind-verdict-library.png` });
}, 180_000);
