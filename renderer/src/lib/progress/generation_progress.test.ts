import { render, screen, waitFor } from '@testing-library/svelte';
import { expect, it, vi } from 'vitest';
import { flush, installFakeCore } from '../../test/fakes';
import type { QueueEntry, QueueSnapshot } from '../core/types';
import { QueueStore } from '../queue/queue.svelte';
import GenerationProgress from './GenerationProgress.svelte';

function snap(entries: QueueEntry[], activeId?: string): QueueSnapshot {
  return { version: 1, paused: false, entries, pendingCount: 0, ...(activeId ? { activeId } : {}) };
}

it('asks for animation frames only while a take is shown', async () => {
  installFakeCore();
  const frames = vi.spyOn(globalThis, 'requestAnimationFrame');
  const cancel = vi.spyOn(globalThis, 'cancelAnimationFrame');
  const queue = new QueueStore();
  queue.snapshot = snap([]);
  render(GenerationProgress, { queue });
  await flush();
  expect(screen.queryByRole('region', { name: 'Generation in progress' })).toBeNull();
  expect(frames).not.toHaveBeenCalled();

  const running: QueueEntry = {
    id: 'a',
    status: 'running',
    request: { prompt: 'warm tape hiss', durationSec: 20, seed: 1 },
    startedAt: Date.now(),
  };
  queue.snapshot = snap([running], 'a');
  await waitFor(() => expect(screen.getByRole('region', { name: 'Generation in progress' })).toBeTruthy());
  // The loop goes on from frame to frame while the take is shown.
  await waitFor(() => expect(frames.mock.calls.length).toBeGreaterThan(1));

  queue.snapshot = snap([]);
  await waitFor(() => expect(screen.queryByRole('region', { name: 'Generation in progress' })).toBeNull());
  // The frame last asked for is taken back, so none follows it.
  expect(cancel).toHaveBeenLastCalledWith(frames.mock.results.at(-1)?.value);
});
