import { fireEvent, render, screen, waitFor, within } from '@testing-library/svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { flush, installFakeCore } from '../../../test/fakes';
import type { Reply } from '../../core/reply';
import type { LibraryTrack } from '../../core/types';
import { curationSlot } from '../../features/library_modules';
import { jobStatus, providerState } from '../../processors/providers';
import {
  audioFactRows,
  durationRows,
  engineTargetRows,
  generationRows,
  provenanceNotice,
  requestSection,
  showsAnalyze,
  targetRows,
  type TrackDetail,
} from '../../library/detail';
import { DetailController, type DetailApi, type Timers } from './detail_controller.svelte';
import { chainNodes, createLineageState, detailOf, hasLineage, operationLabel } from '../../library/lineage.svelte';
import { errorKind, externalSummary, newestFailureTail, offeredPlugins, recordText, reportSummary } from './reports';
import { remixFromDetail } from './remix';
import { remixFallback } from '../screen/view_logic';
import TrackDrawer from './TrackDrawer.svelte';
import type { LineageView } from '../../core/channel_records';
import type { TrackAttachment } from '../../core/types';

const row = (id: string, extra: Partial<LibraryTrack> = {}): LibraryTrack => ({
  id,
  name: `Take ${id}`,
  prompt: 'warm house',
  createdAt: 1,
  rating: 0,
  format: 'wav',
  tags: [],
  ...extra,
});

const detailOfRow = (extra: Partial<TrackDetail> = {}, track: Partial<LibraryTrack> = {}): TrackDetail => ({
  track: row('t1', track),
  provenance: 'recorded',
  ...extra,
});

afterEach(() => {
  localStorage.clear();
  curationSlot.set(null);
});

describe('detail rows', () => {
  it.each([
    ['recorded', null],
    ['imported', 'This track was imported, so it has audio facts but no Quarn generation recipe.'],
    ['legacy', 'This track predates bounded generation records. Available library and audio facts are shown.'],
    [undefined, 'This track predates bounded generation records. Available library and audio facts are shown.'],
  ])('provenance %s gives its notice', (p, want) => {
    expect(provenanceNotice(p)).toBe(want);
  });

  it.each([
    [{ status: 'queued' }, 'Queued'],
    [{ status: 'running', progress: 0 }, 'Running'],
    [{ status: 'running', progress: 0.426 }, 'Running (43%)'],
    [{ status: 'done' }, 'Completed'],
    [{ status: 'cancelled' }, 'Cancelled'],
    [{ status: 'error' }, 'Failed'],
    [{ status: 'stalled' }, 'Failed'],
  ])('job %j reads %s', (job, want) => {
    expect(jobStatus(job)).toBe(want);
  });

  it('lists the advanced settings of an object in order and none of a list', () => {
    const base = {
      operation: 'music.text2music',
      provider_id: 'ace',
      engine_family: 'ace-step',
      model_id: 'm',
      model_revision: 'r2',
      descriptor_hash: 'abc',
      preview_output: 'mp3',
    };
    expect(engineTargetRows({ ...base, advanced: '{"b":1,"a":"x"}' })).toEqual([
      { label: 'Operation', value: 'music.text2music' },
      { label: 'Provider', value: 'ace (ace-step)' },
      { label: 'Model', value: 'm@r2' },
      { label: 'Signed capabilities', value: 'abc', code: true },
      { label: 'b', value: '1' },
      { label: 'a', value: 'x' },
      { label: 'Preview output', value: 'kept (mp3)' },
    ]);
    expect(engineTargetRows({ advanced: '[1,2]' })).toEqual([]);
    expect(engineTargetRows({ advanced: 'not json' })).toEqual([]);
    expect(engineTargetRows({ descriptor_hash: '0123456789abcdef' })[0].value).toBe('0123456789ab');
  });

  it('reads requested settings from the request, else the row, and resolved ones from the first recipe', () => {
    const d = detailOfRow(
      {
        generation: {
          request: { prompt: 'p', config: { bpm: 120, keyscale: 'A minor', steps: 8 } },
          resolvedRecipes: [{ bpm: 121, keyscale: { x: 1 } }],
        },
      },
      { config: { bpm: 90 } },
    );
    expect(targetRows(d).map((r) => r.value)).toEqual(['120', 'A minor', '121', 'Not recorded']);
    expect(targetRows(detailOfRow({}, { config: { bpm: 90 } })).map((r) => r.value)).toEqual([
      '90',
      'Not recorded',
      'Not recorded',
      'Not recorded',
    ]);
    expect(requestSection(d)).toEqual({ prompt: 'p', lyrics: null, settings: [{ label: 'steps', value: '8' }] });
  });

  it('writes durations with three decimals or Unavailable', () => {
    const d = detailOfRow(
      { analysis: { audible: { audibleDurationSec: 9.5 } } },
      { requestedDurationSec: 10, durationSec: 10.0004, audio: { durationSec: 10.25 } },
    );
    expect(durationRows(d).map((r) => r.value)).toEqual(['10.000 s', '10.250 s', '9.500 s']);
    expect(durationRows(detailOfRow()).map((r) => r.value)).toEqual(['Unavailable', 'Unavailable', 'Unavailable']);
  });

  it('lists the generation facts with the seed fallbacks and the adapter scale', () => {
    const g = { request: { preset: 'fast' }, engine: { pluginId: 'ace', pluginVersion: '1.2.0' }, jobId: 'j1' };
    expect(generationRows(g, { seed: 7, lm_model: 'lm', synth_model: 'dit', adapter: 'lofi' })).toEqual([
      { label: 'Profile', value: 'fast' },
      { label: 'Seed', value: '7' },
      { label: 'Engine', value: 'ace 1.2.0' },
      { label: 'Job', value: 'j1' },
      { label: 'LM model', value: 'lm' },
      { label: 'DiT model', value: 'dit' },
      { label: 'Adapter', value: 'lofi at 1' },
    ]);
    expect(generationRows(g, null)[1].value).toBe('random');
  });

  it('writes audio facts', () => {
    const d = detailOfRow(
      { analysis: { peakAmplitude: 0.5, rmsAmplitude: 0.1234567, clippedSamples: 0, audible: { leadingSilenceSec: 0.1 } } },
      { audio: { codec: 'pcm', containerBytes: 2097152, sampleRateHz: 48000, channels: 2, bitsPerSample: 24 } },
    );
    const rows = Object.fromEntries(audioFactRows(d).map((r) => [r.label, r.value]));
    expect(rows).toMatchObject({
      Format: 'pcm',
      Size: `2.00 MiB (${(2097152).toLocaleString()} bytes)`,
      Channels: '2',
      'Bit depth': '24',
      Peak: '0.500000',
      RMS: '0.123457',
      'Clipped samples': '0',
      'Leading silence': '0.100 s',
      'Trailing silence': 'Unavailable',
    });
  });

  it('offers the analyze button only for an unanalysed WAV', () => {
    expect(showsAnalyze(detailOfRow())).toBe(true);
    expect(showsAnalyze(detailOfRow({}, { format: 'WAV' }))).toBe(true);
    expect(showsAnalyze(detailOfRow({}, { format: 'flac' }))).toBe(false);
    expect(showsAnalyze(detailOfRow({ processorResults: [{ capability: 'bpm-detect', value: { bpm: 1 } }] }))).toBe(false);
  });

  it.each([
    [{ defaults: {}, providers: [], acknowledgements: {} }, 'No approved BPM detector is installed. Detection is off.'],
    [
      { defaults: { 'bpm-detect': 'gone' }, providers: [], acknowledgements: {} },
      'The selected provider (gone) is unavailable. Detection is off until it returns.',
    ],
    [
      { defaults: {}, providers: [{ id: 'b', capabilities: ['bpm-detect'] }], acknowledgements: {} },
      'Detection is off. Select an installed BPM provider to enable it.',
    ],
    [
      { defaults: { 'bpm-detect': 'b' }, providers: [{ id: 'b', capabilities: ['bpm-detect'] }], acknowledgements: {} },
      'Using b. Results stay labeled with its version.',
    ],
  ])('provider state %#', (settings, want) => {
    expect(providerState(settings as never, 'bpm-detect')).toBe(want);
  });

  it('remixes from the recorded request, else from the row', () => {
    expect(remixFallback(row('a'))).toEqual({ prompt: 'warm house', durationSec: 30, preset: 'fast' });
    expect(remixFallback(row('a', { requestedDurationSec: 41.6, seed: 3, lyrics: 'la', preset: 'hq' }))).toEqual({
      prompt: 'warm house',
      durationSec: 42,
      preset: 'hq',
      seed: 3,
      lyrics: 'la',
    });
    expect(remixFromDetail(detailOfRow({ generation: { request: { prompt: 'rec', seed: 9, durationSec: 20 } } }))).toEqual({
      prompt: 'rec',
      seed: 9,
      durationSec: 20,
    });
  });
});

class ManualTimers implements Timers {
  pending = new Map<number, () => void>();
  private next = 1;
  set(fn: () => void) {
    const id = this.next++;
    this.pending.set(id, fn);
    return id;
  }
  clear(h: unknown) {
    this.pending.delete(h as number);
  }
  fire() {
    const fns = [...this.pending.values()];
    this.pending.clear();
    fns.forEach((f) => f());
  }
}

function scriptedApi(details: Reply<unknown>[], extra: Partial<DetailApi> = {}) {
  const calls: string[] = [];
  const api: DetailApi = {
    detail: async () => {
      calls.push('detail');
      return details.length > 1 ? details.shift()! : details[0];
    },
    analyze: async () => {
      calls.push('analyze');
      return { ok: true, data: null };
    },
    retry: async (_id, cap) => {
      calls.push(`retry:${cap}`);
      return { ok: true, data: null };
    },
    ...extra,
  };
  return { api, calls };
}

const running = (progress: number): TrackDetail =>
  detailOfRow({ processorJobs: [{ id: 'j', capabilities: ['bpm-detect'], status: 'running', progress }] });

describe('the detail controller', () => {
  it('polls about once a second while a job runs and stops when none runs', async () => {
    const timers = new ManualTimers();
    const { api, calls } = scriptedApi([
      { ok: true, data: running(0.1) },
      { ok: true, data: running(0.5) },
      { ok: true, data: detailOfRow() },
    ]);
    const c = new DetailController('t1', api, timers);
    await c.load();
    expect(c.detail?.processorJobs?.[0].progress).toBe(0.1);
    expect(timers.pending.size).toBe(1);
    timers.fire();
    await flush();
    expect(c.detail?.processorJobs?.[0].progress).toBe(0.5);
    timers.fire();
    await flush();
    expect(c.detail?.processorJobs).toBeUndefined();
    expect(timers.pending.size).toBe(0);
    expect(calls).toEqual(['detail', 'detail', 'detail']);
  });

  it('disposing cancels the poll and drops a late reply', async () => {
    const timers = new ManualTimers();
    let release!: (r: Reply<unknown>) => void;
    const { api } = scriptedApi([{ ok: true, data: running(0) }]);
    const c = new DetailController('t1', api, timers);
    await c.load();
    c.dispose();
    expect(timers.pending.size).toBe(0);
    const late = new DetailController('t1', { ...api, detail: () => new Promise((r) => (release = r)) }, timers);
    const p = late.load();
    late.dispose();
    release({ ok: true, data: detailOfRow() });
    await p;
    expect(late.detail).toBeNull();
  });

  it('a failed first load shows the fixed text; a failed refresh keeps the detail quietly', async () => {
    const timers = new ManualTimers();
    const first = new DetailController('t1', scriptedApi([{ ok: false, error: 'unknown track t1' }]).api, timers);
    await first.load();
    expect(first.error).toBe("Track details couldn't be loaded. Close and reopen the track.");
    expect(first.loading).toBe(false);
    const { api } = scriptedApi([
      { ok: true, data: running(0.2) },
      { ok: false, error: 'boom' },
    ]);
    const c = new DetailController('t1', api, timers);
    await c.load();
    timers.fire();
    await flush();
    expect(c.error).toBeNull();
    expect(c.detail?.processorJobs?.[0].progress).toBe(0.2);
  });

  it('ignores a second retry while one runs, and shows refusals of the actions', async () => {
    let release!: () => void;
    const { api, calls } = scriptedApi([{ ok: true, data: detailOfRow() }], {
      retry: async () => {
        calls.push('retry');
        await new Promise<void>((r) => (release = r));
        return { ok: false, error: 'nope' };
      },
      analyze: async () => ({ ok: false, error: 'nope' }),
    });
    const c = new DetailController('t1', api, new ManualTimers());
    await c.load();
    const p = c.retry('bpm-detect');
    expect(c.retrying).toBe('bpm-detect');
    await c.retry('key-detect');
    release();
    await p;
    expect(calls.filter((x) => x === 'retry')).toHaveLength(1);
    expect(c.error).toBe("Analysis couldn't be retried. Try again.");
    expect(c.retrying).toBeNull();
    await c.analyze();
    expect(c.error).toBe("This track couldn't be analyzed. Try again.");
  });
});

describe('lineage wording', () => {
  const chain = (rows: Partial<LibraryTrack & { lineage: object }>[]): LineageView => ({
    chain: rows.map((r, i) => ({ ...row(`c${i}`), ...r }) as LineageView['chain'][number]),
    derivatives: [],
  });

  it.each([
    ['extend', 'Extended'],
    ['repaint', 'Replaced a section'],
    ['cover', 'Cover'],
    ['cover-nofsq', 'Close remix'],
    ['key-tempo', 'key-tempo'],
  ])('operation %s reads %s', (op, want) => expect(operationLabel(op)).toBe(want));

  it('reads region and strength', () => {
    expect(detailOf({ region: { startSec: 12.34, endSec: 20 }, strength: 0.4 })).toBe('12.3 s to 20 s, keeps 40% of the source');
    expect(detailOf({ operation: 'cover' })).toBeUndefined();
  });

  it('starts a removed-parent chain with Original and shows no panel for a lone take', () => {
    const removed = chain([{ lineage: { operation: 'extend', parentRemoved: true } }]);
    expect(hasLineage(removed)).toBe(true);
    expect(chainNodes(removed)[0]).toMatchObject({ made: 'Original', current: true });
    expect(hasLineage(chain([{}]))).toBe(false);
    const two = chain([{}, { lineage: { operation: 'repaint', region: { startSec: 1, endSec: 2 } } }]);
    expect(chainNodes(two).map((n) => [n.made, n.detail, n.current])).toEqual([
      ['Original', undefined, false],
      ['Replaced a section', '1 s to 2 s', true],
    ]);
  });

  it('makes no lineage call with the gate off, and keeps only the newest reply', async () => {
    const call = vi.fn(async (id: string) => ({ ok: true as const, data: { chain: [row(id)], derivatives: [] } }));
    const off = createLineageState(
      () => call,
      () => false,
    );
    await off.show('a');
    expect(call).not.toHaveBeenCalled();
    let release!: () => void;
    const slow = vi.fn(async (id: string) => {
      if (id === 'a') await new Promise<void>((r) => (release = r));
      return { ok: true as const, data: { chain: [row(id)], derivatives: [] } };
    });
    const on = createLineageState(
      () => slow,
      () => true,
    );
    const first = on.show('a');
    await on.show('b');
    release();
    await first;
    expect(on.view?.chain[0].id).toBe('b');
  });

  it('keeps the lineage shown while the same take is read again, and after a read that fails', async () => {
    let derivatives = 0;
    let fail = false;
    const waiting: (() => void)[] = [];
    const call = vi.fn(async (id: string) => {
      await new Promise<void>((r) => waiting.push(r));
      if (fail) return { ok: false as const, error: 'gone' };
      return {
        ok: true as const,
        data: { chain: [row(id)], derivatives: Array.from({ length: derivatives }, (_, i) => row(`d${i}`)) },
      };
    });
    const lineage = createLineageState(
      () => call,
      () => true,
    );
    const answer = async (read: Promise<void>) => {
      await vi.waitFor(() => expect(waiting.length).toBe(1));
      waiting.shift()!();
      await read;
    };
    await answer(lineage.show('a'));
    expect(lineage.view?.derivatives).toEqual([]);
    derivatives = 1;
    const again = lineage.refresh('a');
    await vi.waitFor(() => expect(waiting.length).toBe(1));
    expect(lineage.view?.derivatives).toEqual([]);
    await answer(again);
    expect(lineage.view?.derivatives.map((d) => d.id)).toEqual(['d0']);
    fail = true;
    await answer(lineage.refresh('a'));
    expect(lineage.view?.derivatives.map((d) => d.id)).toEqual(['d0']);
  });
});

describe('report wording', () => {
  const report = (extra: Partial<TrackAttachment>): TrackAttachment => ({
    trackId: 't',
    pluginId: 'p',
    pluginVersion: '1',
    kind: 'report',
    contentSha256: 'x',
    reportJson: null,
    reportMd: null,
    summary: null,
    error: null,
    stderrTail: '',
    createdAt: 1,
    status: 'ok',
    ...extra,
  });

  it('offers only plug-ins that apply to tracks', () => {
    expect(
      offeredPlugins([
        { id: 'a', name: 'A', capabilities: [{ appliesTo: ['track'] }] },
        { id: 'b', name: 'B', capabilities: [{ appliesTo: ['stem'] }] },
        { id: 'c', name: 'C' },
      ]).map((p) => p.id),
    ).toEqual(['a']);
    expect(offeredPlugins(null)).toEqual([]);
  });

  it.each([
    ['tool_plugin_timeout: took 600 s', 'timeout'],
    ['tool_plugin_error: bad input', 'plugin'],
    ['spawn failed', 'failed'],
  ])('%s is a %s error', (text, kind) => expect(errorKind(text)).toBe(kind));

  it('summarises reports and picks the newest failure', () => {
    expect(
      reportSummary(
        report({ summary: { integratedLufs: -14.04, truePeakDbtp: -1.06, tempoBpm: 119.6, key: 'A minor', findings: 2 } }),
      ),
    ).toBe('-14.0 LUFS, -1.1 dBTP, 120 BPM, A minor, 2 findings');
    expect(reportSummary(report({ status: 'error', error: { code: 'tool_plugin_error', message: 'bad' } }))).toBe('bad');
    expect(reportSummary(report({ status: 'error' }))).toBe('Failed');
    expect(
      newestFailureTail(
        [
          report({ status: 'error', createdAt: 1, stderrTail: 'old' }),
          report({ status: 'error', createdAt: 5, stderrTail: 'new' }),
          report({ createdAt: 9 }),
        ],
        'p',
      ),
    ).toBe('new');
  });

  it('summarises external analyses and shows the report as text', () => {
    expect(
      externalSummary({
        recordId: 'r',
        tool: { id: 't', version: '1' },
        receivedAt: 0,
        summary: { bpm: 128, key: 'Am', lufsIntegrated: -9.25 },
      }),
    ).toBe('128.0 BPM / Am / -9.3 LUFS');
    expect(externalSummary({ recordId: 'r', tool: { id: 't', version: '1' }, receivedAt: 0 })).toBe('No summary values');
    expect(recordText({ record: { reportMarkdown: '# <b>hi</b>' }, data: {} })).toBe('# <b>hi</b>');
    expect(recordText({ record: {}, data: { a: 1 } })).toBe('{\n  "a": 1\n}');
  });
});

describe('the drawer', () => {
  function mount(details: Reply<unknown>[], extra: Partial<DetailApi> = {}) {
    installFakeCore({
      'library:list': { ok: true, data: [] },
      'stems:track': { ok: true, data: { sets: [] } },
      'stems:snapshot': { ok: true, data: { settings: { backend: 'auto' }, providers: [] } },
      'catalog:list': { ok: true, data: { plugins: [] } },
    });
    const { api, calls } = scriptedApi(details, extra);
    const onclose = vi.fn();
    const opener = document.createElement('button');
    opener.textContent = 'Open';
    document.body.append(opener);
    opener.focus();
    const r = render(TrackDrawer, { props: { trackId: 't1', onclose, api } });
    return { ...r, onclose, calls, opener };
  }

  it('lays out a recorded take and returns focus to the opener when it goes', async () => {
    const detail = detailOfRow(
      {
        generation: {
          request: { prompt: 'warm <b>house</b>', preset: 'fast', seed: 5, config: { bpm: 124 } },
          engine: { pluginId: 'ace', pluginVersion: '1.0.0' },
          jobId: 'job-1',
          phases: [{ phase: 'synth', engineJobId: 'e1', durationMs: 1500 }],
          trace: [{ event: 'started', phase: 'synth' }],
          resolvedRecipes: [{ bpm: 124, keyscale: 'C major' }],
        },
      },
      { durationSec: 12 },
    );
    const { onclose, opener, unmount } = mount([{ ok: true, data: detail }]);
    const dialog = await screen.findByRole('dialog', { name: 'Take t1' });
    expect(document.activeElement).toBe(dialog);
    expect(within(dialog).getByText('warm <b>house</b>')).toBeTruthy();
    expect(within(dialog).getByText('ace 1.0.0')).toBeTruthy();
    expect(within(dialog).getByText('synth (e1)')).toBeTruthy();
    expect(within(dialog).getByText('started: synth')).toBeTruthy();
    expect(within(dialog).getByRole('button', { name: 'Analyze BPM and key' })).toBeTruthy();
    expect(within(dialog).queryByText(/predates bounded/)).toBeNull();
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(onclose).toHaveBeenCalledTimes(1);
    unmount();
    expect(document.activeElement).toBe(opener);
    opener.remove();
  });

  it('shows the load failure in place of the content and the job states of an imported take', async () => {
    const { unmount } = mount([{ ok: false, error: 'unknown track t1' }]);
    expect((await screen.findByRole('alert')).textContent).toBe("Track details couldn't be loaded. Close and reopen the track.");
    expect(screen.getByRole('heading', { name: 'Loading track' })).toBeTruthy();
    unmount();
    const imported = detailOfRow(
      {
        provenance: 'imported',
        processorJobs: [
          {
            id: 'j1',
            capabilities: ['bpm-detect', 'key-detect'],
            status: 'error',
            pluginId: 'beat',
            pluginVersion: '2',
            error: {},
          },
        ],
      },
      { format: 'flac' },
    );
    const m = mount([{ ok: true, data: imported }], {
      retry: () => new Promise(() => {}),
    });
    await screen.findByText('This track was imported, so it has audio facts but no Quarn generation recipe.');
    expect(screen.queryByRole('button', { name: 'Analyze BPM and key' })).toBeNull();
    expect(screen.getByText('BPM and Key detection')).toBeTruthy();
    expect(screen.getByText('Processor analysis failed.')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Retry BPM' }));
    await waitFor(() => expect(screen.getByRole('button', { name: 'Retrying…' })).toBeTruthy());
    expect((screen.getByRole('button', { name: 'Retry Key' }) as HTMLButtonElement).disabled).toBe(true);
    m.unmount();
  });

  it('wraps Tab over the enabled buttons of the dialog', async () => {
    const { unmount } = mount([{ ok: true, data: detailOfRow({}, { format: 'flac' }) }]);
    const dialog = await screen.findByRole('dialog');
    await screen.findByRole('button', { name: 'Remix this recipe' });
    // The stems section has loaded: it adds no button for a FLAC take.
    await screen.findByText('Stem splitting works on WAV tracks. This track is FLAC.');
    const buttons = Array.from(dialog.querySelectorAll<HTMLButtonElement>('button:not([disabled])'));
    await fireEvent.keyDown(window, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(buttons[buttons.length - 1]);
    await fireEvent.keyDown(window, { key: 'Tab' });
    expect(document.activeElement).toBe(buttons[0]);
    unmount();
  });
});
