import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeHost, flush, installFakeCore } from '../../test/fakes';
import { createWevoNative } from '../core/wevo';
import FeedbackButton from './FeedbackButton.svelte';
import Nav from './Nav.svelte';
import Titlebar from './Titlebar.svelte';
import ToggleSwitch from './ToggleSwitch.svelte';

afterEach(() => vi.useRealTimers());

describe('Titlebar', () => {
  it('on macOS shows no window buttons and pads the brand', async () => {
    installFakeCore({ 'app:getInfo': { ok: true, data: { platform: 'darwin' } } });
    const { container } = render(Titlebar);
    await waitFor(() => expect(container.querySelector('.titlebar.mac')).not.toBeNull());
    expect(screen.queryByRole('button', { name: 'Close' })).toBeNull();
  });

  it('elsewhere shows the three buttons; a failed maximise query leaves "Maximize"', async () => {
    installFakeCore({ 'app:getInfo': { ok: false, error: 'x' } });
    render(Titlebar);
    await flush();
    for (const name of ['Minimize', 'Maximize', 'Close']) {
      expect(screen.getByRole('button', { name }).getAttribute('title')).toBe(name);
    }
  });
});

describe('FeedbackButton', () => {
  it.each([
    { answer: true, offered: true },
    { answer: 'true', offered: false },
    { answer: new Error('denied'), offered: false },
  ])('offers the library backup only for exactly true ($answer)', async ({ answer, offered }) => {
    const host = fakeHost({ library_backup_available: answer });
    (window as { __WEVO__?: unknown }).__WEVO__ = host;
    installFakeCore({}, createWevoNative(host));
    render(FeedbackButton);
    await flush();
    await fireEvent.click(screen.getByRole('button', { name: 'Send feedback' }));
    expect(screen.queryByRole('menuitem', { name: 'Library Backup...' }) !== null).toBe(offered);
  });

  it('a failing backup window shows its notice as the tooltip; Escape closes the menu', async () => {
    const host = fakeHost({ library_backup_available: true, library_backup_open: new Error('no window') });
    (window as { __WEVO__?: unknown }).__WEVO__ = host;
    installFakeCore({}, createWevoNative(host));
    render(FeedbackButton);
    await flush();
    const trigger = screen.getByRole('button', { name: 'Send feedback' });
    expect(trigger.getAttribute('title')).toBe('Found a bug? Want a feature?');
    await fireEvent.click(trigger);
    await fireEvent.click(screen.getByRole('menuitem', { name: 'Library Backup...' }));
    await waitFor(() =>
      expect(trigger.getAttribute('title')).toBe("Library Backup couldn't be opened. Try again from Settings > Storage."),
    );
    await fireEvent.click(trigger);
    expect(screen.getByRole('menu')).toBeTruthy();
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('menu')).toBeNull();
  });

  it('without a shell, feedback goes to the Core and success clears the notice', async () => {
    const core = installFakeCore({ 'feedback:open': { ok: true, data: null } });
    render(FeedbackButton);
    await fireEvent.click(screen.getByRole('button', { name: 'Send feedback' }));
    await fireEvent.click(screen.getByRole('menuitem', { name: 'Report a bug' }));
    await waitFor(() => expect(core.callsOf('feedback:open')).toEqual([{ channel: 'feedback:open', args: ['bug', false] }]));
    expect(screen.queryByRole('menu')).toBeNull();
  });
});

describe('Nav', () => {
  it('marks the current view, disables unavailable ones with their reason, and navigates', async () => {
    const navigate = vi.fn();
    render(Nav, { current: 'library', availability: { generate: false, training: true }, navigate });
    const create = screen.getByRole('button', { name: 'Create' });
    expect(create.hasAttribute('disabled')).toBe(true);
    expect(create.getAttribute('title')).toBe('Install an engine pack from Plugins first');
    expect(screen.getByRole('button', { name: 'Training' }).hasAttribute('disabled')).toBe(false);
    expect(screen.getByRole('button', { name: 'Library' }).getAttribute('aria-current')).toBe('page');
    expect(screen.getAllByRole('button').map((b) => b.textContent!.trim())).toEqual([
      'Home',
      'Create',
      'Library',
      'Styles',
      'Training',
      'Plugins',
      'Settings',
    ]);
    await fireEvent.click(screen.getByRole('button', { name: 'Plugins' }));
    expect(navigate).toHaveBeenCalledWith('plugins');
  });
});

describe('ToggleSwitch', () => {
  it('flips its value and then reports the new one', async () => {
    const onToggle = vi.fn();
    render(ToggleSwitch, { label: 'Volume', description: 'Show it', checked: false, onToggle });
    const sw = screen.getByRole('switch', { name: /Volume/ });
    await fireEvent.click(sw);
    expect(sw.getAttribute('aria-checked')).toBe('true');
    expect(onToggle).toHaveBeenLastCalledWith(true);
    expect(screen.getByText('Show it')).toBeTruthy();
  });
});

describe('ToggleBadge', () => {
  it('is a pressed-state button whose title defaults to its label', async () => {
    const { default: ToggleBadge } = await import('./ToggleBadge.svelte');
    const onclick = vi.fn();
    render(ToggleBadge, { pressed: true, label: 'ambient', onclick });
    const badge = screen.getByRole('button', { name: 'ambient' });
    expect([badge.getAttribute('aria-pressed'), badge.getAttribute('title'), badge.textContent]).toEqual([
      'true',
      'ambient',
      'ambient',
    ]);
    await fireEvent.click(badge);
    expect(onclick).toHaveBeenCalledTimes(1);
  });
});
