// How a waveform analysis is drawn: what the display shows for the store's state, the outline of
// its peaks as one SVG path across the measured width, and the shades of leading and trailing
// silence. Pure functions.
import type { AudioAnalysis } from '../core/types';
import type { WaveformState } from './waveform_analysis.svelte';

export type WaveformMode = 'peaks' | 'mirrored' | 'timeline';
export type WaveformDisplay = { kind: 'none' } | { kind: 'label'; text: string } | { kind: 'draw'; analysis: AudioAnalysis };

export const WAVE_PADDING = 2;

export function waveformDisplay(
  trackId: string | null,
  durationSec: number | null,
  state: WaveformState,
  mode: WaveformMode,
): WaveformDisplay {
  if (!trackId || mode === 'timeline') return { kind: 'none' };
  if (state.status === 'ready' && state.trackId === trackId) {
    if (typeof durationSec !== 'number' || !Number.isFinite(durationSec)) return { kind: 'label', text: 'Preparing waveform' };
    const src = state.analysis.source;
    const rate = src?.sampleRateHz ?? 0;
    const tolerance = (rate > 0 ? 1 / rate : 0) + 0.000001;
    if (typeof src?.durationSec === 'number' && Math.abs(src.durationSec - durationSec) > tolerance) {
      return { kind: 'label', text: 'Waveform unavailable' };
    }
    return { kind: 'draw', analysis: state.analysis };
  }
  if (state.status === 'error' && state.trackId === trackId) return { kind: 'label', text: 'Waveform unavailable' };
  return { kind: 'label', text: 'Analyzing waveform' };
}

/** A coordinate with at most two decimals and no trailing zeros; minus zero prints as 0. */
export function coord(x: number): string {
  const r = Math.round(x * 100) / 100;
  return Object.is(r, -0) || r === 0 ? '0' : String(r);
}

export interface WaveformGeometry {
  path: string;
  width: number;
  height: number;
  columns: number;
}

export function buildWaveformGeometry(
  min: readonly number[],
  max: readonly number[],
  width: number,
  height: number,
  mode: WaveformMode,
): WaveformGeometry | null {
  const buckets = min.length;
  if (!(width > 0) || !(height > 0) || buckets === 0 || max.length !== buckets || !(2 * WAVE_PADDING < height)) return null;
  const columns = Math.min(width, buckets);
  const inner = height - 2 * WAVE_PADDING;
  const parts: string[] = [];
  for (let c = 0; c < columns; c++) {
    const from = Math.floor((c * buckets) / columns);
    const to = Math.floor(((c + 1) * buckets) / columns);
    let low = 1;
    let high = -1;
    for (let i = from; i < to; i++) {
      if (typeof min[i] === 'number') low = Math.min(low, min[i]);
      if (typeof max[i] === 'number') high = Math.max(high, max[i]);
    }
    if (mode === 'mirrored') {
      const a = Math.max(Math.abs(low), Math.abs(high));
      low = -a;
      high = a;
    }
    const x = ((c + 0.5) * width) / columns;
    const top = WAVE_PADDING + ((1 - high) * inner) / 2;
    const bottom = WAVE_PADDING + ((1 - low) * inner) / 2;
    parts.push(`M${coord(x)},${coord(top)}V${coord(bottom)}`);
  }
  return { path: parts.join(''), width, height, columns };
}

/** Leading and trailing silence as fractions of the width (0 when there is none to shade). */
export function silenceShades(analysis: AudioAnalysis): { leading: number; trailing: number } {
  const frames = analysis.source && (analysis.source as { frames?: unknown }).frames;
  const audible = (analysis.audible ?? {}) as { classification?: string; startFrame?: number; endFrameExclusive?: number };
  if (typeof frames !== 'number' || !Number.isInteger(frames) || frames <= 0 || audible.classification === 'indeterminate') {
    return { leading: 0, trailing: 0 };
  }
  if (audible.classification === 'silent') return { leading: 1, trailing: 0 };
  const clamp = (x: number) => Math.min(1, Math.max(0, x));
  const start = typeof audible.startFrame === 'number' ? audible.startFrame : 0;
  const end = typeof audible.endFrameExclusive === 'number' ? audible.endFrameExclusive : frames;
  return { leading: clamp(start / frames), trailing: clamp((frames - end) / frames) };
}
