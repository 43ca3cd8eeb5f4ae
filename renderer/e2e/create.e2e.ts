// The Create page against the stub Core: composing a request, queueing it, and what the page
// shows when the engine or the queue says no.
import { expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { useHarness } from './support/fixture';
import type { StubCore } from './support/stub_core';

const h = useHarness();

// The page works under a busy machine too: give each wait room beyond the default second.
const until = <T>(fn: () => T | Promise<T>) => expect.poll(fn, { timeout: 15_000 });

const PROFILES = [
  {
    id: 'turbo-validated',
    name: 'Turbo',
    kind: 'validated',
    synthModel: 'turbo',
    steps: { min: 8, max: 8, default: 8 },
    guidance: { min: 1, max: 1, default: 1 },
    shift: 3,
    solver: 'euler',
  },
  {
    id: 'turbo-expert',
    name: 'Turbo expert',
    kind: 'expert',
    synthModel: 'turbo',
    steps: { min: 1, max: 20, default: 8 },
    guidance: { min: 1, max: 7, default: 1 },
    shift: 3,
    solver: 'euler',
  },
];

const RUNTIME = {
  version: '1.5',
  lmModels: ['lm-0.6b', 'lm-1.7b'],
  synthModels: ['turbo'],
  adapters: [],
  solvers: ['euler', 'sde'],
  defaultLmModel: 'lm-1.7b',
  defaultSynthModel: 'turbo',
};

const ENGINES = [
  {
    id: 'vx.quarn.engine.acestep',
    name: 'Ace Step',
    version: '1.5.0',
    protocol: 1,
    running: true,
    selected: true,
    publisher: 'Quarn',
    license: 'Apache-2.0',
    readiness: 'running',
    installBytes: 1610612736,
    models: ['turbo', 'lm-1.7b'],
    styles: true,
    lyrics: true,
    duration: { minSec: 10, maxSec: 240 },
  },
  {
    id: 'vx.other.engine',
    name: 'Other',
    version: '0.2.0',
    protocol: 2,
    running: false,
    selected: false,
    publisher: 'Someone',
    license: 'MIT',
    readiness: 'ready',
    installBytes: 524288000,
    models: [],
    styles: false,
    lyrics: false,
  },
];

const EMPTY_QUEUE = { version: 1, paused: false, entries: [], pendingCount: 0 };

function createCore(stub: StubCore, info: Record<string, unknown> = {}): StubCore {
  return stub
    .on('engine:info', {
      ok: true,
      data: { id: 'vx.quarn.engine.acestep', running: true, profiles: PROFILES, runtime: RUNTIME, ...info },
    })
    .on('engine:list', { ok: true, data: ENGINES })
    .on('engine:activeDescriptor', { ok: true, data: { status: 'refused', code: 'no_engine', message: 'x' } })
    .on('resource:state', { ok: true, data: { state: 'idle', detail: null, since: 1 } })
    .on('queue:enqueue', { ok: true, data: { ...EMPTY_QUEUE, pendingCount: 1 } });
}

async function openCreate(stub: StubCore, storage: Record<string, string> = {}) {
  const app = await h.open(stub, { storage, viewport: { width: 1180, height: 1400 } });
  const create = app.page.getByRole('button', { name: 'Create', exact: true });
  await until(() => create.isDisabled()).toBe(false);
  await create.click();
  await until(() => app.page.locator('[data-view="generate"] h1').textContent()).toBe('Create');
  // The first engine information has arrived once the profile list shows.
  await until(() =>
    app.page.locator('[data-view="generate"]').getByRole('combobox', { name: 'Profile', exact: true }).count(),
  ).toBe(1);
  return app;
}

test('a composed draft is queued as exactly the request the form shows', async () => {
  const stub = createCore(await h.core());
  const { page } = await openCreate(stub);
  const view = page.locator('[data-view="generate"]');
  const generate = view.getByRole('button', { name: 'Generate' });
  await until(() => view.getByText('Ace Step').count()).toBe(1);
  expect(await generate.isDisabled()).toBe(true);

  await view.getByRole('textbox', { name: 'Prompt', exact: true }).fill('  dark neurofunk, 174 bpm  ');
  await view.getByRole('textbox', { name: 'Avoid (negative prompt)' }).fill('pop');
  await view.getByRole('radio', { name: 'My lyrics' }).click();
  await view.getByRole('textbox', { name: 'Lyrics' }).fill('[Verse]\nneon rain');
  await view.getByRole('spinbutton', { name: /^Length/ }).fill('64');
  await view.getByRole('textbox', { name: 'Synthesis seed (optional)' }).fill(' 42 ');
  await view.getByText('Advanced', { exact: true }).click();
  await view.getByRole('spinbutton', { name: 'BPM' }).fill('174');
  await view.getByRole('textbox', { name: 'Key' }).fill('F minor');
  // The validated profile is picked for a fresh draft; the expert one unlocks the steps.
  await view.getByRole('combobox', { name: 'Profile', exact: true }).click();
  await page.getByRole('option', { name: /Turbo expert/ }).click();
  await view.locator('details.advanced').getByRole('spinbutton', { name: 'Steps' }).fill('12');
  await view.getByRole('switch', { name: /Rewrite prompt/ }).click();

  await page.screenshot({ path: `${RESULTS_DIR}/create-composed.png`, fullPage: true });
  await generate.click();
  await until(() => stub.callsOf('queue:enqueue').length).toBe(1);
  const [request] = stub.callsOf('queue:enqueue')[0].args;
  expect(JSON.stringify(request)).toBe(
    JSON.stringify({
      prompt: 'dark neurofunk, 174 bpm',
      durationSec: 64,
      preset: 'turbo-expert',
      seed: 42,
      lyrics: '[Verse]\nneon rain',
      config: {
        negativePrompt: 'pop',
        bpm: 174,
        keyscale: 'F minor',
        steps: 12,
        guidance: 1,
        lmModel: 'lm-1.7b',
        synthModel: 'turbo',
        shift: 3,
        solver: 'euler',
        rewritePrompt: false,
      },
    }),
  );
  // The pushed snapshot with a waiting take relabels the action.
  stub.push('queue:snapshot', { ...EMPTY_QUEUE, entries: [{ id: 'a', status: 'pending' }], pendingCount: 1 });
  await until(() => view.getByRole('button', { name: 'Add to queue' }).count()).toBe(1);
});

test('a bad seed is shown under the form and nothing is queued; a queue refusal shows the fallback', async () => {
  const stub = createCore(await h.core());
  stub.on('queue:enqueue', { ok: false, error: 'queue is full (32 waiting)' });
  const { page } = await openCreate(stub);
  const view = page.locator('[data-view="generate"]');
  await view.getByRole('textbox', { name: 'Prompt', exact: true }).fill('liquid');
  await view.getByRole('textbox', { name: 'Synthesis seed (optional)' }).fill('1.5');
  const generate = view.getByRole('button', { name: 'Generate' });
  await until(() => generate.isDisabled()).toBe(false);
  await generate.click();
  await until(() => view.getByRole('alert').textContent()).toBe('Synthesis seed must be a whole number from 0 to 4294967295.');
  expect(stub.callsOf('queue:enqueue')).toEqual([]);

  await view.getByRole('textbox', { name: 'Synthesis seed (optional)' }).fill('');
  await generate.click();
  await until(() => view.getByRole('alert').textContent()).toBe("This take couldn't be added to the queue. Try again.");
  expect(stub.callsOf('queue:enqueue')[0].args).toEqual([
    {
      prompt: 'liquid',
      durationSec: 30,
      preset: 'turbo-validated',
      config: { steps: 8, guidance: 1, lmModel: 'lm-1.7b', synthModel: 'turbo', shift: 3, solver: 'euler' },
    },
  ]);
});

test('the engine picker selects another engine, and the blind check queues a comparison', async () => {
  const stub = createCore(await h.core());
  const selected = ENGINES.map((e) => ({ ...e, selected: e.id === 'vx.other.engine' }));
  stub.on('engine:select', { ok: true, data: selected });
  stub.on('queue:compare', { ok: true, data: { ...EMPTY_QUEUE, pendingCount: 2 } });
  const { page } = await openCreate(stub);
  const view = page.locator('[data-view="generate"]');
  const cards = view.getByRole('radiogroup', { name: 'Engine' });
  await until(() => cards.getByRole('radio').count()).toBe(2);
  expect(await cards.getByRole('radio', { name: /Ace Step/ }).textContent()).toContain('1.5 GB on disk');
  expect(await cards.getByRole('radio', { name: /Other/ }).textContent()).toContain('500 MB on disk');
  const infoCalls = stub.callsOf('engine:info').length;
  await cards.getByRole('radio', { name: /Other/ }).click();
  await until(() => stub.callsOf('engine:select').map((c) => c.args)).toEqual([['vx.other.engine']]);
  await until(() => cards.getByRole('radio', { name: /Other/ }).getAttribute('aria-checked')).toBe('true');
  await until(() => stub.callsOf('engine:info').length).toBeGreaterThan(infoCalls);

  await view.getByRole('textbox', { name: 'Prompt', exact: true }).fill('halftime');
  const blind = view.getByRole('region', { name: 'Blind quality check' });
  expect(await blind.getByRole('spinbutton', { name: 'Steps' }).inputValue()).toBe('12');
  await blind.getByRole('button', { name: 'Queue blind A/B' }).click();
  await until(() => stub.callsOf('queue:compare').length).toBe(1);
  expect(stub.callsOf('queue:compare')[0].args).toEqual([
    {
      prompt: 'halftime',
      durationSec: 30,
      preset: 'turbo-validated',
      config: { steps: 8, guidance: 1, lmModel: 'lm-1.7b', synthModel: 'turbo', shift: 3, solver: 'euler' },
    },
    { profileId: 'turbo-expert', steps: 12, guidance: 1 },
  ]);
});

test('a running training locks Create and shows its detail; a pushed idle state unlocks it', async () => {
  const stub = createCore(await h.core());
  const detail = 'Generation is paused while a training runs.';
  stub.on('resource:state', { ok: true, data: { state: 'training', detail, since: 1 } });
  const { page } = await openCreate(stub);
  const view = page.locator('[data-view="generate"]');
  await until(async () => (await view.getByRole('status').textContent())?.trim()).toBe(detail);
  await view.getByRole('textbox', { name: 'Prompt', exact: true }).fill('riddim');
  const generate = view.getByRole('button', { name: 'Generate' });
  expect(await generate.isDisabled()).toBe(true);
  await page.screenshot({ path: `${RESULTS_DIR}/create-training.png` });
  stub.push('resource:state', { state: 'idle', detail: null, since: 2 });
  await until(() => generate.isDisabled()).toBe(false);
  expect(await view.getByRole('status').count()).toBe(0);
});

test('prompt history, a song idea from the local model and the lyrics editor with its line assist', async () => {
  const stub = createCore(await h.core(), { capabilities: { lyrics: 'full', autoLyrics: true, styles: true, seed: true } });
  const options = {
    providers: [
      { id: 'openrouter', name: 'OpenRouter', available: false, reason: 'No API key saved.', models: [] },
      { id: 'local', name: 'Local model', available: true, defaultModel: 'qwen', models: [{ id: 'qwen', name: 'Qwen 3' }] },
    ],
  };
  stub
    .on('library:prompts', { ok: true, data: [{ id: 'p1', text: 'liquid dnb, rolling breaks', starred: true, useCount: 4 }] })
    .on('text-assist:options', { ok: true, data: options })
    .on('text-assist:generate', (args) => {
      const req = args[0] as { task: string };
      return req.task === 'song-ideas'
        ? { ok: true, data: { status: 'ok', text: 'dark jungle, 170 bpm, amen breaks', truncated: false } }
        : { ok: true, data: { status: 'ok', text: '1. Silver rain keeps falling\n2. neon rain', truncated: false } };
    });
  const { page } = await openCreate(stub, { 'quarn.gate.lyricsEditor': '1' });
  const view = page.locator('[data-view="generate"]');
  const prompt = view.getByRole('textbox', { name: 'Prompt', exact: true });

  await view.getByRole('button', { name: 'History' }).click();
  await view.getByRole('button', { name: 'liquid dnb, rolling breaks' }).click();
  expect(await prompt.inputValue()).toBe('liquid dnb, rolling breaks');

  await view.getByRole('button', { name: 'Song idea' }).click();
  const dialog = page.getByRole('dialog', { name: 'Song idea' });
  await dialog.getByRole('button', { name: 'Review' }).click();
  await dialog.getByRole('button', { name: 'Write with local model' }).click();
  await dialog.getByRole('button', { name: 'Replace' }).click();
  expect(await prompt.inputValue()).toBe('dark jungle, 170 bpm, amen breaks');
  expect(stub.callsOf('text-assist:generate')[0].args).toEqual([
    { provider: 'local', model: 'qwen', task: 'song-ideas', brief: { seed: '' } },
  ]);

  await view.getByRole('radio', { name: 'My lyrics' }).click();
  const lyrics = view.getByRole('textbox', { name: 'Lyrics' });
  await lyrics.click();
  await page.keyboard.press('Alt+Digit2');
  await page.keyboard.type('neon rain');
  expect(await lyrics.inputValue()).toBe('[Verse]\nneon rain');
  await view.getByRole('button', { name: 'Help with this line' }).click();
  await view.getByRole('button', { name: 'Send to Local model' }).click();
  await view.getByRole('region', { name: 'Suggestions for this line' }).waitFor();
  await page.screenshot({ path: `${RESULTS_DIR}/create-lyrics.png`, fullPage: true });
  await view.getByRole('button', { name: 'Use' }).click();
  await until(() => lyrics.inputValue()).toBe('[Verse]\nSilver rain keeps falling');
  await page.keyboard.press('Control+z');
  await until(() => lyrics.inputValue()).toBe('[Verse]\nneon rain');

  await view.getByRole('button', { name: 'Generate' }).click();
  await until(() => stub.callsOf('queue:enqueue').length).toBe(1);
  const [request] = stub.callsOf('queue:enqueue')[0].args as [{ prompt: string; lyrics: string }];
  expect([request.prompt, request.lyrics]).toEqual(['dark jungle, 170 bpm, amen breaks', '[Verse]\nneon rain']);
});
