// The record of a take handed to Create, as far as the create screens use it; the engine records
// ("engine:info", "engine:list", the active descriptor) are the Core's, in core/types.ts.

/** A take or recipe handed to Create: the request's shape, every member optional. */
export interface RemixPrefill {
  prompt?: string;
  preset?: string;
  seed?: number | null;
  durationSec?: number;
  lyrics?: string | null;
  config?: Record<string, unknown> | null;
}
