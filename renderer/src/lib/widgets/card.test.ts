import { render, screen, within } from '@testing-library/svelte';
import { describe, expect, it } from 'vitest';
import CardHarness from './CardHarness.test.svelte';

describe('Card', () => {
  it('is one article carrying the classes, name and data of its item, its actions at the foot', () => {
    render(CardHarness);
    const card = screen.getByRole('article', { name: 'Night pack' });
    expect(card.classList.contains('plugin-card')).toBe(true);
    expect(card.classList.contains('highlight')).toBe(false);
    expect(card.getAttribute('data-plugin')).toBe('p1');
    const footer = card.lastElementChild!;
    expect(footer.tagName).toBe('FOOTER');
    expect(within(footer as HTMLElement).getByRole('button', { name: 'Remove' })).toBeTruthy();
    expect([...card.children].map((c) => c.tagName)).toEqual(['H3', 'P', 'FOOTER']);
  });

  it('has no action row without actions, and marks a highlighted item', () => {
    render(CardHarness, { withActions: false, highlight: true });
    const card = screen.getByRole('article', { name: 'Night pack' });
    expect(card.querySelector('footer')).toBeNull();
    expect(card.classList.contains('highlight')).toBe(true);
  });
});
