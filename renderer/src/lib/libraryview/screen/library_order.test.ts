import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import { installFakeCore } from '../../../test/fakes';
import type { LibraryTrack } from '../../core/types';
import { library } from '../../library/library.svelte';
import Library from './Library.svelte';

// Its own file: the library store is one per page, and these tests start it from their own rows.
const take = (id: string, name: string, over: Partial<LibraryTrack> = {}): LibraryTrack => ({
  id,
  name,
  prompt: `prompt of ${name}`,
  createdAt: 1_700_000_000_000,
  rating: 0,
  format: 'wav',
  tags: [],
  durationSec: 20,
  ...over,
});

function sortedBy(sortOrder: string) {
  localStorage.setItem('quarn.display.v1', JSON.stringify({ version: 1, library: { sortOrder } }));
}

function setUp(rows: LibraryTrack[]) {
  const byId = new Map(rows.map((t) => [t.id, t]));
  const core = installFakeCore({
    'library:list': () => ({ ok: true, data: [...byId.values()] }),
    'library:folders': { ok: true, data: [] },
    'queue:snapshot': { ok: true, data: { version: 1, paused: false, entries: [], pendingCount: 0 } },
    'library:rename': (id: string, name: string) => {
      byId.set(id, { ...byId.get(id)!, name });
      return { ok: true, data: byId.get(id) };
    },
  });
  render(Library, { props: { onremix: vi.fn() } });
  return { core, byId };
}

/** The rows' names in the order the list shows them. */
const shown = () =>
  screen
    .getAllByRole('listitem')
    .map((li) => li.querySelector('[role="group"]')?.getAttribute('aria-label'))
    .filter((n): n is string => typeof n === 'string');

const list = () => document.querySelector('.list-scroll') as HTMLElement;

async function rename(from: string, to: string) {
  await fireEvent.click(screen.getByRole('button', { name: `Rename ${from}` }));
  const input = screen.getByRole('textbox', { name: `Rename ${from}` });
  await fireEvent.input(input, { target: { value: to } });
  await fireEvent.keyDown(input, { key: 'Enter' });
  await screen.findByRole('group', { name: to });
}

describe('rows keep their places while the user works in the list', () => {
  it('a renamed row stays under the pointer and moves to its sorted place when the pointer leaves', async () => {
    sortedBy('name');
    setUp([take('a', 'Alpha'), take('b', 'Bravo'), take('c', 'Charlie')]);
    await screen.findByRole('group', { name: 'Alpha' });
    expect(shown()).toEqual(['Alpha', 'Bravo', 'Charlie']);

    await fireEvent.pointerEnter(list());
    await rename('Alpha', 'Zulu');
    expect(shown()).toEqual(['Zulu', 'Bravo', 'Charlie']);

    await fireEvent.pointerLeave(list());
    // Leaving with the focus still on the row's rename button: the focus holds the places too.
    (document.activeElement as HTMLElement | null)?.blur();
    await fireEvent.focusOut(list());
    await waitFor(() => expect(shown()).toEqual(['Bravo', 'Charlie', 'Zulu']));
    // The sort itself is the same: a name order.
    expect(JSON.parse(localStorage.getItem('quarn.display.v1')!).library.sortOrder).toBe('name');
  });

  it('with the keyboard, the places hold while the focus is in the list', async () => {
    sortedBy('name');
    setUp([take('a', 'Alpha'), take('b', 'Bravo')]);
    await screen.findByRole('group', { name: 'Alpha' });
    const renameButton = screen.getByRole('button', { name: 'Rename Alpha' });
    renameButton.focus();
    await fireEvent.focusIn(renameButton);
    await rename('Alpha', 'Zulu');
    await new Promise((r) => setTimeout(r, 10));
    expect(shown()).toEqual(['Zulu', 'Bravo']);

    const search = screen.getByRole('searchbox');
    search.focus();
    await fireEvent.focusOut(screen.getByRole('button', { name: 'Rename Zulu' }), { relatedTarget: search });
    await waitFor(() => expect(shown()).toEqual(['Bravo', 'Zulu']));
  });

  it('a load sorts the list again even while the pointer is over it', async () => {
    sortedBy('name');
    const { core } = setUp([take('a', 'Alpha'), take('b', 'Bravo')]);
    await screen.findByRole('group', { name: 'Alpha' });
    await fireEvent.pointerEnter(list());
    await rename('Alpha', 'Zulu');
    expect(shown()).toEqual(['Zulu', 'Bravo']);

    const lists = core.callsOf('library:list').length;
    await library.refresh();
    expect(core.callsOf('library:list').length).toBe(lists + 1);
    await waitFor(() => expect(shown()).toEqual(['Bravo', 'Zulu']));
  });

  it('a like whose reply brings a newly detected tempo keeps the row in its place', async () => {
    sortedBy('bpm');
    const { core, byId } = setUp([take('a', 'Alpha', { detected: { bpm: 90 } }), take('b', 'Bravo', { detected: { bpm: 120 } })]);
    core.answers['library:rate'] = (id: string, rating: number) => {
      // The analysis of the take finished meanwhile: its row now reads a faster tempo.
      byId.set(id, { ...byId.get(id)!, rating, detected: { bpm: 140 } });
      return { ok: true, data: byId.get(id) };
    };
    await screen.findByRole('group', { name: 'Alpha' });
    expect(shown()).toEqual(['Alpha', 'Bravo']);

    await fireEvent.pointerEnter(list());
    await fireEvent.click(screen.getByRole('button', { name: 'Like Alpha' }));
    await waitFor(() => expect(screen.getByRole('button', { name: 'Like Alpha' }).getAttribute('aria-pressed')).toBe('true'));
    expect(shown()).toEqual(['Alpha', 'Bravo']);

    await fireEvent.pointerLeave(list());
    await waitFor(() => expect(shown()).toEqual(['Bravo', 'Alpha']));
  });
});
