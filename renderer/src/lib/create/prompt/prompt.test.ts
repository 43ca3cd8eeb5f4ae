import { fireEvent, render, screen, waitFor, within } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import { flush, installFakeCore } from '../../../test/fakes';
import { captionView, captionWrite, chipState, freeText, orderTags, retag, serialiseCaption, suggest } from './chips.svelte';
import PromptField from './PromptField.svelte';
import PromptHarness from './PromptHarness.test.svelte';
import TagChips from './TagChips.svelte';

describe('caption rules', () => {
  it('orders by category rank, then by code unit, after normalising and dropping repeats', () => {
    expect(orderTags(['Dark', 'house', 'dark', 'lo-fi'])).toEqual(['house', 'dark', 'lo-fi']);
    expect(orderTags(['zz custom', 'wet', 'acid house', ' ', 'Aa Custom'])).toEqual([
      'acid house',
      'wet',
      'aa custom',
      'zz custom',
    ]);
  });

  it('suggests word-prefix hits before containing tags, never a chosen tag, at most 8', () => {
    const s = suggest('bass', []);
    expect(s).toHaveLength(8);
    const words = s.filter((t) => t.split(/[ -]/).some((w) => w.startsWith('bass')));
    expect(s.slice(0, words.length)).toEqual(words);
    expect(s).toContain('bass guitar');
    expect(suggest('bass', ['bass guitar'])).not.toContain('bass guitar');
    expect(suggest('  ', [])).toEqual([]);
    // "contains" hits come after word-prefix hits
    const hop = suggest('hop', []);
    expect(hop.indexOf('hip hop')).toBeLessThan(hop.indexOf('chillhop'));
  });

  it('serialises and reads back captions', () => {
    expect(serialiseCaption(['dark', 'house'], 'late night')).toBe('house, dark, late night');
    expect(serialiseCaption(['dark', 'house'], '')).toBe('house, dark');
    expect(serialiseCaption([], 'free')).toBe('free');
    expect(freeText('house, dark, late night', ['dark', 'house'])).toBe('late night');
    expect(freeText('house, dark', ['house', 'dark'])).toBe('');
    expect(freeText('techno, dark', ['house'])).toBeNull();
    expect(captionView('techno, dark', ['house'])).toBe('techno, dark');
    expect(captionWrite(['house'], '')).toBe('house');
    expect(retag('house, late night', ['house'], ['house', 'dark'])).toBe('house, dark, late night');
    expect(retag('edited elsewhere', ['house'], ['dark'])).toBe('dark, edited elsewhere');
  });
});

describe('TagChips', () => {
  function setup(initial: string[]) {
    let tags = [...initial];
    const onchange = vi.fn((next: string[]) => {
      tags = next;
      view.rerender({ label: 'Style tags', tags, onchange });
    });
    const view = render(TagChips, { label: 'Style tags', tags, onchange });
    return {
      onchange,
      get tags() {
        return tags;
      },
    };
  }

  it('"," adds the typed text normalised; Backspace in an empty field removes the last chip', async () => {
    const t = setup(['dark']);
    const entry = screen.getByRole('combobox', { name: 'Add style tags' }) as HTMLInputElement;
    await fireEvent.input(entry, { target: { value: 'Deep  House' } });
    await fireEvent.keyDown(entry, { key: ',' });
    expect(t.onchange).toHaveBeenLastCalledWith(['deep house', 'dark']);
    expect(entry.value).toBe('');
    await fireEvent.keyDown(entry, { key: 'Backspace' });
    expect(t.tags).toEqual(['deep house']);
  });

  it('arrow keys pick a suggestion with wrap-around and Enter adds it', async () => {
    const t = setup([]);
    const entry = screen.getByRole('combobox', { name: 'Add style tags' });
    await fireEvent.input(entry, { target: { value: 'reese' } });
    const list = screen.getByRole('listbox', { name: 'Style tags suggestions' });
    expect(list.hidden).toBe(false);
    await fireEvent.keyDown(entry, { key: 'ArrowUp' });
    await fireEvent.keyDown(entry, { key: 'Enter' });
    expect(t.tags).toEqual(['reese bass']);
  });

  it('Backspace on the only chip focuses the entry', async () => {
    setup(['house']);
    const chip = screen.getByRole('button', { name: 'house. Enter edits, Backspace removes.' });
    chip.focus();
    await fireEvent.keyDown(chip, { key: 'Backspace' });
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole('combobox', { name: 'Add style tags' })));
  });

  it('Delete on the last of three focuses the entry; Enter edits a chip', async () => {
    const t = setup(['house', 'dark', 'piano']);
    const last = screen.getByRole('button', { name: /^piano\./ });
    last.focus();
    await fireEvent.keyDown(last, { key: 'Delete' });
    expect(t.tags).toEqual(['house', 'dark']);
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole('combobox', { name: 'Add style tags' })));
    const dark = screen.getByRole('button', { name: /^dark\./ });
    await fireEvent.keyDown(dark, { key: 'Enter' });
    expect(t.tags).toEqual(['house']);
    expect((screen.getByRole('combobox', { name: 'Add style tags' }) as HTMLInputElement).value).toBe('dark');
  });
});

describe('PromptField', () => {
  it('starters fill prompt and negative prompt', async () => {
    installFakeCore({});
    const view = render(PromptField, { prompt: '', negative: '' });
    await fireEvent.click(screen.getByRole('button', { name: 'Liquid DnB' }));
    const text = screen.getByRole('textbox', { name: 'Prompt' }) as HTMLTextAreaElement;
    expect(text.value).toMatch(/^instrumental liquid drum and bass, 174 bpm/);
    view.unmount();
  });

  it('with chips on the prompt leads with the tags and the text area shows only the free text', async () => {
    localStorage.setItem('quarn.gate.tagChips', '1');
    chipState.tags = [];
    chipState.avoid = [];
    installFakeCore({});
    render(PromptHarness, { capabilities: { commonControls: [] } });
    expect(screen.getByText('Avoid tags are hidden: this engine takes no negative prompt.')).toBeTruthy();
    const entry = screen.getByRole('combobox', { name: 'Add style tags' });
    for (const tag of ['dark', 'house']) {
      await fireEvent.input(entry, { target: { value: tag } });
      await fireEvent.keyDown(entry, { key: 'Enter' });
    }
    const text = screen.getByRole('textbox', { name: 'Prompt' }) as HTMLTextAreaElement;
    await fireEvent.input(text, { target: { value: 'late night' } });
    expect(screen.getByTestId('prompt').textContent).toBe('house, dark, late night');
    expect(text.value).toBe('late night');
    await fireEvent.input(text, { target: { value: '' } });
    expect(screen.getByTestId('prompt').textContent).toBe('house, dark');
    // An edit elsewhere that drops the tag prefix empties the chips and shows the whole prompt.
    await fireEvent.click(screen.getByRole('button', { name: 'Rewrite elsewhere' }));
    await waitFor(() => expect(chipState.tags).toEqual([]));
    expect(text.value).toBe('rewritten elsewhere');
    expect(screen.queryByRole('button', { name: /^house\./ })).toBeNull();
  });

  it('with chips on, the two rows are titled "Style tags" and "Avoid tags" with their placeholders', async () => {
    localStorage.setItem('quarn.gate.tagChips', '1');
    chipState.tags = [];
    chipState.avoid = [];
    installFakeCore({});
    render(PromptHarness, {});
    const rows = [
      ['Style tags', 'genre, mood, instrument, vocal, tempo'],
      ['Avoid tags', 'what to keep out'],
    ];
    for (const [title, placeholder] of rows) {
      const row = screen.getByRole('group', { name: title });
      expect(within(row).getByText(title)).toBeTruthy();
      expect((within(row).getByRole('combobox') as HTMLInputElement).placeholder).toBe(placeholder);
    }
  });

  it('avoid chips write the negative prompt when the engine takes one', async () => {
    localStorage.setItem('quarn.gate.tagChips', '1');
    chipState.tags = [];
    chipState.avoid = [];
    installFakeCore({});
    render(PromptHarness, {});
    const entry = screen.getByRole('combobox', { name: 'Add avoid tags' });
    await fireEvent.input(entry, { target: { value: 'cheerful' } });
    await fireEvent.keyDown(entry, { key: ',' });
    expect(screen.getByTestId('negative').textContent).toBe('cheerful');
  });

  it('the history lists, reuses, stars and clears prompts, reading again after each change', async () => {
    let items = [
      { id: 'a', text: 'first prompt', starred: false, useCount: 3 },
      { id: 'b', text: 'kept prompt', starred: true, useCount: 1 },
    ];
    const core = installFakeCore({
      'library:prompts': () => ({ ok: true, data: items }),
      'library:prompt-star': { ok: true, data: null },
      'library:prompt-remove': { ok: false, error: 'nope' },
      'library:prompts-clear': () => {
        items = items.filter((i) => i.starred);
        return { ok: true, data: null };
      },
    });
    render(PromptField, { prompt: 'old', negative: '' });
    await fireEvent.click(screen.getByRole('button', { name: 'History' }));
    await screen.findByText('first prompt');
    expect(screen.getByTitle('Times used').textContent).toBe('x3');
    const stars = screen.getAllByRole('button', { name: 'Star prompt' });
    expect(stars.map((s) => s.getAttribute('title'))).toEqual(['Star (survives Clear history)', 'Unstar (clearable again)']);
    await fireEvent.click(stars[0]);
    await waitFor(() => expect(core.callsOf('library:prompts')).toHaveLength(2));
    expect(core.callsOf('library:prompt-star')[0].args).toEqual(['a', true]);
    await fireEvent.click(screen.getAllByRole('button', { name: 'Delete prompt' })[0]);
    await flush();
    expect(core.callsOf('library:prompts')).toHaveLength(2);
    await fireEvent.click(screen.getByRole('button', { name: 'Clear history (keeps starred)' }));
    await waitFor(() => expect(screen.queryByText('first prompt')).toBeNull());
    expect(screen.queryByRole('button', { name: 'Clear history (keeps starred)' })).toBeNull();
    await fireEvent.click(screen.getByRole('button', { name: 'kept prompt' }));
    expect((screen.getByRole('textbox', { name: 'Prompt' }) as HTMLTextAreaElement).value).toBe('kept prompt');
  });

  it('a failed history read shows the reply text; an empty history says so', async () => {
    let reply: unknown = { ok: false, error: 'library is locked' };
    installFakeCore({ 'library:prompts': () => reply });
    render(PromptField, { prompt: '', negative: '' });
    const toggle = screen.getByRole('button', { name: 'History' });
    await fireEvent.click(toggle);
    expect(await screen.findByText('library is locked')).toBeTruthy();
    reply = { ok: true, data: [] };
    await fireEvent.click(toggle);
    await fireEvent.click(toggle);
    expect(await screen.findByText('No prompts yet — every generation you start lands here.')).toBeTruthy();
  });
});
