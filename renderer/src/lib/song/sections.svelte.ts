// The section view of one take ("library:sections"), cached for the 8 most recently used takes.
import { quarn } from '../core/bridge';
import type { Reply } from '../core/reply';
import type { SectionsView } from './song_actions';

export type SectionState =
  | { status: 'idle' }
  | { status: 'loading'; trackId: string }
  | { status: 'ready'; trackId: string; view: SectionsView }
  | { status: 'unavailable'; trackId: string }
  | { status: 'error'; trackId: string; error: string };

export const SECTION_CACHE_SIZE = 8;

export function createSectionTimelineStore(load: (id: string) => Promise<Reply<unknown>> = (id) => quarn().library.sections(id)) {
  let state = $state<SectionState>({ status: 'idle' });
  const cache = new Map<string, SectionsView>();
  let generation = 0;

  async function fetch(trackId: string) {
    const n = ++generation;
    state = { status: 'loading', trackId };
    let r: Reply<unknown>;
    try {
      r = await load(trackId);
    } catch (e) {
      r = { ok: false, error: e instanceof Error ? e.message : String(e) };
    }
    if (n !== generation) return;
    if (r.ok && r.data && typeof r.data === 'object') {
      const view = r.data as SectionsView;
      cache.delete(trackId);
      cache.set(trackId, view);
      while (cache.size > SECTION_CACHE_SIZE) cache.delete(cache.keys().next().value!);
      state = { status: 'ready', trackId, view };
    } else {
      const text = r.ok ? 'no section view' : r.error;
      state = /not_ported|unavailable/.test(text)
        ? { status: 'unavailable', trackId }
        : { status: 'error', trackId, error: text };
    }
  }

  return {
    get state() {
      return state;
    },
    select(trackId: string | null): void {
      if (!trackId) {
        generation++;
        if (state.status !== 'idle') state = { status: 'idle' };
        return;
      }
      if ('trackId' in state && state.trackId === trackId && state.status !== 'error') return;
      const cached = cache.get(trackId);
      if (cached) {
        generation++;
        cache.delete(trackId);
        cache.set(trackId, cached);
        state = { status: 'ready', trackId, view: cached };
        return;
      }
      void fetch(trackId);
    },
    retry(): void {
      if (state.status === 'error') void fetch(state.trackId);
    },
  };
}

export type SectionTimelineStore = ReturnType<typeof createSectionTimelineStore>;

export function clusterLetter(cluster: number): string {
  const n = Math.max(0, Math.trunc(Number.isFinite(cluster) ? cluster : 0));
  const letter = String.fromCharCode(65 + (n % 26));
  return n >= 26 ? `${letter}${Math.floor(n / 26) + 1}` : letter;
}

export function barsText(bars: number): string {
  if (!(bars > 0)) return 'no bar grid';
  return bars === 1 ? '1 bar' : `${bars} bars`;
}
