// The event stream: both subprotocols, back-off while the Core refuses, reset after an open.
import { expect, test } from 'vitest';
import { useHarness } from './support/fixture';

const h = useHarness();

test('the stream reconnects with growing waits and an event then reaches its store', async () => {
  const stub = await h.core();
  stub.refuseEvents = true;
  const { page } = await h.open(stub);
  await expect.poll(() => stub.upgrades.length, { timeout: 10_000 }).toBeGreaterThanOrEqual(4);
  stub.refuseEvents = false;
  const first = stub.upgrades.slice(0, 4).map((u) => u.at);
  const gaps = first.slice(1).map((t, i) => t - first[i]);
  // At least 250, 500 and 1000 ms between the first attempts (timers never fire early; a loaded
  // machine can only make a gap longer, so the lower bounds are what shows the waits grow).
  expect(gaps[0]).toBeGreaterThanOrEqual(240);
  expect(gaps[1]).toBeGreaterThanOrEqual(490);
  expect(gaps[2]).toBeGreaterThanOrEqual(990);

  await expect.poll(() => stub.openSockets, { timeout: 15_000 }).toBe(1);
  for (const u of stub.upgrades) {
    expect(u.protocols).toEqual(['quarn.v1', `quarn.bearer.${stub.token}`]);
  }
  stub.push('queue:snapshot', { entries: [], activeId: null, pendingCount: 3 });
  await expect.poll(() => page.locator('.transport .queue-status span').textContent()).toBe('Queued · 3 pending');

  // After an open the next wait starts again at 250 ms; without the reset it would be 5000 ms.
  const count = stub.upgrades.length;
  const dropped = Date.now();
  stub.dropSockets();
  await expect.poll(() => stub.upgrades.length, { timeout: 5_000 }).toBe(count + 1);
  expect(stub.upgrades[count].at - dropped).toBeLessThan(2500);
  await expect.poll(() => stub.openSockets).toBe(1);
});

test('channel calls carry the bearer token; a wrong token shows the unauthorized text', async () => {
  const stub = await h.core();
  stub.on('engine:info', { ok: true, data: { id: 'vx.quarn.engine.acestep', running: true, runtime: {} } });
  const app = await h.open(null, { core: { url: stub.url, token: 'wrong-token', error: null } });
  await expect.poll(() => app.page.locator('.home h1').textContent()).toBe('Engine status is unavailable.');
  expect(stub.calls).toEqual([]);
  expect(stub.refusals.some((r) => r.status === 401 && r.path === '/v1/ipc/engine:info')).toBe(true);
  expect(stub.upgrades.every((u) => !u.accepted)).toBe(true);
});
