import { fireEvent, render, screen } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import type { Reply } from '../core/reply';
import type { TrackDetail } from '../library/detail';
import { createPersonasStore, type PersonasApi } from '../personas/personas.svelte';
import { recipeFromTake } from '../library/recipe_share';
import { createRequest, formFromTake, personasUnavailable } from '../personas/persona_form';
import SavePersonaAction from './SavePersonaAction.svelte';
import { take } from './song_tools_fixtures';

describe('persona form and request', () => {
  const detail = (generation: TrackDetail['generation']): TrackDetail => ({ track: take(), generation });

  it('fills the form from the take', () => {
    expect(formFromTake(take())).toEqual({
      name: 'Night drive',
      styleChips: [
        { tag: 'synthwave', selected: true },
        { tag: 'retro', selected: true },
      ],
      seedPolicy: 'fixed',
      vocalDescription: '',
      includeClip: false,
    });
    const unnamed = formFromTake(take({ name: '  ', prompt: ` ${'a'.repeat(100)} `, tags: [], seed: undefined }));
    expect(unnamed.name).toBe('a'.repeat(60));
    expect(unnamed.styleChips).toEqual([]);
    expect(unnamed.seedPolicy).toBe('random');
  });

  it('builds the request in key order, leaving out what is empty', () => {
    const form = { ...formFromTake(take()), name: '  Night  ', vocalDescription: '  airy alto ', includeClip: true };
    form.styleChips[0].selected = false;
    const built = createRequest(
      take(),
      detail({
        engine: { pluginId: ' quarn.fake ' },
        request: { prompt: 'recorded', seed: 42, lyrics: 'la la', config: { synthModel: 'turbo' } },
      }),
      form,
    );
    expect(built.ok && JSON.stringify(built.value)).toBe(
      JSON.stringify({
        trackId: 't1',
        name: 'Night',
        styleChips: ['retro'],
        seedPolicy: 'fixed',
        vocalDescription: 'airy alto',
        recipe: {
          schema: 1,
          engine: 'quarn.fake',
          model: 'turbo',
          seed: 42,
          prompt: 'recorded',
          lyrics: 'la la',
          license: 'CC0-1.0',
        },
        includeClip: true,
      }),
    );
    const bare = formFromTake(take());
    for (const c of bare.styleChips) c.selected = false;
    const plain = createRequest(
      take(),
      detail({ engine: { pluginId: 'e' }, request: { prompt: 'p', seed: 1, lyrics: '  ' } }),
      bare,
    );
    expect(plain.ok && Object.keys(plain.value)).toEqual(['trackId', 'name', 'seedPolicy', 'recipe']);
    expect(plain.ok && Object.keys(plain.value.recipe)).toEqual(['schema', 'engine', 'model', 'seed', 'prompt', 'license']);
  });

  it("takes the row's values when the take has no recorded request", () => {
    const r = recipeFromTake(
      take({ config: { synthModel: 'base' }, lyrics: 'hey' }),
      detail({ engine: { pluginId: 'e' } }).generation ?? null,
    );
    expect(r).toEqual({
      schema: 1,
      engine: 'e',
      model: 'base',
      seed: 7,
      prompt: 'warm synthwave at night',
      lyrics: 'hey',
      license: 'CC0-1.0',
    });
  });

  it.each([
    ['a blank name', { name: '   ' }, detail({ engine: { pluginId: 'e' }, request: { seed: 1 } }), 'Give the persona a name.'],
    ['no engine', {}, null, 'This take has no recorded engine, so it cannot be shared as a recipe.'],
    [
      'no seed',
      {},
      detail({ engine: { pluginId: 'e' }, request: { prompt: 'p' } }),
      'This take has no recorded seed, so it cannot be shared as a recipe.',
    ],
  ])('refuses %s', (_, over, d, error) => {
    expect(createRequest(take(), d, { ...formFromTake(take()), ...over })).toEqual({ ok: false, error });
  });

  it('tells the refusals that mean this build has no personas', () => {
    expect(personasUnavailable('not_ported: personas')).toBe(true);
    expect(personasUnavailable('personas are unavailable')).toBe(true);
    expect(personasUnavailable('disk full')).toBe(false);
  });
});

function personasApi(create: (req: unknown) => Promise<Reply<unknown>>) {
  const api: PersonasApi = {
    list: async () => ({ ok: true, data: [{ id: 'p0', name: 'Older', label: '', styleChips: [], seedPolicy: 'random' }] }),
    rename: async () => ({ ok: true, data: null }),
    remove: async () => ({ ok: true, data: null }),
    exportCard: async () => ({ ok: true, data: false }),
    importCard: async () => ({ ok: true, data: null }),
    createFromTake: create,
  };
  return api;
}

describe('save as persona', () => {
  const detail = async (): Promise<Reply<unknown>> => ({
    ok: true,
    data: { track: take(), generation: { engine: { pluginId: 'quarn.fake' }, request: { prompt: 'p', seed: 3 } } },
  });

  it('loads the list, saves the take and puts the new persona first', async () => {
    const sent: unknown[] = [];
    const store = createPersonasStore(
      personasApi(async (req) => {
        sent.push(req);
        return { ok: true, data: { id: 'p1', name: 'Night drive', label: '', styleChips: ['synthwave'], seedPolicy: 'fixed' } };
      }),
    );
    render(SavePersonaAction, { props: { track: take(), store, detail } });
    await fireEvent.click(await screen.findByRole('button', { name: 'Save as persona' }));
    const name = screen.getByRole('textbox', { name: 'Name' }) as HTMLInputElement;
    expect(document.activeElement).toBe(name);
    expect(name.maxLength).toBe(80);
    await fireEvent.click(screen.getByRole('button', { name: 'retro' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Save persona' }));
    await screen.findByText('Saved persona Night drive. Find it under Styles.');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect((sent[0] as { styleChips: string[] }).styleChips).toEqual(['synthwave']);
    expect(store.items.map((p) => p.id)).toEqual(['p1', 'p0']);
    expect(store.freshId).toBe('p1');
  });

  it('the saved line closes by itself after a few seconds', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const store = createPersonasStore(
        personasApi(async () => ({
          ok: true,
          data: { id: 'p1', name: 'Night drive', label: '', styleChips: [], seedPolicy: 'fixed' },
        })),
      );
      render(SavePersonaAction, { props: { track: take(), store, detail } });
      await fireEvent.click(await screen.findByRole('button', { name: 'Save as persona' }));
      await fireEvent.click(screen.getByRole('button', { name: 'Save persona' }));
      await screen.findByText('Saved persona Night drive. Find it under Styles.');
      await vi.advanceTimersByTimeAsync(6_000);
      expect(screen.queryByText('Saved persona Night drive. Find it under Styles.')).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it('keeps the dialog open with the reason when saving fails', async () => {
    const store = createPersonasStore(personasApi(async () => ({ ok: false, error: 'persona name taken' })));
    await store.load();
    render(SavePersonaAction, {
      props: { track: take({ seed: undefined }), store, detail: async () => ({ ok: false, error: 'x' }), autoload: false },
    });
    await fireEvent.click(screen.getByRole('button', { name: 'Save as persona' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Save persona' }));
    expect((await screen.findByRole('alert')).textContent).toBe(
      'This take has no recorded engine, so it cannot be shared as a recipe.',
    );
    expect(store.items.map((p) => p.id)).toEqual(['p0']);
  });

  it('a store error is shown in the dialog; not_ported hides the action', async () => {
    const store = createPersonasStore(personasApi(async () => ({ ok: false, error: 'persona name taken' })));
    await store.load();
    const r = render(SavePersonaAction, { props: { track: take(), store, detail, autoload: false } });
    await fireEvent.click(screen.getByRole('button', { name: 'Save as persona' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Save persona' }));
    expect((await screen.findByRole('alert')).textContent).toBe('persona name taken');
    expect(screen.getByRole('dialog')).toBeTruthy();
    r.unmount();
    const off = createPersonasStore(personasApi(async () => ({ ok: false, error: 'not_ported: personas' })));
    await off.load();
    await off.createFromTake({});
    render(SavePersonaAction, { props: { track: take(), store: off, detail, autoload: false } });
    expect(screen.queryByRole('button', { name: 'Save as persona' })).toBeNull();
  });
});
