// The records of the active engine descriptor and of a take handed to Create, as far as the
// create screens use them; the engine records of "engine:info" and "engine:list" are the Core's,
// in core/types.ts.
import type { AdvancedControl, DurationRange } from '../core/types';

export interface EngineOperationV2 {
  id?: string;
  commonControls?: string[];
  advancedControls?: AdvancedControl[];
  duration?: DurationRange;
  lyrics?: boolean;
}

export interface ActiveDescriptor {
  operations?: EngineOperationV2[];
}

/** A take or recipe handed to Create: the request's shape, every member optional. */
export interface RemixPrefill {
  prompt?: string;
  preset?: string;
  seed?: number | null;
  durationSec?: number;
  lyrics?: string | null;
  config?: Record<string, unknown> | null;
}
