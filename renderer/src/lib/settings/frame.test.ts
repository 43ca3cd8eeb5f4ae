import { fireEvent, render, screen, within } from '@testing-library/svelte';
import { describe, expect, it } from 'vitest';
import { installFakeCore } from '../../test/fakes';
import Settings from './Settings.svelte';

describe('the Settings frame', () => {
  it('lists the eleven sections in order, opens one in place of the grid, and goes back', async () => {
    installFakeCore({ 'diag:getLevel': { ok: true, data: 'info' } });
    const view = render(Settings);
    const titles = [...view.container.querySelectorAll('.grid .title')].map((t) => t.textContent);
    expect(titles).toEqual([
      'Appearance',
      'Engine',
      'Audio analysis',
      'Stems',
      'Cloud providers',
      'Local model',
      'Data location',
      'Diagnostics',
      'Feedback',
      'Updates',
      'Agents',
    ]);
    expect(screen.queryByRole('navigation', { name: 'Settings section' })).toBeNull();
    await fireEvent.click(screen.getByRole('button', { name: /Diagnostics/ }));
    const crumb = screen.getByRole('navigation', { name: 'Settings section' });
    expect(within(crumb).getByText('Diagnostics')).toBeTruthy();
    expect(view.container.querySelector('.grid')).toBeNull();
    expect(view.container.querySelector('.section[data-section="diagnostics"]')).not.toBeNull();
    await fireEvent.click(within(crumb).getByRole('button', { name: 'All settings' }));
    expect(screen.queryByRole('navigation', { name: 'Settings section' })).toBeNull();
    expect(view.container.querySelectorAll('.grid .card')).toHaveLength(11);
  });
});
