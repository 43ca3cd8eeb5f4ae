// Sample packs in a real browser: the pack runs through the shell's gesture command, never the
// Core directly, and what the finished pack holds is shown.
import { expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { useHarness } from './support/fixture';
import { buildHarness } from './support/harness_build';

const h = useHarness(buildHarness);

type Win = { __mountSamplePack(props: unknown): Promise<void> };

test('a pack is made through the shell with the form rules applied, and its result is shown', async () => {
  const stub = await h.core();
  const result = {
    files: Array.from({ length: 15 }, (_, i) => `loop-${i + 1}.wav`),
    zip: '/data/packs/Dusty/Dusty.zip',
    partialNote: 'stopped after 15 of 16 loops',
    failures: [{ index: 16, message: 'engine stopped' }],
  };
  const app = await h.open(stub, { shell: { gestures: { 'media:sample-pack': { ok: true, data: result } } } });
  const { page } = app;
  await page.waitForFunction(() => typeof (window as unknown as Win).__mountSamplePack === 'function');
  await page.evaluate(() =>
    (window as unknown as Win).__mountSamplePack({ prompt: 'dusty breaks', preset: 'turbo-validated', bpm: 500, bars: 2 }),
  );

  const section = page.getByRole('region', { name: 'Sample pack' });
  await section.getByRole('button', { name: 'Make sample pack' }).click();
  const dialog = page.getByRole('dialog', { name: 'Make sample pack' });
  expect(await dialog.locator('.hint').textContent()).toContain('at 500 BPM');
  await expect.poll(() => page.evaluate(() => document.activeElement?.closest('label')?.textContent?.trim())).toBe('Loops');
  await dialog.getByLabel('Loops').fill('');
  await dialog.getByLabel('Key').fill('D minor');
  await dialog.getByLabel('Pack name').fill('Dusty');
  await page.screenshot({ path: `${RESULTS_DIR}/sample-pack-dialog.png` });
  await dialog.getByRole('button', { name: 'Make pack' }).click();

  await expect.poll(() => section.locator('strong').textContent()).toBe('15 loops + zip; stopped after 15 of 16 loops');
  expect(await section.getByText('Dusty.zip').count()).toBe(1);
  expect(await section.getByText('Loop 16 failed: engine stopped').count()).toBe(1);
  const gestures = (await app.shellLog()).filter((c) => c.cmd === 'core_gesture').map((c) => c.args);
  expect(gestures).toEqual([
    {
      channel: 'media:sample-pack',
      args: [{ prompt: 'dusty breaks', key: 'D minor', bpm: 400, bars: 2, count: 16, name: 'Dusty', preset: 'turbo-validated' }],
    },
  ]);
  expect(stub.callsOf('media:sample-pack')).toEqual([]);
  await page.screenshot({ path: `${RESULTS_DIR}/sample-pack-done.png` });

  await section.getByRole('button', { name: 'Show folder' }).click();
  await expect.poll(async () => (await app.shellLog()).filter((c) => c.cmd === 'core_gesture').length).toBe(2);

  await section.getByRole('button', { name: 'Dismiss' }).click();
  expect(await section.locator('strong').count()).toBe(0);
});

test('a shell that answers "not_ported" hides the action without an error', async () => {
  const stub = await h.core();
  const app = await h.open(stub, {
    shell: { gestures: { 'media:sample-pack': { ok: false, error: 'media:sample-pack: not_ported' } } },
  });
  const { page } = app;
  await page.waitForFunction(() => typeof (window as unknown as Win).__mountSamplePack === 'function');
  await page.evaluate(() => (window as unknown as Win).__mountSamplePack({ prompt: 'x', preset: 'p' }));
  await page.getByRole('button', { name: 'Make sample pack' }).click();
  await page.getByRole('button', { name: 'Make pack' }).click();
  await expect.poll(() => page.getByRole('region', { name: 'Sample pack' }).count()).toBe(0);
  expect(await page.getByRole('alert').count()).toBe(0);
});

test('the action mounted while the page still loads its boot chunk works once the page has started', async () => {
  const stub = await h.core();
  const app = await h.open(stub, { shell: { gestures: { 'media:sample-pack': { ok: true, data: null } } } });
  const { page } = app;
  // The boot chunk installs the Core bridge; held, the page has loaded but not started.
  let asked = false;
  let release!: () => void;
  const held = new Promise<void>((resolve) => (release = resolve));
  await page.route(/\/assets\/boot-[^/]*\.js$/, async (route) => {
    asked = true;
    await held;
    await route.continue();
  });
  await page.reload();
  await expect.poll(() => asked).toBe(true);
  await page.evaluate(() => {
    void (window as unknown as Win).__mountSamplePack({ prompt: 'x', preset: 'p' });
  });
  release();

  await page.getByRole('button', { name: 'Make sample pack' }).click();
  await page.getByRole('button', { name: 'Make pack' }).click();
  await expect
    .poll(async () =>
      (await app.shellLog()).filter((c) => c.cmd === 'core_gesture').map((c) => (c.args as { channel: string }).channel),
    )
    .toEqual(['media:sample-pack']);
});
