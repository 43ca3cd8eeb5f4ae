import { fireEvent, render, screen, waitFor, within } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import { flush, installFakeCore } from '../../test/fakes';
import type { Reply } from '../core/reply';
import PersonasPanel from './PersonasPanel.svelte';
import { createPersonasStore, toPersona, type PersonasApi } from './personas.svelte';

const record = (over: Record<string, unknown> = {}) => ({
  schema: 1,
  id: '01JAAAAAAAAAAAAAAAAAAAAAAA',
  name: 'Night drive',
  createdAt: 1,
  sourceTrackId: 't1',
  styleChips: ['synthwave', 'warm pads'],
  seedPolicy: 'fixed',
  vocalDescription: 'breathy alto',
  referenceClip: 'reference.wav',
  recipe: {},
  label: 'keeps the feel, not a voice clone',
  ...over,
});

/** A persona API over an in-memory list that records its calls. */
function fakeApi(initial = [record()]) {
  let items = [...initial];
  const calls: { method: string; args: unknown[] }[] = [];
  const answers: Partial<Record<keyof PersonasApi, Reply<unknown>>> = {};
  const reply = async (method: keyof PersonasApi, args: unknown[], ok: () => unknown): Promise<Reply<unknown>> => {
    calls.push({ method, args });
    return answers[method] ?? { ok: true, data: ok() };
  };
  const api: PersonasApi = {
    list: () => reply('list', [], () => items),
    rename: (id, name) =>
      reply('rename', [id, name], () => {
        items = items.map((p) => (p.id === id ? { ...p, name } : p));
        return items.find((p) => p.id === id);
      }),
    remove: (id) =>
      reply('remove', [id], () => {
        items = items.filter((p) => p.id !== id);
        return null;
      }),
    exportCard: (id) => reply('exportCard', [id], () => true),
    importCard: () => reply('importCard', [], () => record({ id: '01JBBBBBBBBBBBBBBBBBBBBBBB', name: 'Imported' })),
  };
  return { api, calls, answers, callsOf: (m: string) => calls.filter((c) => c.method === m) };
}

describe('personas store', () => {
  it('reads records into personas', () => {
    expect(toPersona(record({ vocalDescription: '  ', referenceClip: undefined, seedPolicy: 'random' }))).toEqual({
      id: '01JAAAAAAAAAAAAAAAAAAAAAAA',
      name: 'Night drive',
      label: 'keeps the feel, not a voice clone',
      styleChips: ['synthwave', 'warm pads'],
      vocalDescription: undefined,
      referenceClip: undefined,
      seedPolicy: 'random',
    });
    expect(toPersona({ id: 'x' })).toBeNull();
    expect(toPersona(null)).toBeNull();
  });

  it('is unavailable without persona calls, and unavailable stores call nothing', async () => {
    const store = createPersonasStore(null);
    expect(store.phase).toBe('unavailable');
    await store.load();
    expect(store.phase).toBe('unavailable');
    expect(await store.rename('x', 'y')).toBe(false);
  });

  it('finds the page API persona calls when the bridge has them', () => {
    installFakeCore({});
    expect(createPersonasStore().phase).toBe('idle');
  });

  it('loads, renames, exports, imports and removes', async () => {
    const fake = fakeApi();
    const store = createPersonasStore(fake.api);
    await store.load();
    expect(store.phase).toBe('ready');
    expect(store.items.map((p) => p.name)).toEqual(['Night drive']);

    expect(await store.rename('01JAAAAAAAAAAAAAAAAAAAAAAA', 'Dawn drive')).toBe(true);
    expect(store.items[0].name).toBe('Dawn drive');

    await store.exportCard('01JAAAAAAAAAAAAAAAAAAAAAAA');
    expect(store.toast).toBe('Persona card saved.');

    await store.importCard();
    expect(store.items.map((p) => p.name)).toEqual(['Imported', 'Dawn drive']);
    expect(store.freshId).toBe('01JBBBBBBBBBBBBBBBBBBBBBBB');
    expect(store.toast).toBe('Imported persona Imported.');

    await store.remove('01JBBBBBBBBBBBBBBBBBBBBBBB');
    expect(store.items.map((p) => p.name)).toEqual(['Dawn drive']);
    expect(store.freshId).toBeNull();
    expect(store.toast).toBe('Persona deleted.');
  });

  it('the toast closes by itself after a few seconds; an error stays', async () => {
    vi.useFakeTimers();
    try {
      const fake = fakeApi();
      const store = createPersonasStore(fake.api);
      await store.load();
      await store.exportCard('01JAAAAAAAAAAAAAAAAAAAAAAA');
      expect(store.toast).toBe('Persona card saved.');
      await vi.advanceTimersByTimeAsync(5_000);
      expect(store.toast).toBe('Persona card saved.');
      await vi.advanceTimersByTimeAsync(1_000);
      expect(store.toast).toBe('');

      fake.answers.remove = { ok: false, error: 'no persona 01JAAAAAAAAAAAAAAAAAAAAAAA' };
      await store.remove('01JAAAAAAAAAAAAAAAAAAAAAAA');
      await vi.advanceTimersByTimeAsync(60_000);
      expect(store.error).toBe('no persona 01JAAAAAAAAAAAAAAAAAAAAAAA');
    } finally {
      vi.useRealTimers();
    }
  });

  it('a cancelled dialog changes nothing; failures keep the items and show the text', async () => {
    const fake = fakeApi();
    const store = createPersonasStore(fake.api);
    await store.load();
    fake.answers.importCard = { ok: true, data: null };
    fake.answers.exportCard = { ok: true, data: false };
    await store.importCard();
    await store.exportCard('01JAAAAAAAAAAAAAAAAAAAAAAA');
    expect(store.toast).toBe('');
    expect(store.items).toHaveLength(1);
    fake.answers.rename = { ok: false, error: 'persona name is required' };
    expect(await store.rename('01JAAAAAAAAAAAAAAAAAAAAAAA', 'x')).toBe(false);
    expect(store.error).toBe('persona name is required');
    fake.answers.remove = { ok: false, error: 'no persona 01JAAAAAAAAAAAAAAAAAAAAAAA' };
    await store.remove('01JAAAAAAAAAAAAAAAAAAAAAAA');
    expect(store.items).toHaveLength(1);
    expect(store.error).toBe('no persona 01JAAAAAAAAAAAAAAAAAAAAAAA');
    fake.answers.list = { ok: false, error: 'permission denied' };
    await store.load();
    expect(store.phase).toBe('error');
    expect(store.error).toBe('permission denied');
    expect(store.items).toHaveLength(1);
  });
});

describe('PersonasPanel', () => {
  it('an unavailable store shows only the unavailable line', () => {
    render(PersonasPanel, { store: createPersonasStore(null) });
    expect(screen.getByText('Personas are not available in this build.')).toBeTruthy();
    expect(screen.queryByRole('button')).toBeNull();
    expect(screen.queryByText(/never a voice clone/)).toBeNull();
  });

  it('loads on mount and shows the empty line', async () => {
    const fake = fakeApi([]);
    render(PersonasPanel, { store: createPersonasStore(fake.api) });
    await screen.findByText('No personas yet. Open a take and choose Save as persona.');
    expect(screen.getByText("A persona keeps a take's feel for new songs. It is never a voice clone.")).toBeTruthy();
    expect(fake.callsOf('list')).toHaveLength(1);
  });

  it('does not load without autoload', async () => {
    const fake = fakeApi();
    render(PersonasPanel, { store: createPersonasStore(fake.api), autoload: false });
    await flush();
    expect(fake.callsOf('list')).toHaveLength(0);
  });

  it('a card shows label, chips and the meta line', async () => {
    const fake = fakeApi([
      record(),
      record({
        id: '01JCCCCCCCCCCCCCCCCCCCCCCC',
        name: 'Plain',
        styleChips: [],
        vocalDescription: '',
        referenceClip: undefined,
        seedPolicy: 'random',
      }),
    ]);
    render(PersonasPanel, { store: createPersonasStore(fake.api) });
    const card = within(await screen.findByRole('article', { name: 'Night drive' }));
    expect(card.getByText('keeps the feel, not a voice clone')).toBeTruthy();
    expect(card.getAllByRole('listitem').map((li) => li.textContent)).toEqual(['synthwave', 'warm pads']);
    expect(card.getByText('Seed fixed · breathy alto')).toBeTruthy();
    const plain = within(screen.getByRole('article', { name: 'Plain' }));
    expect(plain.getByText('Seed random · no reference clip')).toBeTruthy();
    expect(plain.queryByRole('list')).toBeNull();
  });

  it('renaming to the same trimmed name sends nothing; Enter saves a new one; Escape leaves', async () => {
    const fake = fakeApi();
    render(PersonasPanel, { store: createPersonasStore(fake.api) });
    await fireEvent.click(await screen.findByRole('button', { name: 'Rename' }));
    const field = screen.getByRole('textbox', { name: 'Persona name' }) as HTMLInputElement;
    await waitFor(() => expect(document.activeElement).toBe(field));
    expect(field.value).toBe('Night drive');
    // The one cap of names the Core keeps: 80, as when the persona was made.
    expect(field.maxLength).toBe(80);
    await fireEvent.input(field, { target: { value: '  Night drive  ' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(screen.queryByRole('textbox')).toBeNull());
    expect(fake.callsOf('rename')).toEqual([]);

    await fireEvent.click(screen.getByRole('button', { name: 'Rename' }));
    const again = screen.getByRole('textbox', { name: 'Persona name' });
    await fireEvent.input(again, { target: { value: ' Dawn drive ' } });
    await fireEvent.keyDown(again, { key: 'Enter' });
    await screen.findByRole('heading', { name: 'Dawn drive' });
    expect(fake.callsOf('rename')[0].args).toEqual(['01JAAAAAAAAAAAAAAAAAAAAAAA', 'Dawn drive']);

    await fireEvent.click(screen.getByRole('button', { name: 'Rename' }));
    await fireEvent.keyDown(screen.getByRole('textbox'), { key: 'Escape' });
    await waitFor(() => expect(screen.queryByRole('textbox')).toBeNull());
    expect(fake.callsOf('rename')).toHaveLength(1);
  });

  it('a failed rename keeps the editor open and shows the store error', async () => {
    const fake = fakeApi();
    fake.answers.rename = { ok: false, error: 'invalid persona: name is too long' };
    render(PersonasPanel, { store: createPersonasStore(fake.api) });
    await fireEvent.click(await screen.findByRole('button', { name: 'Rename' }));
    await fireEvent.input(screen.getByRole('textbox'), { target: { value: 'Other' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await screen.findByText('invalid persona: name is too long');
    expect(screen.getByRole('textbox')).toBeTruthy();
  });

  it('delete asks first: Escape keeps the persona, confirming removes it', async () => {
    const fake = fakeApi();
    render(PersonasPanel, { store: createPersonasStore(fake.api) });
    await fireEvent.click(await screen.findByRole('button', { name: 'Delete' }));
    const dialog = screen.getByRole('alertdialog');
    expect(within(dialog).getByRole('heading', { name: 'Delete Night drive?' })).toBeTruthy();
    expect(dialog.textContent).toContain('The take it came from stays in the Library.');
    await fireEvent.keyDown(dialog, { key: 'Escape' });
    await waitFor(() => expect(screen.queryByRole('alertdialog')).toBeNull());
    expect(fake.callsOf('remove')).toEqual([]);

    await fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Keep the persona' }));
    await waitFor(() => expect(screen.queryByRole('alertdialog')).toBeNull());

    await fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Delete persona' }));
    await screen.findByText('Persona deleted.');
    expect(fake.callsOf('remove')[0].args).toEqual(['01JAAAAAAAAAAAAAAAAAAAAAAA']);
    expect(screen.getByText('No personas yet. Open a take and choose Save as persona.')).toBeTruthy();
  });

  it('an imported card is marked new; export goes through the store', async () => {
    const fake = fakeApi();
    render(PersonasPanel, { store: createPersonasStore(fake.api) });
    await screen.findByRole('article', { name: 'Night drive' });
    await fireEvent.click(screen.getByRole('button', { name: 'Import card' }));
    const fresh = within(await screen.findByRole('article', { name: 'Imported' }));
    expect(fresh.getByText('New')).toBeTruthy();
    await fireEvent.click(
      within(screen.getByRole('article', { name: 'Night drive' })).getByRole('button', { name: 'Export card' }),
    );
    await screen.findByText('Persona card saved.');
    expect(fake.callsOf('exportCard')[0].args).toEqual(['01JAAAAAAAAAAAAAAAAAAAAAAA']);
  });
});
