import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { describe, expect, it } from 'vitest';
import { fakeHost, installFakeCore, type Answer } from '../../test/fakes';
import { createWevoNative } from '../core/wevo';
import { defaultForm, packRequest, packSummary, SamplePackRun, zipName, type PackForm } from './pack.svelte';
import SamplePackAction from './SamplePackAction.svelte';

const form = (patch: Partial<PackForm> = {}): PackForm => ({ ...defaultForm(null), ...patch });
const facts = { prompt: ' dusty breaks ', preset: 'turbo-validated', bpm: 92 as number | null };

describe('the pack request', () => {
  it.each([
    { f: {}, x: { bpm: null }, out: { bpm: 120, bars: 4, count: 16 } },
    { f: {}, x: { bpm: 500 }, out: { bpm: 400, bars: 4, count: 16 } },
    { f: {}, x: { bpm: 0.2 }, out: { bpm: 1, bars: 4, count: 16 } },
    { f: { count: 0 }, x: {}, out: { bpm: 92, bars: 4, count: 1 } },
    { f: { count: 40 }, x: {}, out: { bpm: 92, bars: 4, count: 32 } },
    { f: { count: null }, x: {}, out: { bpm: 92, bars: 4, count: 16 } },
    { f: { bars: 65.4 }, x: {}, out: { bpm: 92, bars: 64, count: 16 } },
    { f: { bars: NaN }, x: {}, out: { bpm: 92, bars: 4, count: 16 } },
    { f: { bars: 2.5 }, x: { bpm: 91.5 }, out: { bpm: 92, bars: 3, count: 16 } },
  ])('$f with $x gives $out', ({ f, x, out }) => {
    expect(packRequest(form(f), { ...facts, ...x })).toEqual({
      ok: true,
      request: { prompt: 'dusty breaks', key: 'A minor', name: 'Pack', preset: 'turbo-validated', ...out },
    });
  });

  it.each([
    { f: {}, prompt: '  ', error: 'Write a prompt first.' },
    { f: { key: ' ' }, prompt: 'x', error: 'Give the pack a key.' },
    { f: { name: '' }, prompt: 'x', error: 'Give the pack a name.' },
  ])('refuses with "$error"', ({ f, prompt, error }) => {
    expect(packRequest(form(f), { ...facts, prompt })).toEqual({ ok: false, error });
  });

  it('defaults: 16 loops, the loop bars rounded (else 4), A minor, Pack', () => {
    expect(defaultForm(7.6)).toEqual({ count: 16, bars: 8, key: 'A minor', name: 'Pack' });
    expect(defaultForm(0)).toEqual({ count: 16, bars: 4, key: 'A minor', name: 'Pack' });
  });

  it('summaries count loops and name the zip', () => {
    expect(packSummary({ files: new Array(15).fill('f'), zip: '', partialNote: 'stopped early', failures: [] })).toBe(
      '15 loops + zip; stopped early',
    );
    expect(packSummary({ files: ['f'], zip: '', failures: [] })).toBe('1 loop + zip');
    expect(zipName('C:\\packs\\Pack\\Pack.zip')).toBe('Pack.zip');
    expect(zipName('/p/Pack/Pack.zip')).toBe('Pack.zip');
  });
});

/** The pack channels run through the shell's gesture command, the cancel goes to the Core. */
function shellCore(gesture: (channel: string, args: unknown[]) => unknown, answers: Record<string, Answer> = {}) {
  const host = fakeHost({ core_gesture: (a: { channel: string; args: unknown[] }) => gesture(a.channel, a.args) });
  const core = installFakeCore(answers, createWevoNative(host));
  return { host, core };
}

describe('running a pack', () => {
  it('builds through the shell, shows the result and reveals the folder', async () => {
    const result = {
      files: ['a.wav', 'b.wav'],
      zip: '/data/packs/Dusty/Dusty.zip',
      failures: [{ index: 3, message: 'engine stopped' }],
    };
    const { host } = shellCore((channel) =>
      channel === 'media:sample-pack' ? { ok: true, data: result } : { ok: true, data: null },
    );
    const run = new SamplePackRun(() => true);
    render(SamplePackAction, { prompt: 'dusty breaks', preset: 'p', bpm: 92, bars: 2, run });
    await fireEvent.click(screen.getByRole('button', { name: 'Make sample pack' }));
    const dialog = screen.getByRole('dialog', { name: 'Make sample pack' });
    expect(dialog.textContent).toContain('Makes several loops from this prompt at 92 BPM, cut to the bar, plus a zip.');
    const loops = screen.getByLabelText('Loops') as HTMLInputElement;
    expect(document.activeElement).toBe(loops);
    expect((screen.getByLabelText('Bars') as HTMLInputElement).value).toBe('2');

    await fireEvent.input(screen.getByLabelText('Key'), { target: { value: '  ' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Make pack' }));
    expect(screen.getByRole('alert').textContent).toBe('Give the pack a key.');
    await fireEvent.input(screen.getByLabelText('Key'), { target: { value: 'D minor' } });
    await fireEvent.input(loops, { target: { value: '40' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Make pack' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    await waitFor(() => expect(screen.getByText('2 loops + zip')).toBeTruthy());
    expect(screen.getByText('Dusty.zip')).toBeTruthy();
    expect(screen.getByText('Loop 3 failed: engine stopped')).toBeTruthy();
    const sent = host.commands.find((c) => c.cmd === 'core_gesture');
    expect(sent?.args).toEqual({
      channel: 'media:sample-pack',
      args: [{ prompt: 'dusty breaks', key: 'D minor', bpm: 92, bars: 2, count: 32, name: 'Pack', preset: 'p' }],
    });

    await fireEvent.click(screen.getByRole('button', { name: 'Show folder' }));
    await waitFor(() =>
      expect(host.commands.filter((c) => c.cmd === 'core_gesture').map((c) => (c.args as { channel: string }).channel)).toContain(
        'media:sample-pack-reveal',
      ),
    );
    await fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(screen.queryByText('2 loops + zip')).toBeNull();
  });

  it('a running pack can be stopped; the stop goes to the Core', async () => {
    let finish!: (v: unknown) => void;
    const { core } = shellCore(() => new Promise((r) => (finish = r)), { 'media:sample-pack-cancel': { ok: true, data: null } });
    const run = new SamplePackRun(() => true);
    render(SamplePackAction, { prompt: 'p', preset: 'x', run });
    await fireEvent.click(screen.getByRole('button', { name: 'Make sample pack' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Make pack' }));
    await waitFor(() => expect(screen.getByText('Making the sample pack; loops show in the queue.')).toBeTruthy());
    await fireEvent.click(screen.getByRole('button', { name: 'Stop pack' }));
    await waitFor(() => expect(core.callsOf('media:sample-pack-cancel')).toHaveLength(1));
    finish({ ok: false, error: 'sample pack cancelled' });
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('sample pack cancelled'));
    expect(run.phase).toBe('error');
  });

  it('an answer holding not_ported hides the action for good, without an error', async () => {
    shellCore(() => ({ ok: false, error: 'media:sample-pack: not_ported' }));
    const run = new SamplePackRun(() => true);
    render(SamplePackAction, { prompt: 'p', preset: 'x', run });
    await fireEvent.click(screen.getByRole('button', { name: 'Make sample pack' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Make pack' }));
    await waitFor(() => expect(screen.queryByRole('region', { name: 'Sample pack' })).toBeNull());
    expect(run.available).toBe(false);
    expect(run.phase).toBe('idle');
    expect(run.error).toBeNull();
  });

  it('the dialog names the tempo (120 without one) and breaks its hint before "its turn"', async () => {
    installFakeCore({});
    render(SamplePackAction, { prompt: 'p', preset: 'x', run: new SamplePackRun(() => true) });
    await fireEvent.click(screen.getByRole('button', { name: 'Make sample pack' }));
    const hint = screen.getByText(/Makes several loops from this prompt/);
    const lines = hint.innerHTML.split(/<br\s*\/?>/).map((l) => l.replace(/\s+/g, ' ').trim());
    expect(lines).toEqual([
      'Makes several loops from this prompt at 120 BPM, cut to the bar, plus a zip. Each loop waits',
      'its turn in the queue.',
    ]);
  });

  it('is disabled without a prompt and absent without the shell', async () => {
    installFakeCore({});
    render(SamplePackAction, { prompt: ' ', preset: 'x', run: new SamplePackRun(() => true) });
    expect((screen.getByRole('button', { name: 'Make sample pack' }) as HTMLButtonElement).disabled).toBe(true);
    expect(new SamplePackRun(() => false).available).toBe(false);
  });
});
