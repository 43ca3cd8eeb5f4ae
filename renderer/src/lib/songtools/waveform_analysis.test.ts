import { describe, expect, it } from 'vitest';
import { flush, installFakeCore } from '../../test/fakes';
import { createWaveformAnalysisStore, waveformAnalysis } from './waveform_analysis.svelte';

const analysis = (id: string) => ({
  version: 1,
  peaks: { frames: 1, sampleRateHz: 1, durationSec: 1, min: [id.length], max: [1] },
});

describe('waveform analysis cache', () => {
  it('loads once per track, drops stale replies, and evicts the least recently used beyond eight', async () => {
    const core = installFakeCore({
      'library:analysis': (id: unknown) =>
        id === 'bad' ? { ok: false, error: 'no audio' } : { ok: true, data: analysis(String(id)) },
    });
    const loads = () => core.callsOf('library:analysis').map((c) => c.args[0]);
    for (let i = 1; i <= 9; i++) {
      waveformAnalysis.select(`t${i}`);
      await flush();
      await flush();
    }
    expect(waveformAnalysis.state).toMatchObject({ status: 'ready', trackId: 't9' });
    waveformAnalysis.select('t9');
    waveformAnalysis.select('t5');
    expect(waveformAnalysis.state).toMatchObject({ status: 'ready', trackId: 't5' });
    waveformAnalysis.select('t1');
    expect(waveformAnalysis.state).toMatchObject({ status: 'loading', trackId: 't1' });
    waveformAnalysis.select('bad');
    await flush();
    await flush();
    expect(waveformAnalysis.state).toEqual({ status: 'error', trackId: 'bad', error: 'no audio' });
    expect(loads()).toEqual(['t1', 't2', 't3', 't4', 't5', 't6', 't7', 't8', 't9', 't1', 'bad']);
    waveformAnalysis.select(null);
    expect(waveformAnalysis.state).toEqual({ status: 'idle' });
  });

  it('keeps a selection of its own for each waveform over the one cache', async () => {
    const core = installFakeCore({ 'library:analysis': (id: unknown) => ({ ok: true, data: analysis(String(id)) }) });
    const bar = createWaveformAnalysisStore();
    const page = createWaveformAnalysisStore();
    bar.select('playing');
    page.select('open');
    await flush();
    await flush();
    expect(bar.state).toMatchObject({ status: 'ready', trackId: 'playing' });
    expect(page.state).toMatchObject({ status: 'ready', trackId: 'open' });
    // Choosing its take again changes nothing for the other; a take one has read is ready at
    // once for the other.
    bar.select('playing');
    page.select('playing');
    expect(page.state).toMatchObject({ status: 'ready', trackId: 'playing' });
    expect(bar.state).toMatchObject({ status: 'ready', trackId: 'playing' });
    expect(core.callsOf('library:analysis').map((c) => c.args[0])).toEqual(['playing', 'open']);
  });
});
