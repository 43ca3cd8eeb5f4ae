import { fireEvent, render, screen, waitFor, within } from '@testing-library/svelte';
import { describe, expect, it } from 'vitest';
import { createWevoNative } from '../../core/wevo';
import { fakeHost, flush, installFakeCore } from '../../../test/fakes';
import UpdatePanel from './UpdatePanel.svelte';
import { buildKind, HINTS, stateLine } from './update_texts';

const info = (officialBuild: boolean, platform: string) => ({ ok: true, data: { version: '0.9.1', officialBuild, platform } });
const settings = (over: Record<string, unknown> = {}) => ({ ok: true, data: { automatic: true, available: true, ...over } });

describe('update texts', () => {
  it.each([
    [false, 'linux', 'source'],
    [false, 'win32', 'source'],
    [true, 'linux', 'manual'],
    [true, 'win32', 'self'],
  ])('official %s on %s is a %s build', (officialBuild, platform, kind) =>
    expect(buildKind({ officialBuild, platform })).toBe(kind),
  );

  it.each([
    [null, 'Check for the latest signed Quarn release.'],
    [{ state: 'checking' }, 'Checking for updates…'],
    [{ state: 'current' }, 'Quarn is up to date.'],
    [{ state: 'available', version: '1.2.0' }, 'Update 1.2.0 found — checking its signature…'],
    [{ state: 'pending', version: '1.2.0' }, 'Update 1.2.0 is being published. Quarn will download it once it is signed.'],
    [{ state: 'downloading', percent: 42 }, 'Downloading update… 42%'],
    [{ state: 'ready', version: '1.2.0' }, 'Update 1.2.0 is ready to install.'],
    [{ state: 'error' }, 'Could not check for an update. Try again when you are connected.'],
    [{ state: 'strange' }, 'Check for the latest signed Quarn release.'],
  ])('state %j reads %s', (status, line) => expect(stateLine(status)).toBe(line));

  it('names no other operating system in the manual hint', () => {
    expect(HINTS.manual).toBe(
      'This build does not update itself yet. Download the new version from the Quarn website and replace the installed copy.',
    );
  });
});

describe('the updates card', () => {
  it('an official build off Windows shows the manual hint and no state row or button', async () => {
    installFakeCore({
      'app:getInfo': info(true, 'linux'),
      'update:get-status': { ok: true, data: null },
      'update:get-settings': settings(),
    });
    render(UpdatePanel);
    const card = screen.getByRole('region', { name: 'Updates' });
    await within(card).findByText('Version 0.9.1 · Official build');
    expect(within(card).getByText(HINTS.manual)).toBeTruthy();
    expect(within(card).queryByRole('button', { name: 'Check now' })).toBeNull();
    expect(within(card).queryByRole('status')).toBeNull();
  });

  it('a failed "Check now" shows the error line without any event; a ready update restarts', async () => {
    const host = fakeHost({ core_gesture: { ok: true, data: null } });
    const core = installFakeCore(
      {
        'app:getInfo': info(true, 'win32'),
        'update:get-status': { ok: true, data: { state: 'current' } },
        'update:get-settings': settings(),
        'update:check-now': { ok: false, error: 'offline' },
      },
      createWevoNative(host),
    );
    render(UpdatePanel);
    const card = screen.getByRole('region', { name: 'Updates' });
    await within(card).findByText('Quarn is up to date.');
    await fireEvent.click(within(card).getByRole('button', { name: 'Check now' }));
    await within(card).findByText('Could not check for an update. Try again when you are connected.');
    core.push('update:status', { state: 'downloading', percent: 30 });
    await within(card).findByText('Downloading update… 30%');
    expect((within(card).getByRole('button', { name: 'Check now' }) as HTMLButtonElement).disabled).toBe(true);
    core.push('update:status', { state: 'ready', version: '1.0.0' });
    await fireEvent.click(await within(card).findByRole('button', { name: 'Restart to update' }));
    // The restart is a gesture: it goes through the shell, never straight to the Core.
    await waitFor(() => expect(host.commands).toEqual([{ cmd: 'core_gesture', args: { channel: 'update:install', args: [] } }]));
  });

  it('the switch shows what the Core answered; an unavailable one without a reason has no description', async () => {
    const core = installFakeCore({
      'app:getInfo': info(false, 'linux'),
      'update:get-status': { ok: true, data: null },
      'update:get-settings': settings({ automatic: false }),
      'update:set-settings': ({ automatic }: { automatic: boolean }) => settings({ automatic }),
    });
    const view = render(UpdatePanel);
    const card = screen.getByRole('region', { name: 'Updates' });
    await within(card).findByText(HINTS.source);
    const toggle = await within(card).findByRole('switch', { name: /Automatic updates/ });
    expect(toggle.getAttribute('aria-checked')).toBe('false');
    await fireEvent.click(toggle);
    await waitFor(() => expect(core.callsOf('update:set-settings').map((c) => c.args)).toEqual([[{ automatic: true }]]));
    await waitFor(() => expect(within(card).getByRole('switch').getAttribute('aria-checked')).toBe('true'));
    view.unmount();

    installFakeCore({
      'app:getInfo': info(false, 'linux'),
      'update:get-status': { ok: true, data: null },
      'update:get-settings': settings({ available: false }),
    });
    render(UpdatePanel);
    const off = (await screen.findByRole('switch', { name: /Automatic updates/ })) as HTMLButtonElement;
    expect(off.disabled).toBe(true);
    expect(off.textContent?.trim()).toBe('Automatic updates');
    await flush();
  });

  it('an unavailable setting names its reason; a refused change puts the switch back to the answered value', async () => {
    installFakeCore({
      'app:getInfo': info(true, 'win32'),
      'update:get-status': { ok: true, data: null },
      'update:get-settings': settings({ automatic: true, available: false, reason: 'no Wevo update feed in this build' }),
    });
    const view = render(UpdatePanel);
    const toggle = await screen.findByRole('switch', { name: /Automatic updates/ });
    expect(toggle.textContent).toContain('Unavailable: no Wevo update feed in this build');
    view.unmount();

    const core = installFakeCore({
      'app:getInfo': info(true, 'win32'),
      'update:get-status': { ok: true, data: null },
      'update:get-settings': settings({ automatic: true }),
      'update:set-settings': { ok: false, error: 'could not save the update settings' },
    });
    render(UpdatePanel);
    const on = await screen.findByRole('switch', { name: /Automatic updates/ });
    await fireEvent.click(on);
    await waitFor(() => expect(core.callsOf('update:set-settings')).toHaveLength(1));
    await waitFor(() => expect(screen.getByRole('switch').getAttribute('aria-checked')).toBe('true'));
  });
});
