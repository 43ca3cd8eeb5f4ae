// The page's one cache of track waveform analyses ("library:analysis"), least recently used
// first out beyond eight.
import { quarn } from '../core/bridge';
import type { AudioAnalysis } from '../core/types';

export type WaveformState =
  | { status: 'idle' }
  | { status: 'loading'; trackId: string }
  | { status: 'ready'; trackId: string; analysis: AudioAnalysis }
  | { status: 'error'; trackId: string; error: string };

export const ANALYSIS_CACHE_SIZE = 8;

class WaveformAnalysisStore {
  state = $state<WaveformState>({ status: 'idle' });
  private cache = new Map<string, AudioAnalysis>();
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
    const cached = this.cache.get(trackId);
    if (cached) {
      this.cache.delete(trackId);
      this.cache.set(trackId, cached);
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
          this.cache.set(trackId, r.data);
          while (this.cache.size > ANALYSIS_CACHE_SIZE) {
            this.cache.delete(this.cache.keys().next().value as string);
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

export const waveformAnalysis = new WaveformAnalysisStore();
