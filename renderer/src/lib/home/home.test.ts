import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeHost, flush, installFakeCore } from '../../test/fakes';
import { createWevoNative } from '../core/wevo';
import Home from './Home.svelte';
import { updateLine } from './home_state';

afterEach(() => vi.useRealTimers());

const RUNNING = { id: 'e', running: true, runtime: { version: '1' } };

describe('Home', () => {
  it.each([
    { info: { ok: true, data: RUNNING }, heading: 'Ready to create.' },
    { info: { ok: true, data: { id: 'e', running: true } }, heading: 'The engine is starting.' },
    { info: { ok: true, data: { id: 'e', running: false, runtime: {} } }, heading: 'The engine is starting.' },
    // An engine that starts for each take is ready while idle; without a runtime it still starts.
    {
      info: { ok: true, data: { id: 'e', running: false, startsOnDemand: true, runtime: {} } },
      heading: 'Ready to create.',
      lead: 'Your local engine is ready and starts on demand.',
    },
    { info: { ok: true, data: { id: 'e', running: false, startsOnDemand: true } }, heading: 'The engine is starting.' },
    {
      info: { ok: true, data: { id: 'e', running: true, runtime: {}, runtimeError: 'bad' } },
      heading: 'The engine needs attention.',
    },
    { info: { ok: false, error: 'x' }, heading: 'Engine status is unavailable.' },
  ])('shows "$heading"', async ({ info, heading, lead }: { info: object; heading: string; lead?: string }) => {
    installFakeCore({ 'app:getInfo': { ok: true, data: { version: '1.2.3', platform: 'linux' } }, 'engine:info': info });
    render(Home);
    expect(screen.getByRole('heading').textContent).toBe('The shell is awake.');
    await waitFor(() => expect(screen.getByRole('heading').textContent).toBe(heading));
    expect(screen.getByText('Quarn 1.2.3')).toBeTruthy();
    if (lead) expect(screen.getByText(lead)).toBeTruthy();
  });

  it('an engine pack the boot skipped is named with its reason instead of asking for an install', async () => {
    const why = 'Test engine 1.0.0 requires Quarn 0.1.0 or newer; this host is 0.1.0-preview.1';
    const skip = (kind: string, skipped: string) => ({
      running: false,
      port: 0,
      version: '1.0.0',
      breakerOpen: false,
      kind,
      skipped,
    });
    installFakeCore({
      'app:getInfo': { ok: true, data: { version: '0.1.0-preview.1' } },
      'engine:info': { ok: true, data: { id: null, running: false } },
      'plugins:health': {
        ok: true,
        data: {
          'vx.a.proc': skip('processor', 'Pack 1.0.0 requires Quarn 9.0.0 or newer; this host is 0.1.0-preview.1'),
          'vx.test.ace': skip('engine', why),
        },
      },
    });
    render(Home);
    await waitFor(() => expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('The engine did not start.'));
    expect(screen.getByText(why)).toBeTruthy();
    expect(screen.getByRole('alert').textContent).toBe(
      'Open Plugins to install a version of the engine that runs here, or update Quarn.',
    );
    expect(screen.queryByText('Install the engine pack to get started.')).toBeNull();
    expect(document.querySelector('.home .status')?.getAttribute('data-state')).toBe('engine-skipped');
  });

  it.each([
    [
      'only a processor pack was skipped',
      { 'vx.a.proc': { running: false, port: 0, breakerOpen: false, kind: 'processor', skipped: 'x' } },
    ],
    ['nothing was skipped', {}],
  ])('without an engine, when %s, Home asks for the engine pack', async (_, health) => {
    installFakeCore({
      'app:getInfo': { ok: true, data: { version: '1' } },
      'engine:info': { ok: true, data: { id: null, running: false } },
      'plugins:health': { ok: true, data: health },
    });
    render(Home);
    await waitFor(() => expect(screen.getByText('Install the engine pack to get started.')).toBeTruthy());
    expect(document.querySelector('.home .status')?.getAttribute('data-state')).toBe('no-engine');
  });

  it('keeps polling every 2000 ms until the engine runs with a runtime, and stops on unmount', async () => {
    vi.useFakeTimers();
    let info: unknown = { id: 'e', running: true };
    const core = installFakeCore({ 'app:getInfo': { ok: false, error: 'x' }, 'engine:info': () => ({ ok: true, data: info }) });
    const view = render(Home);
    await vi.advanceTimersByTimeAsync(10);
    expect(core.callsOf('engine:info')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(2000);
    expect(core.callsOf('engine:info')).toHaveLength(2);
    info = RUNNING;
    await vi.advanceTimersByTimeAsync(2000);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(core.callsOf('engine:info')).toHaveLength(3);
    expect(screen.queryByText(/^Quarn /)).toBeNull();
    view.unmount();
  });

  it('stops polling an idle engine that starts on demand, and reads the engine again each time Home shows', async () => {
    vi.useFakeTimers();
    let info: unknown = { id: 'tone', running: false, startsOnDemand: true, runtime: {} };
    const core = installFakeCore({ 'app:getInfo': { ok: false, error: 'x' }, 'engine:info': () => ({ ok: true, data: info }) });
    const view = render(Home, { shown: true });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(core.callsOf('engine:info')).toHaveLength(1);
    expect(screen.getByText('Your local engine is ready and starts on demand.')).toBeTruthy();
    // Another screen shows; an engine is chosen there; Home shows again.
    await view.rerender({ shown: false });
    info = RUNNING;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(core.callsOf('engine:info')).toHaveLength(1);
    await view.rerender({ shown: true });
    await vi.advanceTimersByTimeAsync(10);
    expect(core.callsOf('engine:info')).toHaveLength(2);
    expect(screen.getByText('Your local engine is running.')).toBeTruthy();
    view.unmount();
  });

  it('a pushed ready update offers the restart, which is the install gesture', async () => {
    const host = fakeHost({ core_gesture: { ok: true, data: null } });
    const core = installFakeCore(
      { 'app:getInfo': { ok: true, data: { version: '1' } }, 'engine:info': { ok: true, data: RUNNING } },
      createWevoNative(host),
    );
    render(Home);
    await flush();
    core.push('update:status', { state: 'ready', version: '2.0.0' });
    const button = await screen.findByRole('button', { name: /Restart to update/ });
    expect(button.closest('.update')!.textContent).toContain('Update 2.0.0 ready.');
    await fireEvent.click(button);
    await waitFor(() =>
      expect(host.commands).toContainEqual({ cmd: 'core_gesture', args: { channel: 'update:install', args: [] } }),
    );
  });

  it.each([
    { s: { state: 'current' }, line: '' },
    { s: { state: 'checking' }, line: 'Checking for updates…' },
    { s: { state: 'available', version: '2.0' }, line: 'Update 2.0 found — checking its signature…' },
    { s: { state: 'pending', version: '2.0' }, line: 'Update 2.0 is being published.' },
    { s: { state: 'downloading', percent: 37 }, line: 'Downloading update… 37%' },
    { s: { state: 'error' }, line: 'Update check failed.' },
    { s: { state: 'exploded' }, line: '' },
    { s: null, line: '' },
  ])('update line for $s', ({ s, line }) => {
    expect(updateLine(s)).toBe(line);
  });
});
