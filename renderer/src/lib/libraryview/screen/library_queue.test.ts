import { render, screen, waitFor } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import { installFakeCore } from '../../../test/fakes';
import type { LibraryTrack } from '../../core/types';
import Library from './Library.svelte';

// Its own file: the queue store subscribes to pushes once per page, so it needs a fresh module.
const ONE: LibraryTrack = {
  id: 't1',
  name: 'First take',
  prompt: 'p',
  createdAt: 1,
  rating: 0,
  format: 'wav',
  tags: [],
};

describe('finished generations', () => {
  it('a newer finished entry refreshes the list once; the same or an older one does not', async () => {
    const core = installFakeCore({
      'library:list': { ok: true, data: [ONE] },
      'library:folders': { ok: true, data: [] },
      'queue:snapshot': { ok: true, data: { version: 1, paused: false, entries: [], pendingCount: 0 } },
    });
    render(Library, { props: { onremix: vi.fn() } });
    await screen.findByRole('button', { name: 'Remix First take' });
    const lists = () => core.callsOf('library:list').length;
    await waitFor(() => expect(lists()).toBeGreaterThan(0));
    const before = lists();
    const snapshot = (finishedAt: number) => ({
      version: 1,
      paused: false,
      pendingCount: 0,
      entries: [{ id: 'e1', status: 'done', finishedAt }],
    });
    core.push('queue:snapshot', snapshot(5_000));
    await waitFor(() => expect(lists()).toBe(before + 1));
    core.push('queue:snapshot', snapshot(5_000));
    core.push('queue:snapshot', snapshot(4_000));
    core.push('queue:snapshot', snapshot(6_000));
    await waitFor(() => expect(lists()).toBe(before + 2));
  });
});
