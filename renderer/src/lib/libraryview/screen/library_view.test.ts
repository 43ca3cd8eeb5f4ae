import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeCore } from '../../../test/fakes';
import type { LibraryTrack } from '../../core/types';
import { library } from '../../library/library.svelte';
import Library from './Library.svelte';

const take = (id: string, name: string): LibraryTrack => ({
  id,
  name,
  prompt: `prompt of ${name}`,
  createdAt: 1_700_000_000_000,
  rating: 0,
  format: 'wav',
  tags: [],
  durationSec: 20,
});
const ONE = take('t1', 'First take');
const TWO = take('t2', 'Second take');

/** "library:detail" answers held until the test lets each one go. */
function heldDetails() {
  const pending: { id: string; release: () => void }[] = [];
  const answer = (id: string) =>
    new Promise((resolve) =>
      pending.push({
        id,
        release: () =>
          resolve({ ok: true, data: { track: id === 't1' ? ONE : TWO, generation: { request: { prompt: `recorded ${id}` } } } }),
      }),
    );
  return {
    answer,
    release(id: string) {
      for (const p of pending.filter((x) => x.id === id)) p.release();
    },
    count: (id: string) => pending.filter((x) => x.id === id).length,
  };
}

function setUp() {
  const held = heldDetails();
  installFakeCore({
    'library:list': { ok: true, data: [ONE, TWO] },
    'library:folders': { ok: true, data: [] },
    'queue:snapshot': { ok: true, data: { version: 1, paused: false, entries: [], pendingCount: 0 } },
    'library:detail': (id: string) => held.answer(id),
  });
  const onremix = vi.fn();
  render(Library, { props: { onremix } });
  return { held, onremix };
}

afterEach(() => {
  library.takeRemix();
});

describe('remix from the Library', () => {
  it('two quick remixes hand over only the second take', async () => {
    const { held, onremix } = setUp();
    await fireEvent.click(await screen.findByRole('button', { name: 'Remix First take' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Remix Second take' }));
    await waitFor(() => expect(held.count('t2')).toBe(1));
    held.release('t2');
    await waitFor(() => expect(onremix).toHaveBeenCalledTimes(1));
    held.release('t1');
    // The same take asked again after the first answer: its hand-over proves the first was dropped.
    await fireEvent.click(screen.getByRole('button', { name: 'Remix Second take' }));
    await waitFor(() => {
      held.release('t2');
      expect(onremix).toHaveBeenCalledTimes(2);
    });
    expect(library.takeRemix()).toEqual({ prompt: 'recorded t2' });
  });

  it('opening the drawer while a remix waits cancels the remix', async () => {
    const { held, onremix } = setUp();
    await fireEvent.click(await screen.findByRole('button', { name: 'Remix First take' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Show details for Second take' }));
    held.release('t1');
    held.release('t2');
    // A later remix is answered after the dropped one, so once it lands the first has been seen.
    await fireEvent.click(screen.getByRole('button', { name: 'Remix Second take' }));
    await waitFor(() => expect(held.count('t2')).toBeGreaterThan(0));
    await waitFor(() => {
      held.release('t2');
      expect(onremix).toHaveBeenCalledTimes(1);
    });
    expect(library.takeRemix()).toEqual({ prompt: 'recorded t2' });
  });
});
