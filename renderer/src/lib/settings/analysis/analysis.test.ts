import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { describe, expect, it } from 'vitest';
import { installFakeCore } from '../../../test/fakes';
import type { ProcessorProviderView, ProcessorSettings } from '../../processors/providers';
import ProcessorSettingsPanel from './ProcessorSettingsPanel.svelte';
import { NEED_TWO, QUEUED, comparisonRows, withTimeout, type Benchmark } from './benchmarks';

const prov = (id: string, caps = ['bpm-detect', 'key-detect']): ProcessorProviderView => ({
  id,
  name: `${id} detector`,
  version: '2.0.0',
  capabilities: caps,
  runtime: 'native-sidecar',
  legalStatus: 'commercial-candidate',
  requiresAcknowledgement: false,
  acknowledged: false,
});
const settings = (defaults: Record<string, string>, providers: ProcessorProviderView[]): ProcessorSettings => ({
  defaults,
  providers,
  acknowledgements: {},
});
const bench = (id: string, extra: Partial<Benchmark> = {}): Benchmark => ({
  id,
  trackId: 't-wav',
  sourceSha256: 'ab'.repeat(32),
  providers: [
    { id: 'p1', name: 'One', version: '2.0.0', legalStatus: 'evaluation-only' },
    { id: 'p2', name: 'Two', version: '2.0.0', legalStatus: 'blocked' },
  ],
  jobs: [],
  results: [],
  ...extra,
});
const tracks = {
  ok: true,
  data: [
    { id: 't-mp3', name: 'Loud', format: 'mp3' },
    { id: 't-wav', name: 'Clean', format: 'WAV' },
  ],
};

describe('the provider comparison table', () => {
  it('reads values, confidences, alternatives, elapsed time and status per provider', () => {
    const rows = comparisonRows(
      bench('b', {
        results: [
          {
            pluginId: 'p1',
            pluginVersion: '2.0.0',
            capability: 'bpm-detect',
            computeMs: 40,
            value: { bpm: 120 },
            confidence: 0.876,
            alternatives: [{ bpm: 60, confidence: 0.1 }],
          },
          {
            pluginId: 'p1',
            pluginVersion: '2.0.0',
            capability: 'key-detect',
            computeMs: 95,
            value: { pitchClass: 'A', mode: 'minor' },
            confidence: null,
            alternatives: [],
          },
          // Another version of the same provider is not this row's.
          { pluginId: 'p2', pluginVersion: '1.0.0', capability: 'bpm-detect', computeMs: 7, value: { bpm: 99 }, confidence: 1 },
        ],
        jobs: [
          { pluginId: 'p1', pluginVersion: '2.0.0', status: 'done' },
          { pluginId: 'p2', pluginVersion: '2.0.0', status: 'running', progress: 0.42 },
        ],
      }),
    );
    expect(rows[0]).toMatchObject({
      legal: 'Evaluation only',
      cells: {
        'bpm-detect': { value: '120.0 BPM (88%)', alternatives: '60.0 BPM (10%)' },
        'key-detect': { value: 'A minor (Not reported)', alternatives: 'None reported' },
      },
      elapsed: '95 ms',
      status: 'Complete',
    });
    expect(rows[1]).toMatchObject({
      legal: 'Blocked',
      cells: { 'bpm-detect': null, 'key-detect': null },
      elapsed: '—',
      status: 'Running (42%)',
    });
    const failed = comparisonRows(
      bench('c', {
        jobs: [
          { pluginId: 'p1', pluginVersion: '2.0.0', status: 'error', error: { message: 'sidecar crashed' } },
          { pluginId: 'p2', pluginVersion: '2.0.0', status: 'error', error: null },
        ],
      }),
    );
    expect(failed.map((r) => r.status)).toEqual(['sidecar crashed', 'Analysis failed']);
  });

  it('gives up waiting after the bound but keeps a prompt answer', async () => {
    expect(await withTimeout(new Promise(() => {}), 5)).toBeNull();
    expect(await withTimeout(Promise.resolve(7), 1000)).toBe(7);
  });
});

describe('the audio analysis card', () => {
  it('shows each default and its state, and turns one off with the capability alone', async () => {
    const core = installFakeCore({
      'processors:settings': { ok: true, data: settings({ 'bpm-detect': 'gone' }, [prov('p1', ['bpm-detect'])]) },
      'processors:set-default': { ok: true, data: settings({}, [prov('p1', ['bpm-detect'])]) },
      'library:list': tracks,
      'processors:benchmarks': { ok: true, data: [] },
    });
    const view = render(ProcessorSettingsPanel);
    await waitFor(() => expect(view.container.querySelector('[data-capability="bpm-detect"]')).not.toBeNull());
    const state = () => [...view.container.querySelectorAll('.state')].map((p) => p.textContent);
    expect(state()).toEqual([
      'The selected provider (gone) is unavailable. Detection is off until it returns.',
      'No approved Key detector is installed. Detection is off.',
    ]);
    await fireEvent.click(screen.getByRole('button', { name: 'Turn off' }));
    await waitFor(() => expect(state()[0]).toBe('Detection is off. Select an installed BPM provider to enable it.'));
    expect(core.callsOf('processors:set-default').map((c) => c.args)).toEqual([['bpm-detect']]);
    expect(screen.getByText('Install at least two audio-analysis providers to compare them.')).toBeTruthy();
  });

  it('refuses a comparison of one provider without a call, then queues two and lists the answer first', async () => {
    let queued = false;
    const core = installFakeCore({
      'processors:settings': { ok: true, data: settings({}, [prov('p1'), prov('p2')]) },
      'library:list': tracks,
      // The poll sees what the Core holds: the queued run once it was queued.
      'processors:benchmarks': () => ({ ok: true, data: queued ? [bench('new'), bench('old')] : [bench('old')] }),
      'processors:benchmark': () => ((queued = true), { ok: true, data: bench('new') }),
    });
    render(ProcessorSettingsPanel);
    await waitFor(() => expect(screen.getByRole('button', { name: /Clean/ })).toBeTruthy());
    const start = screen.getByRole('button', { name: 'Benchmark selected providers' });
    await fireEvent.click(screen.getByRole('button', { name: /p1 detector 2\.0\.0/ }));
    await fireEvent.click(screen.getByRole('button', { name: 'Benchmark 1 providers' }));
    expect(screen.getByRole('alert').textContent).toBe(NEED_TWO);
    expect(core.callsOf('processors:benchmark')).toHaveLength(0);
    expect(start).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: /p2 detector 2\.0\.0/ }));
    await fireEvent.click(screen.getByRole('button', { name: 'Benchmark 2 providers' }));
    await waitFor(() => expect(screen.getByRole('status').textContent).toBe(QUEUED));
    expect(core.callsOf('processors:benchmark')[0].args).toEqual(['t-wav', ['p1', 'p2']]);
    const runs = [...document.querySelectorAll('[data-benchmark]')].map((e) => e.getAttribute('data-benchmark'));
    expect(runs.slice(0, 2)).toEqual(['new', 'old']);
  });
});
