import { fireEvent, render, screen } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import FilePicker from './FilePicker.svelte';
import ListSelect from './ListSelect.svelte';
import Segmented from './Segmented.svelte';
import { placePopup, segmentKey, selectKey, typeAheadMatch } from './select_logic';

const LABELS = ['Apple', 'Banana', 'Bass', 'Berry', 'Cherry'];
const OPTIONS = LABELS.map((l) => ({ value: l.toLowerCase(), label: l }));

describe('select rules', () => {
  it.each([
    // a repeated character cycles through the labels starting with it, after the current one
    [0, 'b', 1],
    [1, 'bb', 2],
    [4, 'b', 1],
    // a longer buffer matches from the current option on, wrapping
    [0, 'ba', 1],
    [2, 'ba', 2],
    [3, 'ba', 1],
    [0, 'BE', 3],
    [0, 'x', -1],
    [-1, 'c', 4],
  ])('from %d, %j finds %d', (current, buffer, want) => {
    expect(typeAheadMatch(LABELS, current, buffer)).toBe(want);
  });

  it.each([
    ['ArrowDown', false, false, 0, 2, { kind: 'open', index: 2 }],
    ['Home', false, false, 0, 2, { kind: 'open', index: 0 }],
    ['End', false, false, 0, 2, { kind: 'open', index: 4 }],
    ['x', false, false, 0, 2, { kind: 'none' }],
    ['ArrowDown', false, true, 4, 2, { kind: 'move', index: 4 }],
    ['ArrowUp', false, true, 0, 2, { kind: 'move', index: 0 }],
    ['ArrowUp', true, true, 3, 2, { kind: 'commit', index: 3, keepFocus: true }],
    ['PageDown', false, true, 1, 2, { kind: 'move', index: 4 }],
    ['PageUp', false, true, 3, 2, { kind: 'move', index: 0 }],
    ['Enter', false, true, 3, 2, { kind: 'commit', index: 3, keepFocus: true }],
    ['Tab', false, true, 3, 2, { kind: 'commit', index: 3, keepFocus: false }],
    ['Escape', false, true, 3, 2, { kind: 'close' }],
  ] as const)('%s (alt %s, open %s, active %d, current %d)', (key, alt, open, active, current, want) => {
    expect(selectKey(key, alt, open, active, current, 5)).toEqual(want);
  });

  it.each([
    ['ArrowRight', 2, 0],
    ['ArrowDown', 0, 1],
    ['ArrowLeft', 0, 2],
    ['ArrowUp', 1, 0],
    ['Home', 2, 0],
    ['End', 0, 2],
    ['ArrowRight', -1, 1],
    ['a', 1, -1],
  ])('segment key %s from %d goes to %d', (key, current, want) => {
    expect(segmentKey(key, current, 3)).toBe(want);
  });

  it('the pop-up opens upwards only when below is short and above is larger', () => {
    expect(placePopup({ top: 100, bottom: 130, left: 20, width: 90 }, 800)).toEqual({
      upwards: false,
      maxHeight: 800 - 130 - 4 - 8,
      left: 20,
      minWidth: 90,
      offset: 134,
    });
    const up = placePopup({ top: 600, bottom: 630, left: 0, width: 50 }, 800);
    expect([up.upwards, up.maxHeight, up.offset]).toEqual([true, 600 - 4 - 8, 800 - 600 + 4]);
    // Short both ways: the larger room wins and the height is at least 120 pixels.
    const tight = placePopup({ top: 90, bottom: 120, left: 0, width: 50 }, 250);
    expect([tight.upwards, tight.maxHeight]).toEqual([false, 120]);
  });
});

describe('ListSelect', () => {
  it('opens on click, commits with the keyboard, calls onchange only for a new value', async () => {
    const onchange = vi.fn();
    render(ListSelect, { options: OPTIONS, value: 'banana', label: 'Fruit', onchange });
    const box = screen.getByRole('combobox', { name: 'Fruit' });
    expect(box.textContent?.trim()).toBe('Banana');
    await fireEvent.click(box);
    expect(box.getAttribute('aria-expanded')).toBe('true');
    expect(screen.getByRole('option', { name: 'Banana' }).getAttribute('aria-selected')).toBe('true');
    await fireEvent.keyDown(box, { key: 'ArrowDown' });
    await fireEvent.keyDown(box, { key: 'Enter' });
    expect(onchange).toHaveBeenCalledWith('bass');
    expect(box.getAttribute('aria-expanded')).toBe('false');
    await fireEvent.keyDown(box, { key: 'Enter' });
    await fireEvent.keyDown(box, { key: 'Enter' });
    expect(onchange).toHaveBeenCalledTimes(1);
  });

  it('at the last option ArrowDown stays there; Escape closes without committing', async () => {
    const onchange = vi.fn();
    render(ListSelect, { options: OPTIONS, value: 'cherry', label: 'Fruit', onchange });
    const box = screen.getByRole('combobox', { name: 'Fruit' });
    await fireEvent.keyDown(box, { key: 'ArrowDown' });
    await fireEvent.keyDown(box, { key: 'ArrowDown' });
    expect(box.getAttribute('aria-activedescendant')).toMatch(/-4$/);
    await fireEvent.keyDown(box, { key: 'Escape' });
    expect(box.getAttribute('aria-expanded')).toBe('false');
    expect(onchange).not.toHaveBeenCalled();
  });

  it('type-ahead while closed opens at the hit; a press outside closes; disabled never opens', async () => {
    render(ListSelect, { options: OPTIONS, value: 'apple', label: 'Fruit' });
    const box = screen.getByRole('combobox', { name: 'Fruit' });
    await fireEvent.keyDown(box, { key: 'c' });
    expect(box.getAttribute('aria-expanded')).toBe('true');
    expect(box.getAttribute('aria-activedescendant')).toMatch(/-4$/);
    await fireEvent.pointerDown(document.body);
    expect(box.getAttribute('aria-expanded')).toBe('false');
    render(ListSelect, { options: OPTIONS, value: 'apple', label: 'Locked', disabled: true });
    const locked = screen.getByRole('combobox', { name: 'Locked' });
    await fireEvent.click(locked);
    await fireEvent.keyDown(locked, { key: 'ArrowDown' });
    expect(locked.getAttribute('aria-expanded')).toBe('false');
  });
});

describe('Segmented', () => {
  it('only the chosen segment is tabbable; the arrow keys wrap and move the focus', async () => {
    const onchange = vi.fn();
    render(Segmented, {
      options: [
        { value: 'a', label: 'One' },
        { value: 'b', label: 'Two' },
        { value: 'c', label: 'Three' },
      ],
      value: 'c',
      label: 'Count',
      onchange,
    });
    const radios = screen.getAllByRole('radio');
    expect(radios.map((r) => r.getAttribute('tabindex'))).toEqual(['-1', '-1', '0']);
    radios[2].focus();
    await fireEvent.keyDown(radios[2], { key: 'ArrowRight' });
    expect(onchange).toHaveBeenLastCalledWith('a');
    expect(document.activeElement).toBe(radios[0]);
    expect(radios[0].getAttribute('aria-checked')).toBe('true');
    await fireEvent.click(radios[1]);
    expect(onchange).toHaveBeenLastCalledWith('b');
  });
});

describe('FilePicker', () => {
  it('reports the same file picked twice in a row, and nothing for an empty pick', async () => {
    const onpick = vi.fn();
    const { container } = render(FilePicker, { onpick, accept: '.quarn-recipe', title: 'Open' });
    const input = container.querySelector('input[type="file"]') as HTMLInputElement;
    expect(input.accept).toBe('.quarn-recipe');
    const file = new File(['{}'], 'a.quarn-recipe');
    for (let i = 0; i < 2; i++) {
      Object.defineProperty(input, 'files', { value: [file], configurable: true });
      await fireEvent.change(input);
    }
    expect(onpick).toHaveBeenCalledTimes(2);
    expect(onpick).toHaveBeenLastCalledWith([file]);
    Object.defineProperty(input, 'files', { value: [], configurable: true });
    await fireEvent.change(input);
    expect(onpick).toHaveBeenCalledTimes(2);
  });
});

describe('Badge', () => {
  it('takes a tone, the outline variant, capitals and a title', async () => {
    const { createRawSnippet } = await import('svelte');
    const { default: Badge } = await import('./Badge.svelte');
    const children = createRawSnippet(() => ({ render: () => '<span>Paused</span>' }));
    const { container } = render(Badge, { tone: 'accent', variant: 'outline', caps: true, title: 'Queue paused', children });
    const badge = container.querySelector('.badge') as HTMLElement;
    expect([...badge.classList].filter((c) => !c.startsWith('svelte-')).sort()).toEqual([
      'badge',
      'caps',
      'outline',
      'tone-accent',
    ]);
    expect(badge.title).toBe('Queue paused');
    expect(badge.textContent).toBe('Paused');
  });
});
