// What the page says of the engine against the real Core, with two fake engine packs: a
// first-generation one and the second-generation tone engine, which starts for each take. Home
// calls the idle tone engine ready, as Create does; the Settings engine doctor names the engine
// just chosen, without a Refresh; a disabled Generate says why, on hover and to a screen reader,
// and the Create screen's placeholders look like the page's hints rather than typed text; and a
// prompt that names a tempo and a key is made at them, the page sending neither.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { fakeEngineProfile } from './support/fake_engine';
import { callCore, openOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';

const PLAIN = 'vx.test.plain';
const TONE = 'vx.test.tone';
const PROMPT = 'slow dark ambient drone in A minor, 60 bpm';

let root: string;
let core: RealCore;
let app: RealApp;

type Info = { id: string; running: boolean; startsOnDemand?: boolean };
type Row = { id: string; prompt: string; detected?: { bpm?: number; keyPitchClass?: string; keyMode?: string } };
type Entry = { status: string; request: { prompt?: string; config?: Record<string, unknown> } };

const nav = (page: Page, name: string) => page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name });

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), 'quarn-e2e-engine-states-'));
  const { profile } = fakeEngineProfile(root, { id: PLAIN, name: 'Plain engine' });
  fakeEngineProfile(root, { id: TONE, name: 'Tone engine', secondGeneration: true });
  core = await startRealCore({ profile, enginePollMs: 50 });
  const chosen = await callCore(core, 'engine:select', [TONE]);
  if (!chosen.ok) throw new Error(`engine:select: ${chosen.error}`);
  app = await openOnRealCore(core);
  app.page.setDefaultTimeout(20_000);
}, 60_000);

afterAll(async () => {
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
  if (root) rmSync(root, { recursive: true, force: true });
});

test('Home calls an idle engine that starts on demand ready, not starting', async () => {
  const { page } = app;
  const home = page.locator('.home');
  await home.getByRole('heading', { level: 1, name: 'Ready to create.' }).waitFor();
  await home.getByText('Your local engine is ready and starts on demand.', { exact: true }).waitFor();
  // It is idle indeed: no take has started it.
  const info = (await callCore<Info>(core, 'engine:info')).data!;
  expect([info.id, info.running, info.startsOnDemand]).toEqual([TONE, false, true]);
  expect(await home.getByText('The engine is starting.').count()).toBe(0);
});

test('the engine doctor names the engine just chosen, without a Refresh, and Home follows the choice', async () => {
  const { page } = app;
  await nav(page, 'Settings').click();
  await page.getByRole('button', { name: /^Engine/ }).click();
  const section = page.locator('.section[data-section="engine"]');
  const doctor = section.getByRole('region', { name: 'Engine doctor' });
  const lines = () => doctor.getByRole('listitem').allTextContents();
  const engineLine = async () => (await lines()).find((l) => l.startsWith('Engine: ')) ?? '';
  await expect.poll(engineLine).toMatch(new RegExp(`^Engine: ${TONE}, `));
  const card = (name: string) => section.getByRole('radio', { name: new RegExp(name) });
  const lead = page.locator('.home .lead');
  for (const [name, id, home] of [
    ['Plain engine', PLAIN, 'Your local engine is running.'],
    ['Tone engine', TONE, 'Your local engine is ready and starts on demand.'],
  ]) {
    await card(name).click();
    await expect.poll(async () => card(name).getAttribute('aria-checked')).toBe('true');
    await expect.poll(engineLine).toMatch(new RegExp(`^Engine: ${id}, `));
    expect((await lines()).join('\n')).not.toContain('Nobody');
    if (id === TONE) await page.screenshot({ path: `${RESULTS_DIR}/real-core-engine-doctor.png` });
    // Home, kept from its first visit, reads the engine again when it shows.
    await nav(page, 'Home').click();
    await expect.poll(() => lead.textContent()).toBe(home);
    await nav(page, 'Settings').click();
  }
});

/** The colour and slant of a field's placeholder, and of the text typed into it. */
async function looks(field: Locator) {
  return field.evaluate((el) => {
    const hint = getComputedStyle(el, '::placeholder');
    const own = getComputedStyle(el);
    const muted = getComputedStyle(document.documentElement).getPropertyValue('--color-text-muted').trim();
    const probe = document.createElement('span');
    probe.style.color = muted;
    document.body.append(probe);
    const mutedColor = getComputedStyle(probe).color;
    probe.remove();
    return { hint: hint.color, slant: hint.fontStyle, typed: own.color, muted: mutedColor };
  });
}

test('a disabled Generate says why, and the placeholders look like hints, not typed text', async () => {
  const { page } = app;
  await nav(page, 'Create').click();
  const view = page.locator('[data-view="generate"]');
  const prompt = view.getByRole('textbox', { name: 'Prompt', exact: true });
  await prompt.fill('');
  const generate = view.getByRole('button', { name: 'Generate' });
  await expect.poll(() => generate.getAttribute('title')).toBe('Enter a prompt first.');
  expect(await generate.isDisabled()).toBe(true);
  const described = await generate.evaluate((el) =>
    (el.getAttribute('aria-describedby') ?? '')
      .split(' ')
      .map((id) => document.getElementById(id)?.textContent ?? '')
      .join(' '),
  );
  expect(described).toBe('Enter a prompt first.');
  // The pointer on the greyed button finds the reason (its own title, or its wrapper's).
  await generate.hover({ force: true });
  const under = await generate.evaluate((el) => {
    const r = el.getBoundingClientRect();
    let at: Element | null = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
    while (at && !at.getAttribute('title')) at = at.parentElement;
    return at?.getAttribute('title') ?? null;
  });
  expect(under).toBe('Enter a prompt first.');

  const likeHints = async (field: Locator) => {
    const l = await looks(field);
    expect(l.hint).toBe(l.muted);
    expect(l.slant).toBe('italic');
    expect(l.hint).not.toBe(l.typed);
  };
  expect(await prompt.getAttribute('placeholder')).toBe(
    'instrumental, neurofunk, drum and bass, 174 bpm, dark, heavy sound design',
  );
  await likeHints(prompt);
  // The tone engine takes a tempo and a key: the Advanced fields' examples are no set values.
  await view.locator('summary', { hasText: 'Advanced' }).click();
  await likeHints(view.getByRole('textbox', { name: 'Key' }));
  await likeHints(view.getByPlaceholder('auto', { exact: true }));
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-create-placeholders.png` });

  // With a prompt the reason goes away.
  await prompt.fill('x');
  await expect.poll(() => generate.getAttribute('title')).toBeNull();
  await prompt.fill('');

  // The first-generation engine takes a negative prompt: its Avoid field's example is a hint too.
  await callCore(core, 'engine:select', [PLAIN]);
  await page.reload();
  await likeHints(view.getByPlaceholder('pop, cheerful, clean, radio-friendly', { exact: true }));
  await callCore(core, 'engine:select', [TONE]);
  await page.reload();
  await view.getByRole('textbox', { name: 'Prompt', exact: true }).waitFor();
});

test('a prompt that names a tempo and a key is made at them, though the page sends neither', async () => {
  const { page } = app;
  await nav(page, 'Create').click();
  const view = page.locator('[data-view="generate"]');
  await view.getByRole('textbox', { name: 'Prompt', exact: true }).fill(PROMPT);
  const generate = view.getByRole('button', { name: 'Generate' });
  await expect.poll(() => generate.isDisabled()).toBe(false);
  await generate.click();
  const entry = async () =>
    ((await callCore<{ entries: Entry[] }>(core, 'queue:snapshot')).data?.entries ?? []).find((e) => e.request.prompt === PROMPT);
  await expect.poll(async () => (await entry())?.status, { timeout: 60_000, interval: 250 }).toBe('done');
  // The Advanced fields were left empty, so the request names no tempo and no key of its own.
  const config = (await entry())!.request.config ?? {};
  expect([config.bpm, config.keyscale]).toEqual([undefined, undefined]);
  // The analysis of the take finds what the prompt named.
  const detected = async () => {
    const rows = (await callCore<Row[]>(core, 'library:list')).data ?? [];
    return rows.find((r) => r.prompt === PROMPT)?.detected;
  };
  await expect.poll(async () => (await detected())?.keyMode ?? null, { timeout: 60_000, interval: 250 }).not.toBeNull();
  const d = (await detected())!;
  expect(Math.abs(d.bpm! - 60)).toBeLessThan(1);
  expect([d.keyPitchClass, d.keyMode]).toEqual(['A', 'minor']);
});
