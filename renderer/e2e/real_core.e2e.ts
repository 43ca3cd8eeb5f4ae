// The page against the real Core: the production composition of the desktop program, started
// by the harness program over a fresh profile. What the page expects of the Core is checked
// here against the Core itself, not against a stand-in.
import { readFileSync } from 'node:fs';
import { afterAll, beforeAll, expect, test } from 'vitest';
import type { DeriveCancelled } from '../src/lib/core/channel_records';
import type { DeriveAnswer } from '../src/lib/core/types';
import { shapeFaults } from '../src/test/declared_shape';
import { RESULTS_DIR } from './support/app';
import { callCore, openOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';

let core: RealCore;
let app: RealApp;

beforeAll(async () => {
  core = await startRealCore();
  app = await openOnRealCore(core);
});

afterAll(async () => {
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
});

test('the page gets the Core address from the shell script and mounts the frame', async () => {
  const { page } = app;
  const global = await page.evaluate(() => (window as unknown as { __QUARN_CORE__: unknown }).__QUARN_CORE__);
  expect(global).toEqual({ url: core.core, token: core.token, error: null });
  await expect.poll(() => page.locator('.titlebar .name').textContent()).toBe('Quarn');
  await expect.poll(() => page.locator('.home h1').count()).toBe(1);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-home.png` });
});

test('the event stream of the page is accepted by the Core', async () => {
  const { page } = app;
  await expect.poll(() => app.sockets.filter((u) => u === `${core.core.replace('http', 'ws')}/v1/events`).length).toBe(1);
  // The same upgrade the page's stream makes, from the same origin, opens.
  const opened = await page.evaluate(
    ([url, token]) =>
      new Promise<string>((resolve) => {
        const ws = new WebSocket(`${url.replace('http', 'ws')}/v1/events`, ['quarn.v1', `quarn.bearer.${token}`]);
        ws.onopen = () => {
          resolve(`open ${ws.protocol}`);
          ws.close();
        };
        ws.onerror = () => resolve('refused');
      }),
    [core.core, core.token] as const,
  );
  expect(opened).toBe('open quarn.v1');
});

test('channel calls from the page reach the registered handlers', async () => {
  const { page } = app;
  const call = (channel: string, args: unknown[] = []) =>
    page.evaluate(
      async ([url, token, ch, a]) => {
        const res = await fetch(`${url}/v1/ipc/${ch}`, {
          method: 'POST',
          headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' },
          body: JSON.stringify(a),
        });
        return { status: res.status, body: await res.json() };
      },
      [core.core, core.token, channel, args] as const,
    );
  const doctor = await call('engine:doctor');
  expect(doctor.status).toBe(200);
  expect(doctor.body.ok).toBe(true);
  expect(typeof doctor.body.data).toBe('object');
  expect(await call('plugins:cancel-install', ['vx.none'])).toEqual({ status: 200, body: { ok: true, data: null } });
  const cost = await call('cost:settings');
  expect(cost.status).toBe(200);
  expect(cost.body.data.settings.currency).toBe('$');
  // Without the sibling protocol its channels say so; a channel nobody registered gets the
  // registry's unknown-channel reply.
  expect(await call('vexlo:siblings')).toEqual({
    status: 200,
    body: { ok: false, error: 'disabled: vexlo siblings are not enabled in this host' },
  });
  expect(await call('nope:missing')).toEqual({
    status: 404,
    body: { ok: false, error: "No handler registered for 'nope:missing'" },
  });
});

// A reply the Core builds by hand is the record the page declares for it.
test('a derive cancel answers as the page declares it', async () => {
  const records = readFileSync(new URL('../src/lib/core/channel_records.ts', import.meta.url), 'utf8');
  const cancelled = await callCore<DeriveCancelled>(core, 'generation:derive-cancel', [{ jobId: 'no-such-job' }]);
  expect(cancelled.ok, cancelled.error).toBe(true);
  expect(cancelled.data).toEqual({ cancelled: false });
  expect(shapeFaults(cancelled.data, records, 'DeriveCancelled')).toEqual([]);
});

// A derive that cannot be planned answers its refusal as the page declares it, tagged by status.
test('a refused derive answers as the page declares it', async () => {
  const types = readFileSync(new URL('../src/lib/core/types.ts', import.meta.url), 'utf8');
  const refused = await callCore<DeriveAnswer>(core, 'generation:cover', [{ sourceTrackId: 'no-such-take' }]);
  expect(refused.ok, refused.error).toBe(true);
  const { status, ...refusal } = refused.data!;
  expect(status).toBe('refused');
  expect(refusal).toEqual({ code: 'missing_parent_hash', message: 'this take has no audio fingerprint yet' });
  expect(shapeFaults(refusal, types, 'DeriveRefusal')).toEqual([]);
});

test('a page of a second harness opens beside the first one, in another browser, and mounts on its own Core', async () => {
  const other = await startRealCore();
  try {
    const second = await openOnRealCore(other);
    try {
      // The first page holds its browser's relay for its harness: the second page is in the next
      // run browser whose relay is free, or in a browser of its own (which has no Browser object).
      expect(second.context.browser()).not.toBe(app.context.browser());
      const coreOf = (a: RealApp) =>
        a.page.evaluate(() => (window as unknown as { __QUARN_CORE__: { url: string } }).__QUARN_CORE__.url);
      expect(await coreOf(second)).toBe(other.core);
      expect(await coreOf(app)).toBe(core.core);
      await expect.poll(() => second.page.locator('.home h1').count()).toBe(1);
    } finally {
      await second.close();
    }
  } finally {
    expect(await other.stop(), other.stderr()).toBe(0);
  }
});
