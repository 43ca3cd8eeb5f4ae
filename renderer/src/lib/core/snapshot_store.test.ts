import { describe, expect, it } from 'vitest';
import { flush, installFakeCore } from '../../test/fakes';
import type { Reply } from './reply';
import { SnapshotStore } from './snapshot_store.svelte';

const accept = (raw: unknown) => (typeof raw === 'number' ? raw : null);

describe('snapshot stores', () => {
  it('subscribe before asking, and a reply after a push does not overwrite it', async () => {
    const core = installFakeCore({});
    const order: string[] = [];
    let answer!: (r: Reply<unknown>) => void;
    const store = new SnapshotStore<number>(
      'x:snapshot',
      () => {
        order.push('load');
        return new Promise((r) => (answer = r));
      },
      accept,
    );
    const loading = store.initialize();
    core.push('x:snapshot', 'ignored');
    core.push('x:snapshot', 5);
    answer({ ok: true, data: 1 });
    await loading;
    expect(store.value).toBe(5);
    expect(order).toEqual(['load']);
  });

  it('share one pending load, and a failed load is reported and retried on the next call', async () => {
    installFakeCore({});
    let n = 0;
    const store = new SnapshotStore<number>(
      'y:snapshot',
      async () => (++n === 1 ? { ok: false, error: 'down' } : { ok: true, data: 7 }),
      accept,
    );
    await Promise.all([store.initialize(), store.initialize()]);
    expect([n, store.error, store.value]).toEqual([1, 'down', null]);
    await store.initialize();
    await store.initialize();
    expect([n, store.value]).toEqual([2, 7]);
  });

  it('a failure after a push is not reported', async () => {
    const core = installFakeCore({});
    let answer!: (r: Reply<unknown>) => void;
    const store = new SnapshotStore<number>('z:snapshot', () => new Promise((r) => (answer = r)), accept);
    const loading = store.initialize();
    await flush();
    core.push('z:snapshot', 3);
    answer({ ok: false, error: 'late failure' });
    await loading;
    expect([store.value, store.error]).toEqual([3, null]);
  });
});
