// The Create prefill of a take: its recorded generation request, else what its library row holds.
import type { RemixPrefill } from '../../library/library.svelte';
import { remixFallback } from '../screen/view_logic';
import type { TrackDetail } from '../../library/detail';

export function remixFromDetail(detail: TrackDetail): RemixPrefill {
  const req = detail.generation?.request;
  if (!req || typeof req.prompt !== 'string') return remixFallback(detail.track);
  const out: Record<string, unknown> = { prompt: req.prompt };
  for (const key of ['lyrics', 'preset', 'seed', 'durationSec', 'config'] as const) {
    if (req[key] !== undefined && req[key] !== null) out[key] = req[key];
  }
  return out as RemixPrefill;
}
