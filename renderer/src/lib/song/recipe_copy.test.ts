import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import { deps, generation, take } from '../../test/recipes';
import { RECIPE_SHARE_TEXTS } from '../library/recipe_share';
import RecipeCopy from './RecipeCopy.svelte';

describe('the recipe buttons', () => {
  it('show the whole file before saving, and save it under its name', async () => {
    const save = vi.fn(async () => {});
    render(RecipeCopy, { props: { track: take(), deps: deps({ root: generation() }), save, writeClipboard: async () => {} } });
    await fireEvent.click(screen.getByRole('button', { name: 'Save as file' }));
    const contents = await screen.findByLabelText('Recipe file contents');
    expect(contents.textContent).toContain('"lyrics": "la la"');
    await fireEvent.click(screen.getByRole('switch', { name: 'Leave out lyrics' }));
    await waitFor(() => expect(screen.getByLabelText('Recipe file contents').textContent).not.toContain('lyrics'));
    await fireEvent.click(screen.getByRole('button', { name: 'Save Demo mix final.quarn-recipe' }));
    await waitFor(() => expect(screen.getByRole('status').textContent).toBe(RECIPE_SHARE_TEXTS.saved));
    expect(save).toHaveBeenCalledWith('Demo mix final.quarn-recipe', expect.not.stringContaining('la la'));
    await fireEvent.click(screen.getByRole('button', { name: 'Copy recipe' }));
    await waitFor(() => expect(screen.getByRole('status').textContent).toBe(RECIPE_SHARE_TEXTS.copied));
  });
});
