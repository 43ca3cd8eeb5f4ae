// The engine records the create screens read from "engine:info", "engine:list" and the active
// engine descriptor, as far as these screens use them.
import type { Channel } from '../core/channels';

export interface ProfileRange {
  min: number;
  max: number;
  default: number;
}

export interface EngineProfile {
  id: string;
  name?: string;
  kind: 'validated' | 'expert' | string;
  synthModel?: string;
  steps: ProfileRange;
  guidance: ProfileRange;
  shift?: number;
  solver?: string;
  fixedRecipe?: boolean;
}

export interface EngineRuntimeInfo {
  version?: string;
  lmModels?: string[];
  synthModels?: string[];
  adapters?: string[];
  solvers?: string[];
  defaultLmModel?: string;
  defaultSynthModel?: string;
}

export type AdvancedValue = boolean | number | string;

export interface AdvancedControl {
  id: string;
  kind: 'boolean' | 'enum' | 'integer' | 'number' | string;
  label?: string;
  help?: string;
  default?: AdvancedValue;
  values?: string[];
  min?: number;
  max?: number;
  step?: number;
}

export interface DurationRange {
  minSec: number;
  maxSec: number;
}

export interface EngineCapabilities {
  protocol?: number;
  operation?: string;
  lyrics?: string;
  autoLyrics?: boolean;
  styles?: boolean;
  seed?: boolean;
  commonControls?: string[];
  advancedControls?: AdvancedControl[];
  duration?: DurationRange;
  nativeTuning?: boolean;
  outputs?: string[];
}

export interface CreateEngineInfo {
  id: string | null;
  running: boolean;
  startsOnDemand?: boolean;
  profiles?: EngineProfile[];
  capabilities?: EngineCapabilities;
  runtime?: EngineRuntimeInfo;
  runtimeError?: string;
  computeNotice?: string;
}

export interface InstalledEngineSummary {
  id: string;
  name: string;
  version: string;
  protocol?: number;
  running?: boolean;
  selected: boolean;
  publisher?: string;
  license?: string;
  startsOnDemand?: boolean;
  readiness: 'running' | 'busy' | 'ready' | 'stopped' | string;
  installBytes?: number;
  models?: string[];
  styles?: boolean;
  lyrics?: boolean;
  duration?: DurationRange;
}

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

// The channels that answer the installed engines.
declare module '../core/channels' {
  interface Channels {
    'engine:list': Channel<[], InstalledEngineSummary[]>;
    'engine:select': Channel<[id: string], InstalledEngineSummary[]>;
  }
}
