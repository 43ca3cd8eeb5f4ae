import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flush, installFakeCore } from '../../../test/fakes';
import type { LibraryTrack } from '../../core/types';
import type { OfferedOperations } from '../../derive/requests';
import { coverWireForm, deriveSlot } from '../../features/engine_modules';
import { curationSlot } from '../../features/library_modules';
import DeriveDialogs from './DeriveDialogs.svelte';
import {
  closeCover,
  closeExtend,
  closeReplace,
  deriveTargets,
  describeSubmit,
  openCover,
  openDerive,
  openExtend,
  openReplace,
  sourceSha256,
} from '../../library/derive_dialogs.svelte';
import SecondsStepper from './SecondsStepper.svelte';
import { edgeText, strengthText } from './slider_texts';

const SHA = 'a'.repeat(64);
const take = (extra: Partial<LibraryTrack> = {}): LibraryTrack => ({
  id: 't1',
  name: 'Night drive',
  prompt: 'dark synthwave',
  createdAt: 1,
  rating: 0,
  format: 'wav',
  tags: [],
  durationSec: 200,
  preset: 'fast',
  seed: 11,
  lyrics: 'la la',
  ...extra,
});

const FULL: OfferedOperations = {
  operations: [
    { id: 'music.extend', inputs: [{ role: 'source', maxRanges: 1 }] },
    { id: 'music.cover', inputs: [{ role: 'source' }], advancedControls: [{ id: 'strength' }, { id: 'loose' }] },
    { id: 'music.inpaint', inputs: [{ role: 'source', maxRanges: 1 }] },
  ],
};

function gates(on: boolean) {
  for (const g of ['extendDialog', 'coverDialog', 'replaceSection']) {
    if (on) localStorage.setItem(`quarn.gate.${g}`, '1');
    else localStorage.removeItem(`quarn.gate.${g}`);
  }
}

function installCore(lineage: unknown = { ok: true, data: { chain: [], derivatives: [], sourceSha256: SHA } }) {
  const core = installFakeCore({
    'library:lineage': lineage as object,
    'library:list': { ok: true, data: [] },
    'generation:extend': { ok: true, data: { status: 'planned', engineId: 'ace-step' } },
    'generation:cover': { ok: false, error: 'engine busy' },
    'generation:repaint': { ok: true, data: { status: 'refused', message: 'no inpaint today' } },
  });
  const invoke = core.client.invoke;
  curationSlot.set({ lineage: (id: string) => invoke('library:lineage', id) } as never);
  deriveSlot.set({
    extend: (r) => invoke('generation:extend', r),
    cover: (s) => invoke('generation:cover', coverWireForm(s)),
    repaint: (r) => invoke('generation:repaint', r),
    cancel: (jobId) => invoke('generation:derive-cancel', { jobId }),
  });
  return core;
}

beforeEach(() => gates(true));
afterEach(() => {
  closeExtend();
  closeCover();
  closeReplace();
  localStorage.clear();
  curationSlot.set(null);
  deriveSlot.set(null);
});

describe('derive wording', () => {
  it.each([
    [null, 'Extend is not available in this shell yet.'],
    [async () => ({ ok: false as const, error: 'boom' }), 'Extend failed: boom'],
    [async () => Promise.reject(new Error('gone')), 'Extend failed: gone'],
    [async () => ({ ok: true as const, data: { status: 'planned', engineId: 'ace' } }), 'Extend planned on ace.'],
    [async () => ({ ok: true as const, data: { status: 'busy', message: 'later' } }), 'Extend refused: later'],
  ])('a submission %# reads its status', async (send, want) => {
    expect(await describeSubmit('Extend', send)).toBe(want);
  });

  it.each([
    [0.2, 'Stays close to the original', 'Blends the new part into its surroundings'],
    [0.35, 'Stays close to the original', 'Blends the new part into its surroundings'],
    [0.5, 'Halfway between', 'Halfway between'],
    [0.65, 'Moves far from the original', 'Keeps the original right up to the edges'],
  ])('slider value %d speaks', (v, strength, edge) => {
    expect(strengthText(v)).toBe(strength);
    expect(edgeText(v)).toBe(edge);
  });

  it('reads the fingerprint from the lineage reply, else empty text', async () => {
    expect(await sourceSha256(async () => ({ ok: true, data: { sourceSha256: SHA } }), 't')).toBe(SHA);
    expect(await sourceSha256(async () => ({ ok: false, error: 'x' }), 't')).toBe('');
    expect(await sourceSha256(async () => Promise.reject(new Error('x')), 't')).toBe('');
    expect(await sourceSha256(null, 't')).toBe('');
  });
});

describe('the slots', () => {
  it('refuse while their gate is off and look the fingerprint up when set', async () => {
    installCore();
    gates(false);
    expect(openExtend(take())).toBe(false);
    expect(await openDerive('cover', 't1')).toBe(false);
    expect(deriveTargets.cover).toBeNull();
    gates(true);
    expect(openCover(take())).toBe(true);
    await waitFor(() => expect(deriveTargets.sha.cover).toBe(SHA));
  });

  it('finds a take the library does not hold through its detail', async () => {
    const core = installCore();
    core.answers['library:detail'] = { ok: true, data: { track: take({ id: 't9', name: 'Far' }) } };
    expect(await openDerive('extend', 't9', 12)).toBe(true);
    expect(deriveTargets.extend?.parent.name).toBe('Far');
    expect(deriveTargets.extend?.playheadSec).toBe(12);
    core.answers['library:detail'] = { ok: false, error: 'unknown track t8' };
    expect(await openDerive('cover', 't8')).toBe(false);
  });
});

describe('the dialogs', () => {
  it('extend sends the built request, closes at once and writes the status line', async () => {
    const core = installCore();
    render(DeriveDialogs, { props: { descriptor: FULL } });
    openExtend(take(), 10);
    const dialog = await screen.findByRole('dialog', { name: 'Extend' });
    expect(dialog.textContent).toContain('Extending Night drive');
    await waitFor(() => expect(deriveTargets.sha.extend).toBe(SHA));
    await fireEvent.click(screen.getByRole('radio', { name: 'Playhead' }));
    // 60 s from a playhead at 10 s: the covered region is held at 240 s.
    for (let i = 0; i < 6; i++) await fireEvent.click(screen.getByRole('button', { name: '+5 s' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Extend' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    await waitFor(() => expect(screen.getByRole('status').textContent).toBe('Extend planned on ace-step.'));
    expect(core.callsOf('generation:extend')[0].args[0]).toEqual({
      sourceTrackId: 't1',
      sourceSha256: SHA,
      sourceDurationSec: 200,
      region: { startSec: 20, endSec: 260 },
      preset: 'fast',
      prompt: 'dark synthwave',
      lyrics: 'la la',
      seed: 11,
    });
  });

  it("a planned take's line goes by itself; a failure's stays until the next submission or Dismiss", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      installCore();
      render(DeriveDialogs, { props: { descriptor: FULL } });
      openExtend(take());
      await screen.findByRole('dialog', { name: 'Extend' });
      await waitFor(() => expect(deriveTargets.sha.extend).toBe(SHA));
      await fireEvent.click(screen.getByRole('button', { name: 'Extend' }));
      await waitFor(() => expect(screen.getByRole('status').textContent).toBe('Extend planned on ace-step.'));
      expect(screen.queryByRole('button', { name: 'Dismiss' })).toBeNull();
      await vi.advanceTimersByTimeAsync(6000);
      expect(screen.getByRole('status').textContent).toBe('');

      openCover(take());
      await screen.findByRole('dialog', { name: 'Cover / Remix' });
      await waitFor(() => expect(deriveTargets.sha.cover).toBe(SHA));
      await fireEvent.click(screen.getByRole('button', { name: 'Make cover' }));
      await waitFor(() => expect(screen.getByRole('status').textContent).toBe('Cover failed: engine busy'));
      await vi.advanceTimersByTimeAsync(60_000);
      expect(screen.getByRole('status').textContent).toBe('Cover failed: engine busy');
      await fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
      expect(screen.getByRole('status').textContent).toBe('');
    } finally {
      vi.useRealTimers();
    }
  });

  it('cover without a fingerprint stays open with the build error', async () => {
    installCore({ ok: false, error: 'no lineage' });
    render(DeriveDialogs, { props: { descriptor: FULL } });
    openCover(take());
    await screen.findByRole('dialog', { name: 'Cover / Remix' });
    await flush();
    await fireEvent.click(screen.getByRole('button', { name: 'Make cover' }));
    expect(screen.getByRole('alert').textContent).toBe('This take has no audio fingerprint yet.');
    expect(screen.getByRole('dialog', { name: 'Cover / Remix' })).toBeTruthy();
  });

  it('a refused cover shows in the status line with the Core text; New take on it sends loose', async () => {
    const core = installCore();
    render(DeriveDialogs, { props: { descriptor: FULL } });
    openCover(take());
    await screen.findByRole('dialog', { name: 'Cover / Remix' });
    await waitFor(() => expect(deriveTargets.sha.cover).toBe(SHA));
    await fireEvent.click(screen.getByRole('radio', { name: 'New take on it' }));
    const slider = screen.getByRole('slider', { name: 'How far to move from the original' });
    await fireEvent.keyDown(slider, { key: 'End' });
    expect(slider.getAttribute('aria-valuetext')).toBe('Moves far from the original');
    await fireEvent.click(screen.getByRole('button', { name: 'Make cover' }));
    await waitFor(() => expect(screen.getByRole('status').textContent).toBe('Cover failed: engine busy'));
    const sent = core.callsOf('generation:cover')[0].args[0] as Record<string, unknown>;
    expect(sent).toMatchObject({ strength: 0.8, loose: true, sourceSha256: SHA });
    expect(sent.lyrics).toBeUndefined();
  });

  it('replace section without the inpaint operation says why instead of opening; with it, checks its region', async () => {
    installCore();
    const noInpaint: OfferedOperations = { operations: FULL.operations!.filter((o) => o.id !== 'music.inpaint') };
    const r = render(DeriveDialogs, { props: { descriptor: noInpaint } });
    openReplace(take(), { startSec: 10, endSec: 10.5 });
    await flush();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.getByRole('status').textContent).toBe("The engine in use can't replace a section of a take.");
    expect(deriveTargets.replace).toBeNull();
    await r.rerender({ descriptor: null });
    openCover(take());
    await flush();
    expect(screen.getByRole('status').textContent).toBe('No engine is ready yet to make a new take from this one.');
    await fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(screen.getByRole('status').textContent).toBe('');
    await r.rerender({ descriptor: FULL });
    openReplace(take(), { startSec: 10, endSec: 10.5 });
    const dialog = await screen.findByRole('dialog', { name: 'Replace section' });
    expect(dialog.textContent).toContain('Replacing 0:10 to 0:11 of Night drive');
    await waitFor(() => expect(deriveTargets.sha.replace).toBe(SHA));
    await fireEvent.click(screen.getByRole('button', { name: 'Replace section' }));
    expect(screen.getByRole('alert').textContent).toBe('Pick a section at least 1 s long.');
  });

  it('a style typed in New style counts without a comma or Enter; blanks alone are still refused', async () => {
    const core = installCore();
    render(DeriveDialogs, { props: { descriptor: FULL } });
    const cases: { typed: string; prompt?: string }[] = [
      { typed: '   ' },
      { typed: 'Jazz', prompt: 'jazz' },
      { typed: 'jazz, brushed drums', prompt: 'jazz, brushed drums' },
    ];
    for (const [i, c] of cases.entries()) {
      openReplace(take({ lyrics: '' }), { startSec: 10 + i, endSec: 20 });
      const dialog = await screen.findByRole('dialog', { name: 'Replace section' });
      await waitFor(() => expect(deriveTargets.sha.replace).toBe(SHA));
      await fireEvent.input(screen.getByRole('combobox', { name: 'Add new style' }), { target: { value: c.typed } });
      await fireEvent.click(screen.getByRole('button', { name: 'Replace section' }));
      if (c.prompt === undefined) {
        expect(screen.getByRole('alert').textContent).toBe('Type new lyrics or a new style for the section.');
        expect(dialog.isConnected).toBe(true);
        closeReplace();
        await flush();
        continue;
      }
      await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
      const sent = core.callsOf('generation:repaint').at(-1)!.args[0] as Record<string, unknown>;
      expect(sent.prompt).toBe(c.prompt);
    }
    expect(core.callsOf('generation:repaint')).toHaveLength(2);

    openCover(take());
    await screen.findByRole('dialog', { name: 'Cover / Remix' });
    await waitFor(() => expect(deriveTargets.sha.cover).toBe(SHA));
    await fireEvent.input(screen.getByRole('combobox', { name: 'Add new style' }), { target: { value: 'bossa nova' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Make cover' }));
    await waitFor(() => expect(core.callsOf('generation:cover')).toHaveLength(1));
    expect((core.callsOf('generation:cover')[0].args[0] as Record<string, unknown>).prompt).toBe('bossa nova');
  });

  it('Escape and the scrim close a dialog', async () => {
    installCore();
    render(DeriveDialogs, { props: { descriptor: FULL } });
    openCover(take());
    const dialog = await screen.findByRole('dialog', { name: 'Cover / Remix' });
    await fireEvent.keyDown(dialog, { key: 'Escape' });
    expect(deriveTargets.cover).toBeNull();
    openExtend(take());
    await screen.findByRole('dialog', { name: 'Extend' });
    await fireEvent.click(screen.getByRole('button', { name: 'Close Extend' }));
    expect(deriveTargets.extend).toBeNull();
  });

  it('extend keeps the choices when reopened for the same parent and seeds a prefill', async () => {
    installCore();
    render(DeriveDialogs, { props: { descriptor: FULL } });
    openExtend(take());
    await screen.findByRole('dialog', { name: 'Extend' });
    await fireEvent.click(screen.getByRole('radio', { name: 'Before' }));
    closeExtend();
    await flush();
    openExtend(take());
    await screen.findByRole('dialog', { name: 'Extend' });
    expect(screen.getByRole('radio', { name: 'Before' }).getAttribute('aria-checked')).toBe('true');
    closeExtend();
    await flush();
    openExtend(take(), 90, { seconds: 26.4, prompt: 'dark synthwave, builds into a big drop', note: '', startSec: 90 });
    await screen.findByRole('dialog', { name: 'Extend' });
    expect(screen.getByRole('radio', { name: 'After' }).getAttribute('aria-checked')).toBe('true');
    expect(screen.getByRole('radio', { name: 'Playhead' }).getAttribute('aria-checked')).toBe('true');
    expect(screen.getByRole('spinbutton').textContent).toBe('26 s');
    expect((screen.getByLabelText('Prompt') as HTMLTextAreaElement).value).toBe('dark synthwave, builds into a big drop');
  });
});

describe('the seconds stepper', () => {
  it.each([
    ['Home', 30, 10],
    ['End', 30, 120],
    ['ArrowUp', 30, 35],
    ['ArrowLeft', 30, 25],
    ['PageUp', 100, 120],
    ['PageDown', 30, 10],
  ])('%s from %d gives %d', async (key, start, want) => {
    render(SecondsStepper, { props: { value: start } });
    const spin = screen.getByRole('spinbutton');
    await fireEvent.keyDown(spin, { key });
    expect(spin.getAttribute('aria-valuenow')).toBe(String(want));
    expect(spin.getAttribute('aria-valuetext')).toBe(`${want} seconds`);
  });

  it('disables -5 s at the floor', () => {
    render(SecondsStepper, { props: { value: 10 } });
    expect((screen.getByRole('button', { name: '-5 s' }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole('button', { name: '+5 s' }) as HTMLButtonElement).disabled).toBe(false);
  });
});
