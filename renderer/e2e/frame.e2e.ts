// The frame: title bar and shell commands, navigation with views kept mounted, availability
// after an install, pushed events reaching stores, and the update toast.
import { expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { useHarness } from './support/fixture';

const h = useHarness();

test('window buttons go through the shell, and the maximise event relabels the middle button', async () => {
  const stub = await h.core();
  const app = await h.open(stub, { shell: { answers: { window_is_maximized: false } } });
  const { page } = app;
  await page.getByRole('button', { name: 'Minimize' }).click();
  await page.getByRole('button', { name: 'Maximize' }).click();
  await app.emit('window:maximize-change', true);
  await expect.poll(() => page.getByRole('button', { name: 'Restore' }).count()).toBe(1);
  await page.getByRole('button', { name: 'Close' }).click();
  const cmds = (await app.shellLog()).map((c) => c.cmd);
  expect(cmds).toEqual(
    expect.arrayContaining(['window_is_maximized', 'window_minimize', 'window_toggle_maximize', 'window_close']),
  );
  expect(cmds.indexOf('window_minimize')).toBeLessThan(cmds.indexOf('window_toggle_maximize'));
  // Window channels never reach the Core.
  expect(stub.calls.filter((c) => c.channel.startsWith('window:'))).toEqual([]);
  // The title bar's drag regions are marked for the shell.
  const marked = await page.locator('[data-wevo-drag-region]').evaluateAll((els) => els.map((e) => e.className.split(' ')[0]));
  expect(marked).toEqual(['titlebar', 'brand', 'name', 'drag']);
});

test('feedback goes to the shell as a gesture with diagnostics off', async () => {
  const stub = await h.core();
  const app = await h.open(stub, {
    shell: { gestures: { 'feedback:open': { ok: false, error: 'no browser configured' } } },
  });
  const { page } = app;
  await page.getByRole('button', { name: 'Send feedback' }).click();
  await page.getByRole('menuitem', { name: 'Request a feature' }).click();
  await expect
    .poll(() => page.getByRole('button', { name: 'Send feedback' }).getAttribute('title'))
    .toBe('Could not open the browser: no browser configured');
  const gesture = (await app.shellLog()).find((c) => c.cmd === 'core_gesture');
  expect(gesture?.args).toEqual({ channel: 'feedback:open', args: ['feature', false] });
  expect(stub.callsOf('feedback:open')).toEqual([]);
});

test('views are created on first visit and stay mounted; a completed install enables Create', async () => {
  const stub = await h.core();
  let engine: unknown = { id: null, running: false };
  stub.on('engine:info', () => ({ ok: true, data: engine }));
  stub.on('setup:view', { ok: false, error: 'probe failed' });
  const { page } = await h.open(stub);
  const create = page.getByRole('button', { name: 'Create' });
  await expect.poll(() => create.isDisabled()).toBe(true);
  expect(await create.getAttribute('title')).toBe('Install an engine pack from Plugins first');
  expect(await page.getByRole('button', { name: 'Training' }).getAttribute('title')).toBe(
    'Install the training pack from Plugins first',
  );

  await page.getByRole('button', { name: 'Library' }).click();
  expect(await page.locator('[data-view="library"] h1').textContent()).toBe('Library');
  await page.getByRole('button', { name: 'Home' }).click();
  expect(await page.locator('[data-view="library"]').isHidden()).toBe(true);
  expect(await page.locator('[data-view="home"]').isVisible()).toBe(true);
  expect(await page.locator('section.view').count()).toBe(2);
  expect(await page.getByRole('button', { name: 'Home' }).getAttribute('aria-current')).toBe('page');

  await expect.poll(() => stub.openSockets).toBeGreaterThan(0);
  engine = { id: 'vx.quarn.engine.acestep', running: false };
  const before = stub.callsOf('engine:info').length;
  stub.push('plugins:install-queue', { history: [{ id: 'x', outcome: 'failed' }] });
  stub.push('plugins:install-queue', { history: [{ id: 'vx.quarn.engine.acestep', outcome: 'completed' }] });
  await expect.poll(() => create.isDisabled(), { timeout: 10_000 }).toBe(false);
  expect(stub.callsOf('engine:info').length).toBeGreaterThan(before);
  await create.click();
  expect(await page.locator('[data-view="generate"] h1').textContent()).toBe('Create');
  await page.screenshot({ path: `${RESULTS_DIR}/frame-create.png` });
});

test('a pushed queue snapshot reaches the queue store and shows in the transport bar', async () => {
  const stub = await h.core();
  const { page } = await h.open(stub);
  await expect.poll(() => stub.openSockets).toBeGreaterThan(0);
  await expect.poll(() => stub.callsOf('queue:snapshot').length).toBe(1);
  stub.push('queue:snapshot', {
    version: 1,
    paused: false,
    entries: [
      { id: 'a', status: 'running', job: { status: 'synth', progress: 0.4 } },
      { id: 'b', status: 'pending' },
      { id: 'c', status: 'pending' },
    ],
    activeId: 'a',
    pendingCount: 2,
  });
  const status = page.locator('.transport .queue-status');
  await expect.poll(() => status.textContent()).toContain('Rendering · 2 pending');
  expect(await page.getByRole('progressbar', { name: 'Generation progress' }).getAttribute('value')).toBe('0.4');
});

test('the update toast follows pushed statuses, can be dismissed, and a newer status brings it back', async () => {
  const stub = await h.core();
  const app = await h.open(stub);
  const { page } = app;
  await expect.poll(() => stub.openSockets).toBeGreaterThan(0);
  stub.push('update:status', { state: 'downloading', version: '1.1.0', percent: 42 });
  const toast = page.locator('.update-toast');
  await expect.poll(() => toast.textContent()).toContain('Downloading update');
  expect(await toast.textContent()).toContain('42%');
  await toast.getByRole('button', { name: 'Dismiss' }).click();
  expect(await toast.count()).toBe(0);
  stub.push('update:status', { state: 'ready', version: '1.1.0' });
  await expect.poll(() => toast.textContent()).toContain('Update 1.1.0 ready');
  expect(await page.locator('.home .update').textContent()).toContain('Update 1.1.0 ready.');
  await toast.getByRole('button', { name: 'Restart now' }).click();
  const log = await app.shellLog();
  expect(log.filter((c) => c.cmd === 'core_gesture').map((c) => c.args)).toContainEqual({
    channel: 'update:install',
    args: [],
  });
});

test('a sibling hand-off notice with the same id replaces the shown one, and a retry failure is worded', async () => {
  const stub = await h.core();
  stub.on('vexlo:siblings', { ok: true, data: [{ id: 'vx.lumen', name: 'Lumen' }] });
  stub.on('vexlo:retry', { ok: false, error: 'not_installed: lumen is missing' });
  const { page } = await h.open(stub);
  await expect.poll(() => stub.openSockets).toBeGreaterThan(0);
  await expect.poll(() => stub.callsOf('vexlo:siblings').length).toBe(1);
  stub.push('vexlo:handoff-pending', { handoffId: 'h1', siblingId: 'vx.lumen', trackId: 't1' });
  stub.push('vexlo:handoff-pending', { handoffId: 'h1', siblingId: 'vx.lumen', trackId: 't1' });
  stub.push('vexlo:handoff-expired', { handoffId: 'h2', siblingId: 'vx.other', trackId: 't1' });
  const toasts = page.locator('.vexlo-toasts .toast');
  await expect.poll(() => toasts.count()).toBe(2);
  expect(await toasts.nth(0).textContent()).toContain('Lumen is not ready yet. The track is waiting to be sent.');
  expect(await toasts.nth(1).textContent()).toContain('The send to vx.other timed out.');
  await toasts.nth(0).getByRole('button', { name: 'Try again' }).click();
  await expect
    .poll(() => toasts.nth(0).locator('[role="alert"]').textContent())
    .toBe("Lumen isn't installed. Install it, then try again.");
  expect(stub.callsOf('vexlo:retry')[0].args).toEqual([{ handoffId: 'h1' }]);
});

test('update and sibling notices float over the foot of the view: the view does not move when they come or go', async () => {
  const stub = await h.core();
  stub.on('vexlo:siblings', { ok: true, data: [{ id: 'vx.lumen', name: 'Lumen' }] });
  const { page } = await h.open(stub);
  await page.getByRole('button', { name: 'Library' }).click();
  const heading = page.locator('[data-view="library"] h1');
  await heading.waitFor();
  const main = page.locator('main.main');
  const place = async () => ({ main: (await main.boundingBox())!, heading: (await heading.boundingBox())! });
  const before = await place();
  await expect.poll(() => stub.openSockets).toBeGreaterThan(0);
  await expect.poll(() => stub.callsOf('vexlo:siblings').length).toBe(1);

  stub.push('update:status', { state: 'downloading', version: '1.1.0', percent: 42 });
  stub.push('vexlo:handoff-pending', { handoffId: 'h1', siblingId: 'vx.lumen', trackId: 't1' });
  const update = page.locator('.update-toast');
  const sibling = page.locator('.vexlo-toasts .toast');
  await update.waitFor();
  await sibling.waitFor();
  expect(await place()).toEqual(before);
  await page.screenshot({ path: `${RESULTS_DIR}/frame-toasts.png` });
  // Both lie inside the view's area, the update above the sibling notice, clear of each other.
  const u = (await update.boundingBox())!;
  const s = (await sibling.boundingBox())!;
  for (const box of [u, s]) {
    expect(box.x).toBeGreaterThanOrEqual(before.main.x);
    expect(box.x + box.width).toBeLessThanOrEqual(before.main.x + before.main.width);
    expect(box.y).toBeGreaterThanOrEqual(before.main.y);
    expect(box.y + box.height).toBeLessThanOrEqual(before.main.y + before.main.height);
  }
  expect(u.y + u.height).toBeLessThanOrEqual(s.y);

  await sibling.getByRole('button', { name: 'Dismiss' }).click();
  await update.getByRole('button', { name: 'Dismiss' }).click();
  await sibling.waitFor({ state: 'detached' });
  await update.waitFor({ state: 'detached' });
  expect(await place()).toEqual(before);
});
