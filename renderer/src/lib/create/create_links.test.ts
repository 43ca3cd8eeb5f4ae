import { describe, expect, it } from 'vitest';
import { flush, installFakeCore } from '../../test/fakes';
import { library } from '../library/library.svelte';
import { queue } from '../queue/queue.svelte';
import { createQueue, remixHandOff } from './create_links.svelte';

const SNAP = { ok: true, data: { version: 1, paused: false, entries: [], pendingCount: 1 } };
const REQUEST = { prompt: 'p', durationSec: 30, preset: 'turbo-validated' };

describe('the queue seam of Create', () => {
  it('refuses a second change while one is in flight, and keeps no error for the refusal', async () => {
    let release: (v: unknown) => void = () => {};
    const core = installFakeCore({ 'queue:enqueue': () => new Promise((r) => (release = r)) });
    const first = createQueue.submit(REQUEST);
    await flush();
    expect(createQueue.pendingAction).toBe('enqueue');
    expect(await createQueue.submit(REQUEST)).toBe(false);
    expect(createQueue.error).toBeNull();
    release(SNAP);
    expect(await first).toBe(true);
    expect(createQueue.pendingAction).toBeNull();
    expect(core.callsOf('queue:enqueue')).toEqual([{ channel: 'queue:enqueue', args: [REQUEST] }]);
  });

  it('a failure keeps the fixed text, or the lost-contact text', async () => {
    installFakeCore({ 'queue:compare': { ok: false, error: 'the queue is full' } });
    expect(await createQueue.compare(REQUEST, { profileId: 'turbo-expert', steps: 12, guidance: 1 })).toBe(false);
    expect(createQueue.error).toBe("That queue change didn't go through. Try again.");
    installFakeCore({ 'queue:enqueue': { ok: false, error: 'Core unreachable: connect ECONNREFUSED' } });
    expect(await createQueue.submit(REQUEST)).toBe(false);
    expect(createQueue.error).toBe('Quarn lost contact with its background service. Restart Quarn to reconnect.');
    installFakeCore({ 'queue:enqueue': SNAP });
    expect(await createQueue.submit(REQUEST)).toBe(true);
    expect(createQueue.error).toBeNull();
    // The page shows its own failures; the queue panel's error stays its own.
    expect(queue.error).toBeNull();
  });

  it.each([
    [undefined, undefined, 'queue:enqueue', [REQUEST]],
    ['1', '4', 'queue:enqueue-takes', [REQUEST, 4]],
    ['1', '3', 'queue:enqueue-takes', [REQUEST, 2]],
  ])('take groups %s with count %s send %s', async (gate, count, channel, args) => {
    if (gate) localStorage.setItem('quarn.gate.takePairs', gate);
    if (count) localStorage.setItem('quarn.takes.count', count);
    const core = installFakeCore({ 'queue:enqueue': SNAP, 'queue:enqueue-takes': SNAP });
    expect(await createQueue.submit(REQUEST)).toBe(true);
    expect(core.calls.map((c) => [c.channel, c.args])).toEqual([[channel, args]]);
  });

  it('a change in flight from the queue panel holds Generate until it ends', async () => {
    let release: (v: unknown) => void = () => {};
    const core = installFakeCore({ 'queue:pause': () => new Promise((r) => (release = r)), 'queue:enqueue': SNAP });
    const pausing = queue.pause();
    await flush();
    expect(createQueue.pendingAction).toBe('pause');
    expect(await createQueue.submit(REQUEST)).toBe(false);
    release(SNAP);
    expect(await pausing).toBe(true);
    expect(await createQueue.submit(REQUEST)).toBe(true);
    expect(core.callsOf('queue:enqueue')).toHaveLength(1);
  });

  it('hands a remix out once, through the library store', () => {
    remixHandOff.setRemix({ prompt: 'x', seed: null });
    expect(library.takeRemix()).toEqual({ prompt: 'x' });
    library.setRemix({ prompt: 'y' });
    expect(remixHandOff.takeRemix()).toEqual({ prompt: 'y' });
    expect(remixHandOff.takeRemix()).toBeNull();
  });
});
