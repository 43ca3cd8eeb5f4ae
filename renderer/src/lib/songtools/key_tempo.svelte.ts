// A new version of the shown take in another key or tempo: the store the key and tempo dialog
// runs. The request rules and texts are shared with the recipe replay.
import { library } from '../library/library.svelte';
import type { Channel } from '../core/channels';
import { keyTempoError, keyTempoRequest, type KeyTempoRequest } from '../recipe/key_tempo';
import { createRenderToolStore, mediaCall, type RenderToolStore } from './render_tool.svelte';

export interface KeyTempoResult {
  trackId: string;
  path: string;
  bpm: number;
  key: string;
  semitones: number;
  tempoPct: number;
}

/** What a caller asks for; `keyTempoRequest` makes the wire form of it. */
export interface KeyTempoAsk {
  trackId: string;
  semitones: number;
  tempoPct: number;
  keepFormant?: boolean;
}

export type KeyTempoStore = RenderToolStore<KeyTempoAsk, KeyTempoResult>;

export function createKeyTempoStore(
  call = () => mediaCall<KeyTempoAsk>('stretch'),
  refresh: () => Promise<unknown> = () => library.refresh(),
): KeyTempoStore {
  return createRenderToolStore<KeyTempoAsk, KeyTempoResult>({
    call,
    refresh,
    errorText: keyTempoError,
    prepare: (r): KeyTempoRequest => keyTempoRequest(r.trackId, r.semitones, r.tempoPct, r.keepFormant ?? true),
  });
}

/** The page's one key and tempo store. */
export const keyTempo: KeyTempoStore = createKeyTempoStore();

declare module '../core/channels' {
  interface Channels {
    'media:stretch': Channel<[request: unknown], KeyTempoResult>;
  }
}
