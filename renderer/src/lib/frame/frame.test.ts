import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import { flush, installFakeCore } from '../../test/fakes';
import { nav } from '../features/nav.svelte';
import { vexloSlot, type VexloApi } from '../features/shell_modules';
import { installCompleted, loadAvailability } from './availability';
import { TransientText } from '../widgets/toast_timing.svelte';
import UpdateToast from './UpdateToast.svelte';
import VexloToasts from './VexloToasts.svelte';
import { addNotice, noticeFrom } from './vexlo_notices';

describe('availability', () => {
  it.each([
    {
      engine: { ok: true, data: { id: 'e' } },
      pack: { ok: true, data: { installed: true, platformSupported: true } },
      result: { generate: true, training: true },
    },
    {
      engine: { ok: true, data: { id: null } },
      pack: { ok: true, data: { installed: false, platformSupported: false } },
      result: { generate: false, training: true },
    },
    {
      engine: { ok: false, error: 'x' },
      pack: { ok: true, data: { installed: false, platformSupported: true } },
      result: { generate: false, training: false },
    },
    { engine: { ok: true, data: { id: 'e' } }, pack: { ok: false, error: 'x' }, result: { generate: true, training: false } },
  ])('$result', async ({ engine, pack, result }) => {
    const core = installFakeCore({ 'engine:info': engine, 'training:packState': pack });
    await expect(loadAvailability(core.client.bridge)).resolves.toEqual(result);
  });

  it.each([
    { p: { history: [{ outcome: 'completed' }, { outcome: 'failed' }] }, yes: true },
    { p: { history: [{ outcome: 'failed' }, { outcome: 'completed' }] }, yes: false },
    { p: { history: [] }, yes: false },
    { p: null, yes: false },
  ])('install completed: $p', ({ p, yes }) => {
    expect(installCompleted(p)).toBe(yes);
  });
});

describe('UpdateToast', () => {
  it('takes the status it asked for, and a push wins over a late answer', async () => {
    let answer!: (r: unknown) => void;
    const core = installFakeCore({ 'update:get-status': () => new Promise((r) => (answer = r)) });
    render(UpdateToast);
    await flush();
    core.push('update:status', { state: 'available', version: '3.0.0' });
    await screen.findByText('Update 3.0.0');
    expect(screen.getByText('checking signature…')).toBeTruthy();
    answer({ ok: true, data: { state: 'current' } });
    await flush();
    expect(screen.getByText('Update 3.0.0')).toBeTruthy();
  });

  it.each(['current', 'checking', 'pending', 'error'])('is hidden for "%s"', async (state) => {
    installFakeCore({ 'update:get-status': { ok: true, data: { state } } });
    render(UpdateToast);
    await flush();
    expect(screen.queryByRole('status')).toBeNull();
  });
});

describe('sibling notices', () => {
  it('key by hand-off or record and replace a repeat at the end', () => {
    const a = noticeFrom('pending', { handoffId: 'h1', siblingId: 's', trackId: 't' })!;
    const b = noticeFrom('result', { recordId: 'r1', trackId: 't', tool: { id: 'lumen' } })!;
    expect([a.key, b.key, b.siblingId]).toEqual(['pending:h1', 'result:r1', 'lumen']);
    expect(noticeFrom('expired', { siblingId: 's' })).toBeNull();
    const list = addNotice(addNotice([a], b), { ...a, trackId: 't2' });
    expect(list.map((n) => [n.key, n.trackId])).toEqual([
      ['result:r1', 't'],
      ['pending:h1', 't2'],
    ]);
  });

  function fakeVexlo(over: Partial<VexloApi> = {}) {
    const listeners: Record<string, (p: unknown) => void> = {};
    const api = {
      siblings: async () => ({ ok: true, data: [{ id: 'lumen', name: 'Lumen' }] }),
      applyBpmKey: async () => ({ ok: false, error: 'resource_locked: busy' }),
      retry: async () => ({ ok: true, data: null }),
      onAnalysisResult: (l: (p: unknown) => void) => ((listeners.result = l), () => {}),
      onHandoffPending: (l: (p: unknown) => void) => ((listeners.pending = l), () => {}),
      onHandoffExpired: (l: (p: unknown) => void) => ((listeners.expired = l), () => {}),
      ...over,
    } as unknown as VexloApi;
    vexloSlot.set(api);
    return listeners;
  }

  it('shows nothing without the module', async () => {
    vexloSlot.set(null);
    const { container } = render(VexloToasts);
    expect(container.querySelector('.vexlo-toasts')).toBeNull();
  });

  it('names applications and tracks, words failures, and removes a notice on success', async () => {
    const listeners = fakeVexlo();
    installFakeCore({});
    render(VexloToasts);
    await flush();
    listeners.result({ recordId: 'r1', trackId: 't-unknown', tool: { id: 'lumen' } });
    listeners.expired({ handoffId: 'h1', siblingId: 'lumen', trackId: 't' });
    await screen.findByText('Lumen analyzed t-unknown');
    await fireEvent.click(screen.getByRole('button', { name: 'Apply BPM/key' }));
    await screen.findByText('Lumen is busy. Try again in a moment.');
    await fireEvent.click(screen.getByRole('button', { name: /Try again/ }));
    await waitFor(() => expect(screen.queryByText('The send to Lumen timed out.')).toBeNull());
    await fireEvent.click(screen.getByRole('button', { name: 'View' }));
    expect(nav.requested).toBe('library');
    nav.clear();
    await fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(screen.queryByRole('status')).toBeNull();
    vexloSlot.set(null);
  });

  it('asks for the applications again when a notice comes from one the list did not name yet', async () => {
    let lists = 0;
    const listeners = fakeVexlo({
      siblings: async () => {
        lists += 1;
        // The application registered after the first list was read.
        const data = lists === 1 ? [] : [{ id: 'vx.lumen', name: 'Lumen' }];
        return { ok: true, data } as never;
      },
    });
    installFakeCore({});
    render(VexloToasts);
    await flush();
    expect(lists).toBe(1);
    listeners.pending({ handoffId: 'h1', siblingId: 'vx.lumen', trackId: 't' });
    await screen.findByText('Lumen is not ready yet. The track is waiting to be sent.');
    expect(screen.queryByText(/vx\.lumen/)).toBeNull();
    // Named now: a later notice of the same application asks nothing more.
    listeners.expired({ handoffId: 'h2', siblingId: 'vx.lumen', trackId: 't' });
    await screen.findByText('The send to Lumen timed out.');
    expect(lists).toBe(2);
    vexloSlot.set(null);
  });

  it('a notice that offers an action stays until the user acts or dismisses it', async () => {
    vi.useFakeTimers();
    try {
      const listeners = fakeVexlo();
      installFakeCore({});
      render(VexloToasts);
      await vi.advanceTimersByTimeAsync(0);
      listeners.expired({ handoffId: 'h1', siblingId: 'lumen', trackId: 't' });
      await vi.advanceTimersByTimeAsync(60_000);
      expect(screen.getByText('The send to Lumen timed out.')).toBeTruthy();
    } finally {
      vi.useRealTimers();
      vexloSlot.set(null);
    }
  });
});

describe('toast timing', () => {
  it('a text that only tells closes by itself after six seconds; a newer text starts the time anew', () => {
    vi.useFakeTimers();
    try {
      const note = new TransientText();
      note.show('Persona deleted.');
      vi.advanceTimersByTime(5_999);
      expect(note.text).toBe('Persona deleted.');
      vi.advanceTimersByTime(1);
      expect(note.text).toBe('');
      note.show('Persona card saved.');
      vi.advanceTimersByTime(4_000);
      note.show('Persona card saved.');
      vi.advanceTimersByTime(4_000);
      expect(note.text).toBe('Persona card saved.');
      vi.advanceTimersByTime(2_000);
      expect(note.text).toBe('');
    } finally {
      vi.useRealTimers();
    }
  });
});
