// The Create prefill of a take: its recorded generation request, else what its library row holds.
import type { LibraryTrack } from '../../core/types';
import type { RemixPrefill } from '../library.svelte';
import type { TrackDetail } from './detail';

export function remixFallback(track: LibraryTrack): RemixPrefill {
  const d = track.requestedDurationSec ?? track.durationSec ?? 30;
  const out: RemixPrefill = {
    prompt: track.prompt,
    durationSec: Math.round(typeof d === 'number' && Number.isFinite(d) ? d : 30),
    preset: track.preset || 'fast',
  };
  if (typeof track.seed === 'number') out.seed = track.seed;
  if (track.lyrics) out.lyrics = track.lyrics;
  if (track.config) out.config = track.config as RemixPrefill['config'];
  return out;
}

export function remixFromDetail(detail: TrackDetail): RemixPrefill {
  const req = detail.generation?.request;
  if (!req || typeof req.prompt !== 'string') return remixFallback(detail.track);
  const out: Record<string, unknown> = { prompt: req.prompt };
  for (const key of ['lyrics', 'preset', 'seed', 'durationSec', 'config'] as const) {
    if (req[key] !== undefined && req[key] !== null) out[key] = req[key];
  }
  return out as RemixPrefill;
}
