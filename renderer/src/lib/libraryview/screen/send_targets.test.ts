import { beforeEach, expect, it } from 'vitest';
import type { VexloApi } from '../../features/shell_modules';
import { FRESH_MS, resetSendTargetsForTests, sendTargets } from './send_targets';

function api(reply: () => Promise<unknown>) {
  let calls = 0;
  const v = {
    siblings: () => {
      calls += 1;
      return reply();
    },
  } as unknown as VexloApi;
  return { v, calls: () => calls };
}

beforeEach(() => resetSendTargetsForTests());

it('menus opened within half a minute share one list, and only apps that open tracks are offered', async () => {
  const a = api(async () => ({
    ok: true,
    data: [
      { id: 'daw', name: 'Studio', sendVerbs: ['track.open'] },
      { id: 'meter', name: 'Meter', sendVerbs: ['analysis.run'] },
    ],
  }));
  let now = 1_000;
  const clock = () => now;
  const [x, y] = await Promise.all([sendTargets(a.v, clock), sendTargets(a.v, clock)]);
  now += FRESH_MS;
  await sendTargets(a.v, clock);
  expect(a.calls()).toBe(1);
  expect(x).toEqual([{ id: 'daw', name: 'Studio' }]);
  expect(y).toBe(x);
  now += 1;
  await sendTargets(a.v, clock);
  expect(a.calls()).toBe(2);
});

it('a refused or failed list counts as empty', async () => {
  expect(await sendTargets(api(async () => ({ ok: false, error: 'disabled: off' })).v, () => 0)).toEqual([]);
  resetSendTargetsForTests();
  expect(await sendTargets(api(() => Promise.reject(new Error('gone'))).v, () => 0)).toEqual([]);
});
