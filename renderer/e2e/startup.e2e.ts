// Start-up: without a Core address, with an unreachable Core, and Home's engine states.
import { expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { useHarness } from './support/fixture';

const h = useHarness();
const START_FAILURE = "Quarn couldn't start its background service. Quit and reopen Quarn. Details: ";

test.each([
  { name: 'no page global', core: undefined, reason: 'the shell gave no Core address' },
  { name: 'empty token', core: { url: 'http://127.0.0.1:9', token: '', error: null }, reason: 'the shell gave no Core address' },
  { name: 'shell error', core: { url: null, token: null, error: 'Core address refused' }, reason: 'Core address refused' },
])('without a usable Core address the page shows why and mounts nothing ($name)', async ({ core, reason }) => {
  const app = await h.open(null, { core });
  await expect.poll(() => app.page.locator('#app').textContent()).toBe(START_FAILURE + reason);
  expect(await app.page.locator('.titlebar').count()).toBe(0);
});

test('an unreachable Core leaves the frame up and Home reports the engine status as unavailable', async () => {
  const stub = await h.core();
  const url = stub.url;
  await stub.close();
  const app = await h.open(null, { core: { url, token: stub.token, error: null } });
  const { page } = app;
  await expect.poll(() => page.locator('.home h1').textContent(), { timeout: 10_000 }).toBe('Engine status is unavailable.');
  expect(await page.locator('.home [role="alert"]').textContent()).toBe(
    'Reopen Quarn to try again. If the problem continues, check the engine from Plugins.',
  );
  expect(await page.locator('.titlebar .name').textContent()).toBe('Quarn');
  // No build footer without app information.
  expect(await page.locator('.home .build').count()).toBe(0);
});

test('Home follows the engine from starting to ready by polling, and shows the version', async () => {
  const stub = await h.core();
  let info: unknown = { id: 'vx.quarn.engine.acestep', running: true };
  stub.on('engine:info', () => ({ ok: true, data: info }));
  const { page } = await h.open(stub);
  await expect.poll(() => page.locator('.home h1').textContent()).toBe('The engine is starting.');
  const polls = stub.callsOf('engine:info').length;
  info = { id: 'vx.quarn.engine.acestep', running: true, runtime: { version: '1' } };
  await expect.poll(() => page.locator('.home h1').textContent(), { timeout: 10_000 }).toBe('Ready to create.');
  expect(stub.callsOf('engine:info').length).toBeGreaterThan(polls);
  expect(await page.locator('.home .build').textContent()).toBe('Quarn 0.9.3');
  await page.screenshot({ path: `${RESULTS_DIR}/home-ready.png` });
});

test('an engine with a runtime error needs attention and shows the details', async () => {
  const stub = await h.core();
  stub.on('engine:info', {
    ok: true,
    data: { id: 'vx.quarn.engine.acestep', running: true, runtime: {}, runtimeError: 'cuda: driver too old' },
  });
  const { page } = await h.open(stub);
  await expect.poll(() => page.locator('.home h1').textContent()).toBe('The engine needs attention.');
  await page.locator('.home details summary').click();
  expect(await page.locator('.home details code').textContent()).toBe('cuda: driver too old');
});

test('with no engine Home offers the recommended setup, and a hardware change pushed first is kept', async () => {
  const stub = await h.core();
  stub.on('engine:info', { ok: true, data: { id: null, running: false } });
  let answerView: (() => void) | null = null;
  const view = {
    hardware: 'Ryzen 7, 32 GB, no graphics card',
    installed: [],
    defaultEngine: null,
    recommendation: {
      headline: 'Start with the processor build',
      reason: 'No supported graphics card was found.',
      choice: {
        engineId: 'vx.quarn.engine.acestep',
        stemsId: null,
        model: 'ACE-Step 3.5B',
        quantization: 'q8',
        backend: 'cpu',
        secondsPer30: 90,
        measured: false,
        licenceNotice: false,
      },
      alternatives: [],
    },
  };
  stub.on('setup:view', () => new Promise((resolve) => (answerView = () => resolve({ ok: true, data: view }))));
  stub.on('catalog:list', {
    ok: true,
    data: { plugins: [{ manifest: { id: 'vx.quarn.engine.acestep', name: 'ACE-Step', version: '1.2.0', kind: 'engine' } }] },
  });
  const { page } = await h.open(stub);
  await expect.poll(() => page.locator('.home h1').textContent()).toBe('The shell is awake.');
  await expect.poll(() => page.locator('.setup-card').textContent()).toContain('Checking your local workstation.');
  await expect.poll(() => stub.openSockets).toBeGreaterThan(0);
  stub.push('setup:hardware-changed', {
    hardware: 'Ryzen 7, 32 GB, RTX 4070',
    recommendation: { ...view.recommendation, headline: 'Use your graphics card' },
  });
  await expect.poll(() => answerView !== null).toBe(true);
  answerView!();
  await expect.poll(() => page.locator('.setup-card h2').textContent()).toBe('Use your graphics card');
  expect(await page.locator('.setup-card .hardware').textContent()).toBe('Ryzen 7, 32 GB, RTX 4070');
  expect(await page.locator('.setup-card .facts').textContent()).toContain('about 2 minutes per 30 seconds of music (estimate)');
  expect(await page.locator('.setup-card button.primary').textContent()).toContain('Set up recommended');
  await page.screenshot({ path: `${RESULTS_DIR}/home-setup.png` });
});
