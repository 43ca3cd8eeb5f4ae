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

  it('opens the engine section with its four blocks in order, and diagnostics with the compatibility gate below', async () => {
    installFakeCore({
      'diag:getLevel': { ok: true, data: 'off' },
      'adapters:list': { ok: true, data: [] },
      'setup:view': { ok: false, error: 'internal: probe' },
      'catalog:list': { ok: false, error: 'No plug-in catalog is configured for this build.' },
      'engine:list': {
        ok: true,
        data: [{ id: 'a', name: 'Alpha', version: '1', selected: true, readiness: 'running', installBytes: 1 }],
      },
      'perf:info': { ok: false, error: 'unread' },
      'engine:actions-evidence': { ok: true, data: null },
    });
    const view = render(Settings);
    await fireEvent.click(screen.getByRole('button', { name: /^Engine/ }));
    await screen.findByRole('heading', { name: 'Default engine for Create' });
    const section = view.container.querySelector('.section[data-section="engine"]')!;
    const blocks = [
      section.querySelector('.setup-card'),
      screen.getByRole('heading', { name: 'Default engine for Create' }),
      screen.getByRole('region', { name: 'Engine performance' }),
      screen.getByRole('region', { name: 'Creation-actions probe' }),
    ];
    expect(blocks.every((b) => b !== null && section.contains(b))).toBe(true);
    for (let i = 1; i < blocks.length; i++)
      expect(blocks[i - 1]!.compareDocumentPosition(blocks[i]!) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(screen.queryByRole('region', { name: 'Diagnostics' })).toBeNull();

    await fireEvent.click(screen.getByRole('button', { name: 'All settings' }));
    await fireEvent.click(screen.getByRole('button', { name: /^Diagnostics/ }));
    const diagnostics = screen.getByRole('region', { name: 'Diagnostics' });
    const gate = screen.getByRole('region', { name: 'Engine compatibility' });
    expect(diagnostics.compareDocumentPosition(gate) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(screen.queryByRole('region', { name: 'Engine performance' })).toBeNull();
  });
});
