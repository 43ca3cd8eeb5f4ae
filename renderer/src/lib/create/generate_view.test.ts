import { fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeCore } from '../../test/fakes';
import { queue, QUEUE_CHANGE_TEXT } from '../queue/queue.svelte';
import { remixHandOff } from './create_links.svelte';
import { createDraft } from './draft.svelte';
import GenerateView from './GenerateView.svelte';
import PartsHarness from './PartsHarness.test.svelte';
import { engineDescriptorSlot } from '../features/engine_modules';

afterEach(() => vi.useRealTimers());

const QUEUE = { ok: true, data: { version: 1, paused: false, entries: [], pendingCount: 0 } };
const BASE = {
  'queue:snapshot': QUEUE,
  'engine:list': { ok: true, data: [] },
  'resource:state': { ok: true, data: { state: 'idle', detail: null, since: 1 } },
};

describe('GenerateView', () => {
  it('polls every 1500 ms after a reply until an on-demand engine with a runtime counts as ready', async () => {
    vi.useFakeTimers();
    let info: unknown = { id: 'e', running: false };
    const core = installFakeCore({ ...BASE, 'engine:info': () => ({ ok: true, data: info }) });
    render(GenerateView);
    await vi.advanceTimersByTimeAsync(10);
    expect(core.callsOf('engine:info')).toHaveLength(1);
    expect(screen.getByText('The engine is installed but not running yet — give it a moment, or reopen the app.')).toBeTruthy();
    await vi.advanceTimersByTimeAsync(1500);
    expect(core.callsOf('engine:info')).toHaveLength(2);
    info = { id: 'e', running: false, startsOnDemand: true, runtime: {} };
    await vi.advanceTimersByTimeAsync(1500);
    expect(core.callsOf('engine:info')).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(core.callsOf('engine:info')).toHaveLength(3);
    expect(screen.queryByText(/installed but not running/)).toBeNull();
  });

  it('after switching engines it polls again until the new engine settles', async () => {
    vi.useFakeTimers();
    let info: unknown = { id: 'a', running: true, runtime: {} };
    const engines = (selected: string) => [
      { id: 'a', name: 'Engine A', version: '1', readiness: 'running', selected: selected === 'a' },
      { id: 'b', name: 'Engine B', version: '1', readiness: 'stopped', selected: selected === 'b' },
    ];
    const core = installFakeCore({
      ...BASE,
      'engine:list': { ok: true, data: engines('a') },
      'engine:select': () => {
        info = { id: 'b', running: false };
        return { ok: true, data: engines('b') };
      },
      'engine:info': () => ({ ok: true, data: info }),
    });
    render(GenerateView);
    await vi.advanceTimersByTimeAsync(10);
    expect(core.callsOf('engine:info')).toHaveLength(1);
    await fireEvent.click(screen.getByRole('radio', { name: /Engine B/ }));
    await vi.advanceTimersByTimeAsync(10);
    expect(core.callsOf('engine:select')).toHaveLength(1);
    expect(core.callsOf('engine:info')).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1500);
    expect(core.callsOf('engine:info')).toHaveLength(3);
    info = { id: 'b', running: true, runtime: {} };
    await vi.advanceTimersByTimeAsync(1500);
    expect(core.callsOf('engine:info')).toHaveLength(4);
    await vi.advanceTimersByTimeAsync(6000);
    expect(core.callsOf('engine:info')).toHaveLength(4);
  });

  it('no installed engine shows the empty state and no form', async () => {
    installFakeCore({ ...BASE, 'engine:info': { ok: true, data: { id: null, running: false } } });
    render(GenerateView);
    expect(
      await screen.findByText('No engine is installed yet. Install the engine pack from Plugins to start generating.'),
    ).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Generate' })).toBeNull();
  });

  it('a runtime error pauses Create; the GPU retry replaces the info or shows its fallback', async () => {
    let retry: unknown = { ok: false, error: 'sidecar said no' };
    const core = installFakeCore({
      ...BASE,
      'engine:info': {
        ok: true,
        data: { id: 'e', running: true, runtime: {}, runtimeError: 'dead', computeNotice: 'Running on the CPU.' },
      },
      'engine:retry-gpu': () => retry,
    });
    render(GenerateView);
    expect(
      await screen.findByText(
        "Create is paused because the engine isn't responding. Restart Quarn or check the engine in Plugins.",
      ),
    ).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Try the GPU again' }));
    expect(await screen.findByText("The GPU couldn't be retried. Try again, or restart Quarn.")).toBeTruthy();
    retry = { ok: false, error: 'Failed to fetch' };
    await fireEvent.click(screen.getByRole('button', { name: 'Try the GPU again' }));
    await vi.waitFor(() => expect(core.callsOf('engine:retry-gpu')).toHaveLength(2));
    // A lost link still reads as the retry failure, not as the link text.
    await vi.waitFor(() =>
      expect((screen.getByRole('button', { name: 'Try the GPU again' }) as HTMLButtonElement).disabled).toBe(false),
    );
    expect(screen.queryByText(/lost contact/)).toBeNull();
    expect(screen.getByText("The GPU couldn't be retried. Try again, or restart Quarn.")).toBeTruthy();
    retry = { ok: true, data: { id: 'e', running: true, runtime: {} } };
    await fireEvent.click(screen.getByRole('button', { name: 'Try the GPU again' }));
    await vi.waitFor(() => expect(screen.queryByText(/Running on the CPU/)).toBeNull());
    expect(core.callsOf('engine:retry-gpu')).toHaveLength(3);
  });

  it('a failed Generate always shows a text, even when the queue panel already shows the same failure', async () => {
    const core = installFakeCore({
      ...BASE,
      'engine:info': { ok: true, data: { id: 'e', running: true, runtime: {} } },
      'queue:enqueue': { ok: false, error: 'queue store write failed at C:/x' },
    });
    render(GenerateView);
    createDraft.prompt = 'dark techno';
    const button = await screen.findByRole('button', { name: 'Generate' });
    await vi.waitFor(() => expect((button as HTMLButtonElement).disabled).toBe(false));
    queue.error = QUEUE_CHANGE_TEXT;
    await fireEvent.click(button);
    await vi.waitFor(() => expect(core.callsOf('queue:enqueue')).toHaveLength(1));
    expect(await screen.findByText("This take couldn't be added to the queue. Try again.")).toBeTruthy();
    expect(queue.error).toBe(QUEUE_CHANGE_TEXT);
    queue.error = null;
    createDraft.prompt = '';
  });

  it('loads a pending remix when created and again each time it is shown', async () => {
    installFakeCore({ ...BASE, 'engine:info': { ok: true, data: { id: 'e', running: true, runtime: {} } } });
    remixHandOff.setRemix({ prompt: 'first remix', preset: 'p', durationSec: 40 });
    const view = render(GenerateView, { shown: true });
    expect(createDraft.prompt).toBe('first remix');
    await view.rerender({ shown: false });
    remixHandOff.setRemix({ prompt: 'second remix', preset: 'p', durationSec: 40, lyrics: 'la' });
    expect(createDraft.prompt).toBe('first remix');
    await view.rerender({ shown: true });
    expect([createDraft.prompt, createDraft.steering.vocals]).toEqual(['second remix', 'lyrics']);
    expect(remixHandOff.takeRemix()).toBeNull();
  });
});

describe('the parts the Create page mounts', () => {
  const LOOP_DESCRIPTOR = {
    operations: [{ id: 'music.generate' }, { id: 'audio.loop', commonControls: ['bpm'] }],
  };
  afterEach(() => {
    engineDescriptorSlot.set(null);
    createDraft.prompt = '';
  });

  it('a restart from the style picker reads the engine again: the sample pack waits for it, then the new style is selectable', async () => {
    vi.useFakeTimers();
    const HASH = 'ab12cd34'.padEnd(64, '0');
    let info: unknown = { id: 'e', running: true, runtime: { adapters: [] } };
    const core = installFakeCore({
      ...BASE,
      'engine:info': () => ({ ok: true, data: info }),
      'adapters:list': {
        ok: true,
        data: [{ id: 'a1', displayName: 'Dust', sha256: HASH, format: 'safetensors', origin: 'yours' }],
      },
      'perf:restartEngine': () => {
        info = { id: 'e', running: false };
        return { ok: true, data: null };
      },
    });
    engineDescriptorSlot.set({
      activeDescriptor: async () => ({ ok: true, data: { status: 'active', descriptor: LOOP_DESCRIPTOR } }),
    });
    createDraft.prompt = 'dusty breaks';
    render(PartsHarness);
    await vi.advanceTimersByTimeAsync(10);
    await fireEvent.click(screen.getByRole('switch', { name: /Loop \/ sound/ }));
    const make = () => screen.getByRole('button', { name: 'Make sample pack' }) as HTMLButtonElement;
    expect(make().disabled).toBe(false);

    await fireEvent.click(screen.getByRole('button', { name: 'Style None' }));
    await vi.advanceTimersByTimeAsync(10);
    expect(screen.getByRole('option', { name: /Dust/ }).getAttribute('aria-disabled')).toBe('true');
    await fireEvent.click(screen.getByRole('button', { name: 'Restart engine' }));
    await vi.advanceTimersByTimeAsync(10);
    expect(core.callsOf('engine:info')).toHaveLength(2);
    expect(make().disabled).toBe(true);

    info = { id: 'e', running: true, runtime: { adapters: ['dust-ab12cd34'] } };
    await vi.advanceTimersByTimeAsync(1500);
    expect(make().disabled).toBe(false);
    expect(screen.getByRole('option', { name: /Dust/ }).getAttribute('aria-disabled')).toBe('false');
    expect(screen.queryByRole('button', { name: 'Restart engine' })).toBeNull();
    await fireEvent.click(screen.getByRole('option', { name: /Dust/ }));
    expect(createDraft.steering.adapter).toBe('dust-ab12cd34');
    createDraft.steering.adapter = '';
  });
});
