import { fireEvent, render, screen } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import { flush, held, installFakeCore } from '../../test/fakes';
import KeyTempoAction from './KeyTempoAction.svelte';
import KeyTempoDialog from './KeyTempoDialog.svelte';
import { createKeyTempoStore, type KeyTempoAsk } from './key_tempo.svelte';
import MasterAction from './MasterAction.svelte';
import {
  createMasterStore,
  gainText,
  masterErrorText,
  masterReportNote,
  masterReportRows,
  type MasterRequest,
} from './master.svelte';
import { take, REPORT } from './song_tools_fixtures';

describe('render tool stores', () => {
  it('without the call the store is unavailable and sends nothing', async () => {
    const refresh = vi.fn(async () => {});
    const store = createMasterStore(() => null, refresh);
    expect(store.phase).toBe('unavailable');
    await store.run({ trackId: 't1', preset: 'club' });
    expect(refresh).not.toHaveBeenCalled();
  });

  it('one call at a time; success keeps the result and waits for the library refresh', async () => {
    const h = held<MasterRequest>();
    let refreshed = false;
    const store = createMasterStore(
      () => h.call,
      async () => {
        await flush();
        refreshed = true;
      },
    );
    const first = store.run({ trackId: 't1', preset: 'club' });
    void store.run({ trackId: 't1', preset: 'podcast' });
    expect(store.phase).toBe('running');
    expect(h.calls).toEqual([{ trackId: 't1', preset: 'club' }]);
    store.reset();
    expect(store.phase).toBe('running');
    h.answer({ ok: true, data: { trackId: 'm1', path: '/x', report: REPORT } });
    await first;
    expect(refreshed).toBe(true);
    expect(store.phase).toBe('done');
    expect(store.result?.trackId).toBe('m1');
    store.reset();
    expect([store.phase, store.result, store.error]).toEqual(['idle', null, '']);
  });

  it.each([
    ['silent_input: loudness of silence', 'This track is silent or too short to measure, so there is nothing to master.'],
    ['gain_out_of_range: 31 dB', 'This track is too quiet or too loud to reach that target safely.'],
    ['output_unmeasurable: x', 'The mastered result could not be measured, so it was not kept.'],
    ['read_failed: gone', 'The track audio could not be read.'],
    ['write_failed: disk full', 'The mastered track could not be saved.'],
    ['dest_exists: a', 'A mastered file with that name already exists.'],
    ['unknown track 01abc', 'This track is no longer in the library.'],
    ['invalid master request', 'Mastering failed: invalid master request'],
    ['Silent_input: x', 'Mastering failed: Silent_input: x'],
  ])('master failure %s', async (error, text) => {
    expect(masterErrorText(error)).toBe(text);
    const store = createMasterStore(
      () => async () => ({ ok: false, error }),
      async () => {},
    );
    await store.run({ trackId: 't1', preset: 'streaming' });
    expect([store.phase, store.error]).toEqual(['error', text]);
  });

  it('a not_ported or unavailable answer switches the tool off; a thrown call is a failure', async () => {
    for (const error of ['not_ported: media', 'join unavailable']) {
      const store = createMasterStore(
        () => async () => ({ ok: false, error }),
        async () => {},
      );
      await store.run({ trackId: 't1', preset: 'streaming' });
      expect(store.phase).toBe('unavailable');
      store.reset();
      expect(store.phase).toBe('unavailable');
    }
    const thrown = createMasterStore(
      () => async () => Promise.reject(new Error('socket closed')),
      async () => {},
    );
    await thrown.run({ trackId: 't1', preset: 'streaming' });
    expect(thrown.error).toBe('Mastering failed: socket closed');
  });

  it('key and tempo sends the clamped wire request and words its failures', async () => {
    const sent: unknown[] = [];
    const store = createKeyTempoStore(
      () => async (r: KeyTempoAsk) => {
        sent.push(r);
        return { ok: false, error: 'render_failed: engine' };
      },
      async () => {},
    );
    await store.run({ trackId: 't1', semitones: 7.6, tempoPct: Number.NaN });
    expect(sent).toEqual([{ trackId: 't1', semitones: 6, tempoPct: 100, keepFormant: true }]);
    expect(store.error).toBe('The new version could not be rendered.');
  });
});

describe('master report', () => {
  it.each([
    [0.04, '0.0 dB'],
    [3.26, '+3.3 dB'],
    [-0.04, '0.0 dB'],
    [-2.25, '-2.3 dB'],
    [null, '\u2013 dB'],
  ])('gain %s reads %s', (db, text) => expect(gainText(db)).toBe(text));

  it('rows in order, minus zero as 0.0, and no note when the target was reached', () => {
    expect(masterReportRows({ ...REPORT, inputLufs: -0.04 })).toEqual([
      { label: 'Target', value: '-14.0 LUFS' },
      { label: 'Loudness in', value: '0.0 LUFS' },
      { label: 'Loudness out', value: '-14.0 LUFS' },
      { label: 'True peak in', value: '-3.2 dBTP' },
      { label: 'True peak out', value: '-1.1 dBTP' },
      { label: 'Gain applied', value: '+3.3 dB' },
    ]);
    expect(masterReportNote(REPORT)).toBe('');
    expect(masterReportNote({ ...REPORT, targetReached: false, outputLufs: -15.46 })).toBe(
      'This track could not get all the way to -14.0 LUFS without going over the -1.0 dBTP peak limit, so it stopped at -15.5 LUFS.',
    );
  });
});

describe('song tool components', () => {
  it('the Master button shows only with its gate at exactly "1"', () => {
    const store = createMasterStore(
      () => async () => ({ ok: true, data: {} }),
      async () => {},
    );
    for (const value of [null, 'true', '0']) {
      if (value === null) localStorage.removeItem('quarn.gate.master');
      else localStorage.setItem('quarn.gate.master', value);
      const r = render(MasterAction, { props: { track: take(), store, open: () => {} } });
      expect(screen.queryByRole('button', { name: 'Master' })).toBeNull();
      r.unmount();
    }
    localStorage.setItem('quarn.gate.master', '1');
    render(MasterAction, { props: { track: take(), store, open: () => {} } });
    expect(screen.getByRole('button', { name: 'Master' })).toBeTruthy();
  });

  it('masters once however often it is pressed, stays open while running, and opens the new track', async () => {
    const h = held<MasterRequest>();
    const store = createMasterStore(
      () => h.call,
      async () => {},
    );
    const open = vi.fn();
    render(MasterAction, { props: { track: take(), store, enabled: true, open } });
    await fireEvent.click(screen.getByRole('button', { name: 'Master' }));
    const dialog = screen.getByRole('dialog', { name: 'Master Night drive' });
    expect(dialog.textContent).toContain('Makes a new, louder-matched copy. This track stays as it is.');
    await fireEvent.click(screen.getByRole('radio', { name: 'Club -9' }));
    const go = screen.getAllByRole('button', { name: 'Master' }).find((b) => dialog.contains(b))!;
    await fireEvent.click(go);
    await fireEvent.click(go);
    expect(h.calls).toEqual([{ trackId: 't1', preset: 'club' }]);
    expect(dialog.getAttribute('aria-busy')).toBe('true');
    expect(screen.getByRole('status').textContent).toBe('Mastering. This can take a moment.');
    await fireEvent.keyDown(dialog, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).not.toBeNull();
    h.answer({ ok: true, data: { trackId: 'm1', path: '/m', report: { ...REPORT, gainDb: 0.04 } } });
    await screen.findByText('Mastered track added to your library.');
    expect(screen.getByText('Gain applied').nextElementSibling?.textContent).toBe('0.0 dB');
    expect(screen.getByRole('button', { name: 'Master again' })).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Open mastered track' }));
    expect(open).toHaveBeenCalledWith('m1');
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('a master failure shows its text as an alert', async () => {
    const store = createMasterStore(
      () => async () => ({ ok: false, error: 'silent_input: no audio' }),
      async () => {},
    );
    render(MasterAction, { props: { track: take(), store, enabled: true, initiallyOpen: true, open: () => {} } });
    const dialog = screen.getByRole('dialog');
    await fireEvent.click(screen.getAllByRole('button', { name: 'Master' }).find((b) => dialog.contains(b))!);
    expect((await screen.findByRole('alert')).textContent).toBe(
      'This track is silent or too short to measure, so there is nothing to master.',
    );
  });

  it('the key and tempo button follows the page API, with no gate', async () => {
    installFakeCore({});
    const store = createKeyTempoStore(undefined, async () => {});
    const r = render(KeyTempoAction, { props: { track: take(), store, open: () => {} } });
    expect(screen.getByRole('button', { name: 'Key and tempo' })).toBeTruthy();
    r.unmount();
    render(KeyTempoAction, { props: { track: take(), store: createKeyTempoStore(() => null), open: () => {} } });
    expect(screen.queryByRole('button', { name: 'Key and tempo' })).toBeNull();
  });

  it('the key and tempo dialog starts clamped, refuses no change, and reports the new version', async () => {
    const h = held<KeyTempoAsk>();
    const store = createKeyTempoStore(
      () => h.call,
      async () => {},
    );
    const onopen = vi.fn();
    render(KeyTempoDialog, { props: { track: take(), store, initialTempoPct: 150, onopen, onclose: () => {} } });
    const tempo = screen.getByRole('slider', { name: 'Tempo in percent of the original' });
    expect(tempo.getAttribute('aria-valuetext')).toBe('130 %');
    const key = screen.getByRole('slider', { name: 'Key change in semitones' });
    expect(key.getAttribute('aria-valuetext')).toBe('Original key');
    const create = screen.getByRole('button', { name: 'Create version' }) as HTMLButtonElement;
    expect(create.disabled).toBe(false);
    await fireEvent.keyDown(tempo, { key: 'PageDown' });
    await fireEvent.keyDown(tempo, { key: 'PageDown' });
    await fireEvent.keyDown(tempo, { key: 'PageDown' });
    expect(tempo.getAttribute('aria-valuetext')).toBe('100 % (original)');
    expect(create.disabled).toBe(true);
    await fireEvent.keyDown(key, { key: 'ArrowLeft' });
    expect(key.getAttribute('aria-valuetext')).toBe('-1 semitone');
    await fireEvent.click(screen.getByRole('switch', { name: /Keep voice character/ }));
    await fireEvent.click(create);
    expect(h.calls).toEqual([{ trackId: 't1', semitones: -1, tempoPct: 100, keepFormant: false }]);
    expect(screen.getByRole('status').textContent).toBe('Rendering the new version. This can take a moment.');
    h.answer({ ok: true, data: { trackId: 'v2', path: '/v', bpm: 119.6, key: 'G minor', semitones: -1, tempoPct: 100 } });
    const report = await screen.findByRole('region', { name: 'New version added to your library.' });
    const rows = [...report.querySelectorAll('dt')].map((dt) => [dt.textContent, dt.nextElementSibling?.textContent]);
    expect(rows).toEqual([
      ['Tempo', '120 BPM'],
      ['Key', 'G minor'],
      ['Change', '-1 semitone, 100 % (original)'],
    ]);
    // Tempo and key are measured on the new audio by the music analysis, not by the providers.
    expect([...report.querySelectorAll('dd')].map((dd) => dd.getAttribute('title'))).toEqual([
      'Measured on the rendered audio by the music analysis',
      'Measured on the rendered audio by the music analysis',
      null,
    ]);
    await fireEvent.click(screen.getByRole('button', { name: 'Open new version' }));
    expect(onopen).toHaveBeenCalledWith('v2');
  });
});
