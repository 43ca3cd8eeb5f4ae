// The whole Create screen against the real Core and the fake first-generation engine: write a
// prompt, queue two takes and watch them run, see them finish in the queue panel and the track
// library, run a blind A/B pair and reveal it, then open a recipe file and generate it again.
import { createHash } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { fakeEngineProfile, type FakeEngineProfile } from './support/fake_engine';
import { callCore, openOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';

interface Entry {
  id: string;
  status: string;
  request: { prompt?: string; seed?: number; preset?: string; durationSec?: number; config?: Record<string, unknown> };
  comparison?: { groupId: string; blindLabel: string; revealed: boolean };
  job?: { result?: { trackId?: string } };
}

let root: string;
let engine: FakeEngineProfile;
let core: RealCore;
let app: RealApp;

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), 'quarn-e2e-create-flow-'));
  engine = fakeEngineProfile(root, { held: true });
  core = await startRealCore({ profile: engine.profile, enginePollMs: 50 });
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

async function libraryIds(): Promise<string[]> {
  const r = await callCore<{ id: string }[]>(core, 'library:list');
  expect(r.ok, r.error).toBe(true);
  return r.data!.map((t) => t.id);
}

/** A version 2 recipe with no steps after the generation, with its checksum. */
function recipeFile(): Buffer {
  const body = {
    schema: 2,
    license: 'CC0-1.0',
    engine: { id: engine.id, version: '1.0.0' },
    model: { id: 'acestep-v15-turbo', sha256: 'b'.repeat(64) },
    generate: { prompt: 'recipe night ferry, slow strings', seed: 4242, durationSec: 12, config: { bpm: 84 } },
    ops: [],
  };
  const canonical = (v: unknown): string =>
    Array.isArray(v)
      ? `[${v.map(canonical).join(',')}]`
      : typeof v === 'object' && v !== null
        ? `{${Object.keys(v)
            .sort()
            .map((k) => `${JSON.stringify(k)}:${canonical((v as Record<string, unknown>)[k])}`)
            .join(',')}}`
        : JSON.stringify(v);
  const sha256 = createHash('sha256').update(canonical(body)).digest('hex');
  return Buffer.from(JSON.stringify({ ...body, integrity: { sha256 } }, null, 2) + '\n');
}

test('prompt, two takes with progress, library, blind A/B reveal and a recipe generated again', async () => {
  const { page } = app;
  const nav = page.getByRole('button', { name: 'Create', exact: true });
  await expect.poll(() => nav.isDisabled(), { timeout: 20_000 }).toBe(false);
  await nav.click();
  const view = page.locator('[data-view="generate"]');
  const panel = page.getByRole('region', { name: 'Generation queue' });
  const prompt = view.getByRole('textbox', { name: 'Prompt', exact: true });
  const PROMPT = 'night bus through rain, warm pads';

  // Two takes of one prompt: the engine holds them, so the first runs and the second waits.
  await prompt.fill(PROMPT);
  const generate = view.getByRole('button', { name: 'Generate' });
  await expect.poll(() => generate.isDisabled(), { timeout: 30_000 }).toBe(false);
  await generate.click();
  const add = view.getByRole('button', { name: 'Add to queue' });
  await expect.poll(() => add.count(), { timeout: 20_000 }).toBe(1);
  await add.click();
  await expect
    .poll(async () => (await entries()).map((e) => [e.request.prompt, e.status]), { timeout: 30_000, interval: 200 })
    .toEqual([
      [PROMPT, 'running'],
      [PROMPT, 'pending'],
    ]);

  // Progress of the running take on the page, and the waiting one in the panel.
  const progress = view.getByRole('region', { name: 'Generation in progress' });
  // The title is the caption of the plan the engine's language model wrote for the take.
  await expect.poll(() => progress.getByRole('heading').textContent(), { timeout: 30_000 }).toBe('A warm piano ballad');
  expect(await progress.getByRole('progressbar', { name: 'Overall progress' }).count()).toBe(1);
  await expect.poll(() => panel.locator('.running .prompt').textContent(), { timeout: 30_000 }).toBe(PROMPT);
  expect(await panel.getByRole('list', { name: 'Pending generations' }).locator('li').count()).toBe(1);
  expect(await panel.getByRole('button', { name: 'Stop current' }).count()).toBe(1);
  // The page scrolls inside its main area: bring each part into view for its picture.
  await progress.scrollIntoViewIfNeeded();
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-create-flow-generating.png` });
  await panel.scrollIntoViewIfNeeded();
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-create-flow-generating-queue.png` });

  // Released, both finish: the panel lists them done and the library holds both tracks.
  engine.release();
  await expect.poll(() => panel.getByText('2 recent results').count(), { timeout: 60_000 }).toBe(1);
  const done = await entries();
  expect(done.map((e) => e.status)).toEqual(['done', 'done']);
  const tracks = done.map((e) => e.job?.result?.trackId);
  expect(tracks.every((t) => typeof t === 'string' && t !== '')).toBe(true);
  expect((await libraryIds()).sort()).toEqual([...(tracks as string[])].sort());
  await panel.getByText('2 recent results').click();
  const recent = panel.getByRole('list', { name: 'Recent results' });
  expect(await recent.locator('li .status').allTextContents()).toEqual(['Done', 'Done']);
  // A finished take whose track the library store holds can be played from the panel.
  await expect.poll(() => recent.getByRole('button', { name: /^Play / }).count(), { timeout: 20_000 }).toBe(2);
  // Each result says when it ended, beside its status.
  expect((await recent.locator('li .when').allTextContents()).every((t) => /\d{1,2}:\d{2}/.test(t))).toBe(true);
  await recent.scrollIntoViewIfNeeded();
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-create-flow-done.png` });

  // In a narrow Library the two takes of the prompt still tell apart: the end of each name, the
  // seed the Core names a take with, stays in sight while the start of the name is cut short.
  const viewport = page.viewportSize();
  await page.setViewportSize({ width: 760, height: 800 });
  await page.getByRole('button', { name: 'Library' }).click();
  const libraryRows = page.locator('[data-view="library"] li[aria-posinset] [role="group"]');
  await expect.poll(() => libraryRows.count(), { timeout: 20_000 }).toBe(2);
  const shownNames = await libraryRows.evaluateAll((rows) =>
    rows.map((row) => {
      const name = row.querySelector('.name') as HTMLElement;
      const head = name.querySelector('.head') as HTMLElement;
      const tail = name.querySelector('.tail') as HTMLElement | null;
      const box = name.getBoundingClientRect();
      const end = tail?.getBoundingClientRect();
      return {
        name: name.textContent,
        tail: tail?.textContent ?? '',
        tailInSight: !!end && end.width > 0 && end.right <= box.right + 0.5,
        headCut: head.scrollWidth > head.clientWidth,
        when: row.querySelector('.take-when')?.textContent ?? '',
      };
    }),
  );
  expect(shownNames.map((n) => n.name!.startsWith(PROMPT))).toEqual([true, true]);
  expect(shownNames.every((n) => /^ \u2014 \d+$/.test(n.tail) && n.tailInSight)).toBe(true);
  expect(new Set(shownNames.map((n) => n.tail)).size).toBe(2);
  expect(shownNames.every((n) => /\d{1,2}:\d{2}/.test(n.when))).toBe(true);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-create-flow-library-narrow.png` });
  if (viewport) await page.setViewportSize(viewport);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-create-flow-library.png` });
  await nav.click();

  // A blind A/B pair of the same prompt: validated turbo against the expert turbo experiment.
  await panel.getByRole('button', { name: 'Clear finished' }).click();
  await expect.poll(async () => (await entries()).length, { timeout: 20_000 }).toBe(0);
  const blind = view.getByRole('region', { name: 'Blind quality check' });
  await blind.getByRole('button', { name: 'Queue blind A/B' }).click();
  await expect
    .poll(async () => (await entries()).map((e) => [e.comparison?.blindLabel, e.status]), { timeout: 60_000, interval: 250 })
    .toEqual([
      ['A', 'done'],
      ['B', 'done'],
    ]);
  const pair = await entries();
  expect(new Set(pair.map((e) => e.comparison?.groupId)).size).toBe(1);
  expect(pair.map((e) => e.comparison?.revealed)).toEqual([false, false]);
  expect(pair.map((e) => e.request.preset).sort()).toEqual(['turbo-expert', 'turbo-validated']);
  // "Clear finished" emptied the fold of recent results, so it comes back closed.
  await expect.poll(() => panel.getByText('2 recent results').count(), { timeout: 20_000 }).toBe(1);
  expect(await panel.locator('details.recent').getAttribute('open')).toBeNull();
  await panel.getByText('2 recent results').click();
  const reveal = panel.getByRole('button', { name: /^Reveal finished A\/B 1: / });
  await expect.poll(() => reveal.count(), { timeout: 20_000 }).toBe(1);
  // While hidden the panel names neither variant.
  const details = () => recent.locator('li .detail').allTextContents();
  expect((await details()).every((d) => d.endsWith('Controlled variant hidden'))).toBe(true);
  await reveal.scrollIntoViewIfNeeded();
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-create-flow-blind.png` });
  await reveal.click();
  await expect.poll(async () => (await entries()).map((e) => e.comparison?.revealed), { timeout: 20_000 }).toEqual([true, true]);
  await expect.poll(() => reveal.count()).toBe(0);
  await expect
    .poll(async () => (await details()).map((d) => d.includes('turbo-validated') || d.includes('turbo-expert')), {
      timeout: 20_000,
    })
    .toEqual([true, true]);

  // A recipe file with only its generation: it fills Create and generates the same take again.
  const opener = view.getByRole('region', { name: 'Recipe' });
  await opener
    .locator('input[type=file]')
    .setInputFiles({ name: 'ferry.quarn-recipe', mimeType: 'application/json', buffer: recipeFile() });
  await expect
    .poll(() => opener.getByRole('status').first().textContent(), { timeout: 20_000 })
    .toBe('Recipe loaded into Create.');
  expect(await opener.getByRole('button', { name: 'Replay steps' }).count()).toBe(0);
  expect(await prompt.inputValue()).toBe('recipe night ferry, slow strings');
  await generate.click();
  await expect
    .poll(
      async () => (await entries()).filter((e) => e.request.prompt === 'recipe night ferry, slow strings').map((e) => e.status),
      {
        timeout: 60_000,
        interval: 250,
      },
    )
    .toEqual(['done']);
  const replayed = (await entries()).find((e) => e.request.prompt === 'recipe night ferry, slow strings')!;
  expect(replayed.request.seed).toBe(4242);
  expect(replayed.request.durationSec).toBe(12);
  expect(replayed.request.config).toMatchObject({ bpm: 84, synthModel: 'acestep-v15-turbo' });
  await expect.poll(async () => (await libraryIds()).includes(replayed.job!.result!.trackId!), { timeout: 20_000 }).toBe(true);
  await opener.scrollIntoViewIfNeeded();
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-create-flow-recipe.png` });
}, 240_000);
