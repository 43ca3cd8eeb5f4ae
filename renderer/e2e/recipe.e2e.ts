// Opening a recipe on the Create page against a stub Core: a file picked by the user, a recipe
// whose engine is missing, a replay of the recipe's steps, and a refusal handed over by the shell.
import { createHash } from 'node:crypto';
import { expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { useHarness } from './support/fixture';
import { StubQueue } from './support/stub_queue';

const h = useHarness();
const ENGINE = 'vx.quarn.engine.acestep';

/** A version 2 recipe with its checksum: SHA-256 of the canonical JSON of the body. */
function recipeFile(ops: unknown[]): Buffer {
  const body = {
    schema: 2,
    license: 'CC0-1.0',
    engine: { id: ENGINE, version: '1.2.0' },
    model: { id: 'turbo', sha256: 'a'.repeat(64) },
    generate: { prompt: 'warm tape hiss', seed: 41, durationSec: 45, config: { bpm: 90 } },
    ops,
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

async function openCreate(engines: unknown[]) {
  const stub = await h.core();
  stub
    .on('engine:list', { ok: true, data: engines })
    .on('adapters:list', { ok: true, data: [] })
    .on('plugins:list', { ok: true, data: [] })
    .on('catalog:list', {
      ok: true,
      data: {
        plugins: [
          { manifest: { id: ENGINE, version: '1.2.0', assets: [{ path: 'turbo.safetensors', sha256: 'a'.repeat(64) }] } },
        ],
      },
    });
  const app = await h.open(stub);
  const { page } = app;
  await page.getByRole('button', { name: 'Create' }).click();
  const opener = page.getByRole('region', { name: 'Recipe' });
  await expect.poll(() => opener.getByRole('button', { name: 'Open recipe' }).count()).toBe(1);
  return { stub, app, page, opener };
}

test('a recipe whose engine is missing is blocked and points to Plugins', async () => {
  const { stub, page, opener } = await openCreate([]);
  // The Create page reads the engines and the adapters too, the adapters once its style picker
  // has loaded, which can be after the opener shows; the opening reads each once more, all three
  // afresh.
  await expect.poll(() => stub.callsOf('engine:list').length).toBeGreaterThan(0);
  await expect.poll(() => stub.callsOf('adapters:list').length).toBeGreaterThan(0);
  const before = ['engine:list', 'catalog:list', 'adapters:list'].map((c) => stub.callsOf(c).length);
  await opener
    .locator('input[type=file]')
    .setInputFiles({ name: 'take.quarn-recipe', mimeType: 'application/json', buffer: recipeFile([]) });
  await expect.poll(() => opener.getByRole('alert').textContent()).toBe('This recipe needs something that is not installed yet.');
  expect(await opener.locator('li').allTextContents()).toEqual([
    `Engine The engine "${ENGINE}" is not installed. Install it from Plugins, then open the recipe again.`,
  ]);
  expect(['engine:list', 'catalog:list', 'adapters:list'].map((c) => stub.callsOf(c).length)).toEqual(before.map((n) => n + 1));
  await page.screenshot({ path: `${RESULTS_DIR}/recipe-blocked.png` });
  await opener.getByRole('button', { name: 'Open in Plugins' }).click();
  await expect.poll(() => page.locator('[data-view="plugins"]').isVisible()).toBe(true);
});

test('a loaded recipe replays: the take is queued with the recipe prefill, then key and tempo runs on it', async () => {
  const { stub, page, opener } = await openCreate([{ id: ENGINE, name: 'ACE-Step', selected: true, models: ['turbo'] }]);
  const q = new StubQueue(stub);
  stub.on('media:stretch', { ok: true, data: { trackId: 'kt-1' } });
  await opener.locator('input[type=file]').setInputFiles({
    name: 'take.quarn-recipe',
    mimeType: 'application/json',
    buffer: recipeFile([{ op: 'key-tempo', semitones: -2, tempoPct: 95, keepFormant: true }]),
  });
  await expect.poll(() => opener.getByRole('status').first().textContent()).toBe('Recipe loaded into Create.');
  await opener.getByRole('button', { name: 'Replay steps' }).click();
  const ask = opener.getByRole('group', { name: 'Replay steps' });
  expect(await ask.locator('p').textContent()).toBe(
    'Replay steps queues the same recipe again: generate, then 1 step in order. Each step waits for the one before it. Engines can differ between machines, so you get the same recipe, not the same file.',
  );
  await ask.getByRole('button', { name: 'Start replay' }).click();
  await expect
    .poll(() => stub.callsOf('queue:enqueue').map((c) => c.args))
    .toEqual([[{ prompt: 'warm tape hiss', durationSec: 45, preset: '', seed: 41, config: { bpm: 90, synthModel: 'turbo' } }]]);
  await expect.poll(() => opener.locator('.replay').textContent()).toBe('Replaying step 1 of 2: Generate.');

  const take = q.start({ status: 'synth', progress: 0.5 });
  take.status = 'done';
  take.job = { status: 'done', progress: 1, result: { trackId: 'tr-9', format: 'wav' } };
  q.publish();
  await expect.poll(() => opener.locator('.replay').textContent()).toBe('Replay finished: all 2 steps ran.');
  expect(stub.callsOf('media:stretch').map((c) => c.args)).toEqual([
    [{ trackId: 'tr-9', semitones: -2, tempoPct: 95, keepFormant: true }],
  ]);
  await page.screenshot({ path: `${RESULTS_DIR}/recipe-replayed.png` });
});

test('a recipe the shell refused shows its text; a wrong dropped file is refused', async () => {
  const stub = await h.core();
  stub.on('engine:list', { ok: true, data: [] }).on('adapters:list', { ok: true, data: [] });
  const app = await h.open(stub, {
    shell: {
      answers: {
        recipe_open_take: { kind: 'refused', message: 'That recipe file is larger than 256 KB, so Quarn did not open it.' },
      },
    },
  });
  const { page } = app;
  // The shell hands the recipe over and shows Create.
  const opener = page.getByRole('region', { name: 'Recipe' });
  await expect
    .poll(() => opener.getByRole('alert').textContent(), { timeout: 10_000 })
    .toBe('That recipe file is larger than 256 KB, so Quarn did not open it.');
  await page.evaluate(() => {
    const target = document.querySelector('section[aria-label="Recipe"]')!;
    const data = new DataTransfer();
    data.items.add(new File(['x'], 'song.wav'));
    target.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
  });
  await expect.poll(() => opener.getByRole('alert').textContent()).toBe('Only .quarn-recipe files open here.');
});
