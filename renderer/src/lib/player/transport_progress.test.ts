import { render, screen } from '@testing-library/svelte';
import { describe, expect, it } from 'vitest';
import { flush, installFakeCore } from '../../test/fakes';
import type { QueueSnapshot } from '../core/types';
import { queue } from '../queue/queue.svelte';
import PlayerTransport from './PlayerTransport.svelte';

// The store takes pushed snapshots through its private `take`; the test hands it one directly.
function show(snapshot: QueueSnapshot) {
  (queue as unknown as { take(s: QueueSnapshot): void }).take(snapshot);
}

describe('the transport’s generation progress', () => {
  it('is shown from the start of an active entry, at 0 before its job exists', async () => {
    installFakeCore({ 'queue:snapshot': { ok: true, data: { version: 1, paused: false, entries: [], pendingCount: 0 } } });
    render(PlayerTransport);
    await flush();
    const entry = { id: 'a', status: 'running', request: { prompt: 'p' }, createdAt: 1 };
    show({ version: 1, paused: false, activeId: 'a', entries: [entry], pendingCount: 0 } as unknown as QueueSnapshot);
    await flush();
    expect(screen.getByText('Starting')).toBeTruthy();
    const bar = screen.getByRole('progressbar', { name: 'Generation progress' }) as HTMLProgressElement;
    expect(bar.value).toBe(0);
    show({
      version: 1,
      paused: false,
      activeId: 'a',
      entries: [{ ...entry, job: { status: 'synth', progress: 0.5 } }],
      pendingCount: 0,
    } as unknown as QueueSnapshot);
    await flush();
    expect((screen.getByRole('progressbar', { name: 'Generation progress' }) as HTMLProgressElement).value).toBe(0.5);
    show({ version: 1, paused: false, entries: [], pendingCount: 0 } as unknown as QueueSnapshot);
    await flush();
    expect(screen.queryByRole('progressbar', { name: 'Generation progress' })).toBeNull();
  });
});
