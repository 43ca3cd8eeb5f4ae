import { describe, expect, it } from 'vitest';
import type { AudioAnalysis } from '../core/types';
import { buildWaveformGeometry, coord, silenceShades, waveformDisplay } from './waveform_geometry';

const analysis = (extra: Partial<AudioAnalysis> = {}): AudioAnalysis =>
  ({
    version: 1,
    peaks: { min: [-0.5], max: [0.5] },
    source: { durationSec: 10, sampleRateHz: 48000, frames: 480000 },
    ...extra,
  }) as AudioAnalysis;

describe('waveform geometry', () => {
  it('draws one column per pixel for many buckets, one per bucket for few', () => {
    const many = Array.from({ length: 10_000 }, () => 0.5);
    const g = buildWaveformGeometry(
      many.map((x) => -x),
      many,
      500,
      40,
      'peaks',
    )!;
    expect(g.columns).toBe(500);
    expect(g.path.match(/M/g)).toHaveLength(500);
    const few = Array.from({ length: 300 }, () => 0.5);
    expect(buildWaveformGeometry(few, few, 500, 40, 'peaks')!.columns).toBe(300);
  });

  it('writes the outline with at most two decimals', () => {
    // One column of [-0.5, 0.25] over 3 x 10 pixels: x 1.5, top 2 + 0.75 * 3 = 4.25, bottom 2 + 1.5 * 3 = 6.5.
    expect(buildWaveformGeometry([-0.5], [0.25], 3, 10, 'peaks')!.path).toBe('M1.5,4.25V6.5');
    expect(buildWaveformGeometry([-0.5], [0.25], 3, 10, 'mirrored')!.path).toBe('M1.5,3.5V6.5');
    expect(coord(-0.001)).toBe('0');
    expect(coord(1.005)).toBe('1');
    expect(coord(2.3456)).toBe('2.35');
  });

  it('draws nothing without room or with mismatched lists', () => {
    expect(buildWaveformGeometry([0], [0], 0, 10, 'peaks')).toBeNull();
    expect(buildWaveformGeometry([0], [0, 1], 10, 10, 'peaks')).toBeNull();
    expect(buildWaveformGeometry([], [], 10, 10, 'peaks')).toBeNull();
    expect(buildWaveformGeometry([0], [0], 10, 4, 'peaks')).toBeNull();
  });

  it.each([
    [null, 10, { status: 'idle' }, 'peaks', { kind: 'none' }],
    ['t', 10, { status: 'loading', trackId: 't' }, 'peaks', { kind: 'label', text: 'Analyzing waveform' }],
    ['t', 10, { status: 'error', trackId: 't', error: 'x' }, 'peaks', { kind: 'label', text: 'Waveform unavailable' }],
    ['t', null, { status: 'ready', trackId: 't', analysis: analysis() }, 'peaks', { kind: 'label', text: 'Preparing waveform' }],
    [
      't',
      10.001,
      { status: 'ready', trackId: 't', analysis: analysis() },
      'peaks',
      { kind: 'label', text: 'Waveform unavailable' },
    ],
    ['t', 10.00001, { status: 'ready', trackId: 't', analysis: analysis() }, 'peaks', { kind: 'draw' }],
    ['t', 10, { status: 'ready', trackId: 't', analysis: analysis() }, 'timeline', { kind: 'none' }],
  ] as const)('track %s of %s s in state %j (%s) shows %j', (id, d, state, mode, want) => {
    expect(waveformDisplay(id, d, state as never, mode)).toMatchObject(want);
  });

  it.each([
    [
      { classification: 'audible', startFrame: 48000, endFrameExclusive: 432000 },
      { leading: 0.1, trailing: 0.1 },
    ],
    [{ classification: 'silent' }, { leading: 1, trailing: 0 }],
    [
      { classification: 'indeterminate', startFrame: 48000 },
      { leading: 0, trailing: 0 },
    ],
    [{ classification: 'audible' }, { leading: 0, trailing: 0 }],
  ])('shades silence of %j as %j', (audible, want) => {
    expect(silenceShades(analysis({ audible }))).toEqual(want);
  });
});
