import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { describe, expect, it } from 'vitest';
import { CORE_FAILURE_COPY, fail, ok, type Reply } from '../core/reply';
import DiagnosticsPanel from './DiagnosticsPanel.svelte';
import {
  DiagnosticsStore,
  LEVEL_READ_FAILED,
  LEVEL_UNCONFIRMED,
  notSavedText,
  type DiagApi,
  type DiagLevel,
} from './diagnostics.svelte';

interface FakeCore {
  stored: DiagLevel;
  refuseWrites: boolean;
  getReply: Reply<unknown> | null;
  setReply: Reply<unknown> | null;
  sendReply: Reply<unknown>;
  // While set, a level write waits for it.
  gate: Promise<void> | null;
  api: DiagApi;
  calls: [string, unknown[]][];
}

// A Core whose level file may refuse writes: a refused write leaves the level it had, and the
// next read gives that level, as the real Core's channels do.
function fakeCore(start: DiagLevel = 'off'): FakeCore {
  const calls: [string, unknown[]][] = [];
  const core: FakeCore = {
    stored: start,
    refuseWrites: false,
    getReply: null,
    setReply: null,
    sendReply: ok({ ref: 'diag-00c0ffee' }),
    gate: null,
    api: {
      getLevel: async () => {
        calls.push(['getLevel', []]);
        return core.getReply ?? ok(core.stored);
      },
      setLevel: async (level: string) => {
        calls.push(['setLevel', [level]]);
        if (core.gate) await core.gate;
        if (core.setReply) return core.setReply;
        if (!core.refuseWrites) core.stored = level === 'errors' || level === 'verbose' ? level : 'off';
        return ok(null);
      },
      send: async (...note: string[]) => {
        calls.push(['send', note]);
        return core.sendReply;
      },
    },
    calls,
  };
  return core;
}

describe('DiagnosticsStore', () => {
  it.each<[string, Reply<unknown>, DiagLevel, string | null]>([
    ['a level word', ok('verbose'), 'verbose', null],
    ['another word', ok('Verbose'), 'off', LEVEL_READ_FAILED],
    ['a Core failure', fail('boom'), 'off', LEVEL_READ_FAILED],
    ['a lost link', fail(CORE_FAILURE_COPY.unreachable), 'off', CORE_FAILURE_COPY.unreachable],
  ])('loads %s', async (_, reply, level, error) => {
    const core = fakeCore();
    core.getReply = reply;
    const store = new DiagnosticsStore(core.api);
    await store.load();
    expect(store.level).toBe(level);
    expect(store.error).toBe(error);
  });

  it('reads the level back after setting it and keeps it when the Core saved it', async () => {
    const core = fakeCore();
    const store = new DiagnosticsStore(core.api);
    await store.choose('errors');
    expect(core.calls).toEqual([
      ['setLevel', ['errors']],
      ['getLevel', []],
    ]);
    expect(store.level).toBe('errors');
    expect(store.error).toBeNull();
    expect(store.saving).toBe(false);
  });

  it('shows the level the Core kept and says the choice was not saved', async () => {
    const core = fakeCore('verbose');
    core.refuseWrites = true;
    const store = new DiagnosticsStore(core.api);
    await store.load();
    const choosing = store.choose('off');
    // The card follows the press at once, before the Core answers.
    expect(store.level).toBe('off');
    await choosing;
    expect(store.level).toBe('verbose');
    expect(store.error).toBe(notSavedText('verbose'));
    expect(store.error).toBe("Quarn couldn't save the diagnostics level. It is still Verbose.");
    // A later choice that saves clears the message.
    core.refuseWrites = false;
    await store.choose('errors');
    expect(store.level).toBe('errors');
    expect(store.error).toBeNull();
  });

  it.each<[string, Partial<{ setReply: Reply<unknown>; getReply: Reply<unknown> }>, DiagLevel, string]>([
    [
      'the Core refuses to store it',
      { setReply: fail('could not save the diagnostics level: Is a directory') },
      'off',
      notSavedText('off'),
    ],
    [
      'the link is lost',
      { setReply: fail(CORE_FAILURE_COPY.unreachable), getReply: fail(CORE_FAILURE_COPY.unreachable) },
      'verbose',
      CORE_FAILURE_COPY.unreachable,
    ],
    ['the read-back is not a level', { getReply: ok(3) }, 'verbose', LEVEL_UNCONFIRMED],
  ])('says so when %s', async (_, replies, shown, error) => {
    const core = fakeCore();
    Object.assign(core, replies);
    const store = new DiagnosticsStore(core.api);
    await store.choose('verbose');
    expect(store.error).toBe(error);
    expect(store.level).toBe(shown);
    expect(core.calls.map(([c]) => c)).toEqual(['setLevel', 'getLevel']);
  });

  it('lets only the latest of two quick choices decide what is shown', async () => {
    const core = fakeCore();
    const store = new DiagnosticsStore(core.api);
    const first = store.choose('verbose');
    const second = store.choose('errors');
    await Promise.all([first, second]);
    expect(store.level).toBe('errors');
    expect(store.error).toBeNull();
  });

  it.each<[string, string, string[]]>([
    ['a trimmed note', '  stuck at boot \n', ['stuck at boot']],
    ['no note for blanks', '   ', []],
  ])('sends %s', async (_, note, args) => {
    const core = fakeCore('errors');
    const store = new DiagnosticsStore(core.api);
    store.note = note;
    await store.send();
    expect(core.calls).toEqual([['send', args]]);
    expect(store.result).toEqual({ ok: true, ref: 'diag-00c0ffee' });
  });

  it('keeps the failure of a send', async () => {
    const core = fakeCore('errors');
    core.sendReply = fail('Diagnostics uploads are not available in this build.');
    const store = new DiagnosticsStore(core.api);
    await store.send();
    expect(store.result).toEqual({ ok: false, message: 'Diagnostics uploads are not available in this build.' });
  });
});

describe('DiagnosticsPanel', () => {
  it('presses the Core level, hides the note when Off is chosen, and shows a refused save', async () => {
    const core = fakeCore('errors');
    render(DiagnosticsPanel, { api: core.api });
    const errors = screen.getByRole('button', { name: /Errors only/ });
    await waitFor(() => expect(errors.getAttribute('aria-pressed')).toBe('true'));
    expect(screen.getByLabelText('Note (optional — what went wrong?)')).toBeTruthy();

    core.refuseWrites = true;
    let release!: () => void;
    core.gate = new Promise<void>((r) => (release = r));
    await fireEvent.click(screen.getByRole('button', { name: /^Off/ }));
    // At once: Off pressed and no note field.
    expect(screen.getByRole('button', { name: /^Off/ }).getAttribute('aria-pressed')).toBe('true');
    expect(screen.queryByLabelText('Note (optional — what went wrong?)')).toBeNull();
    release();
    // Then the read-back: the Core kept errors.
    await screen.findByText("Quarn couldn't save the diagnostics level. It is still Errors only.");
    expect(errors.getAttribute('aria-pressed')).toBe('true');
    expect(screen.getByRole('alert').textContent).toContain('It is still Errors only.');
  });

  it('sends with the note and shows the reference', async () => {
    const core = fakeCore('verbose');
    render(DiagnosticsPanel, { api: core.api });
    const note = await screen.findByLabelText('Note (optional — what went wrong?)');
    await fireEvent.input(note, { target: { value: ' slow start ' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Send diagnostics now' }));
    const status = await screen.findByRole('status');
    await waitFor(() => expect(status.textContent).toContain('Sent. Reference diag-00c0ffee — share it with the developer.'));
    expect(core.calls.filter(([c]: [string, unknown[]]) => c === 'send')).toEqual([['send', ['slow start']]]);
  });
});
