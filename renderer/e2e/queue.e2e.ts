// The queue panel on the Create page against a stub Core whose queue changes and pushes
// snapshots: reordering, duplicating, removing, pausing, stopping and resuming.
import { expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { useHarness } from './support/fixture';
import { StubQueue } from './support/stub_queue';

const h = useHarness();

async function openCreate() {
  const stub = await h.core();
  const q = new StubQueue(stub);
  for (const p of ['rain on tin', 'night bus', 'low choir']) q.add({ prompt: p, durationSec: 30, seed: 7 });
  const app = await h.open(stub);
  const { page } = app;
  const create = page.getByRole('button', { name: 'Create' });
  await expect.poll(() => create.isDisabled()).toBe(false);
  await create.click();
  const panel = page.getByRole('region', { name: 'Generation queue' });
  await expect.poll(() => panel.getByText('3 pending').count()).toBe(1);
  return { stub, q, app, page, panel };
}

const prompts = (q: StubQueue) => q.entries.filter((e) => e.status === 'pending').map((e) => e.request.prompt);

test('waiting takes move, duplicate and go; the list follows the Core', async () => {
  const { stub, q, panel } = await openCreate();
  const list = panel.getByRole('list', { name: 'Pending generations' });
  expect(await list.locator('li .prompt').allTextContents()).toEqual(['rain on tin', 'night bus', 'low choir']);

  await panel.getByRole('button', { name: 'Move queued take 3 earlier' }).click();
  await expect.poll(() => list.locator('li .prompt').allTextContents()).toEqual(['rain on tin', 'low choir', 'night bus']);
  expect(stub.callsOf('queue:move').map((c) => c.args)).toEqual([['e3', 1]]);

  await panel.getByRole('button', { name: 'Move queued take 1 later' }).click();
  await expect.poll(() => prompts(q)).toEqual(['low choir', 'rain on tin', 'night bus']);
  await expect.poll(() => list.locator('li .prompt').allTextContents()).toEqual(['low choir', 'rain on tin', 'night bus']);

  await list.locator('li').nth(2).getByRole('button', { name: 'Duplicate' }).click();
  await expect.poll(() => panel.getByText('4 pending').count()).toBe(1);
  await list.locator('li').nth(0).getByRole('button', { name: 'Remove' }).click();
  await expect.poll(() => list.locator('li .prompt').allTextContents()).toEqual(['rain on tin', 'night bus', 'night bus']);
  expect(stub.callsOf('queue:remove').map((c) => c.args)).toEqual([['e3']]);
});

test('a running take shows its progress; Stop current and Pause reach the Core; Resume lifts the pause', async () => {
  const { stub, q, page, panel } = await openCreate();
  const run = q.start({ status: 'synth', progress: 0.42 });
  await expect.poll(() => panel.locator('.running strong').textContent()).toBe('Rendering');
  expect(await panel.locator('.running .pct').textContent()).toBe('42%');
  expect(await panel.getByRole('progressbar', { name: 'Current generation progress' }).getAttribute('value')).toBe('0.42');
  await page.screenshot({ path: `${RESULTS_DIR}/queue-panel-running.png` });

  await panel.getByRole('button', { name: 'Pause after current' }).click();
  await expect.poll(() => panel.getByText('Paused', { exact: true }).count()).toBe(1);
  // Editing is offered only now; a change of the seed goes to the Core with the rest kept.
  await panel.getByRole('button', { name: 'Edit queued take 1' }).click();
  await panel.getByLabel('Seed', { exact: true }).fill('99');
  await panel.getByRole('button', { name: 'Save' }).click();
  await expect
    .poll(() => stub.callsOf('queue:edit').map((c) => c.args))
    .toEqual([['e2', { prompt: 'night bus', durationSec: 30, seed: 99 }]]);
  await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Edit queued take 1');

  await panel.getByRole('button', { name: 'Stop current' }).click();
  await expect.poll(() => run.status).toBe('cancelled');
  await expect.poll(() => panel.locator('.running').count()).toBe(0);
  await expect.poll(() => panel.getByText('1 recent result').count()).toBe(1);

  await panel.getByRole('button', { name: 'Resume' }).click();
  await expect.poll(() => panel.getByText('2 pending').count()).toBe(1);
  expect(stub.callsOf('queue:resume')).toHaveLength(1);
  await page.screenshot({ path: `${RESULTS_DIR}/queue-panel.png` });
});
