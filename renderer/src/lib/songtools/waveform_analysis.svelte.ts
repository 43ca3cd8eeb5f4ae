// Track waveform analyses ("library:analysis"): the page's one cache of them, least recently used
// first out beyond eight, and a selection over it for each waveform that shows one take. The
// player bar and the song page each have their own: they show different takes at once, and one
// choosing its take must not take the other's away.
import { quarn } from '../core/bridge';
import type { AudioAnalysis } from '../core/types';

export type WaveformState =
  | { status: 'idle' }
  | { status: 'loading'; trackId: string }
  | { status: 'ready'; trackId: string; analysis: AudioAnalysis }
  | { status: 'error'; trackId: string; error: string };

export const ANALYSIS_CACHE_SIZE = 8;

const cache = new Map<string, AudioAnalysis>();

class WaveformAnalysisStore {
  state = $state<WaveformState>({ status: 'idle' });
  private generation = 0;

  select(trackId: string | null): void {
    if (trackId === null) {
      if (this.state.status !== 'idle') {
        this.generation += 1;
        this.state = { status: 'idle' };
      }
      return;
    }
    const s = this.state;
    if ((s.status === 'loading' || s.status === 'ready') && s.trackId === trackId) return;
    const gen = ++this.generation;
    const cached = cache.get(trackId);
    if (cached) {
      cache.delete(trackId);
      cache.set(trackId, cached);
      this.state = { status: 'ready', trackId, analysis: cached };
      return;
    }
    this.state = { status: 'loading', trackId };
    quarn()
      .library.analysis(trackId)
      .then(
        (r) => {
          if (gen !== this.generation) return;
          if (!r.ok) {
            this.state = { status: 'error', trackId, error: r.error };
            return;
          }
          cache.set(trackId, r.data);
          while (cache.size > ANALYSIS_CACHE_SIZE) {
            cache.delete(cache.keys().next().value as string);
          }
          this.state = { status: 'ready', trackId, analysis: r.data };
        },
        (e: unknown) => {
          if (gen !== this.generation) return;
          this.state = { status: 'error', trackId, error: e instanceof Error ? e.message : String(e) };
        },
      );
  }
}

export type { WaveformAnalysisStore };

/** A selection of its own over the shared cache. */
export function createWaveformAnalysisStore(): WaveformAnalysisStore {
  return new WaveformAnalysisStore();
}

/** The player bar's. */
export const waveformAnalysis = createWaveformAnalysisStore();
