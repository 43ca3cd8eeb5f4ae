// The performance card's data: the four profiles and the answer of "perf:info" / "perf:set".
import { isObject } from '../../core/reply';
import type { Channel } from '../../core/channels';

export type ProfileId = 'safe' | 'balanced' | 'max' | 'custom';

export const PROFILES: readonly { id: ProfileId; name: string; description: string }[] = Object.freeze([
  {
    id: 'safe',
    name: 'Safe',
    description: 'Heavily throttled. Use this if a generation crashes, freezes, or blue-screens your PC.',
  },
  { id: 'balanced', name: 'Balanced', description: 'Leaves 2 cores free for the system. The default.' },
  {
    id: 'max',
    name: 'Maximum',
    description: 'Every core. Fastest CPU phases, but the most heat and power draw on your processor.',
  },
  { id: 'custom', name: 'Custom', description: 'Set the exact number of CPU threads the engine may use.' },
]);

export interface PerfInfo {
  logicalCores: number;
  threads: { safe: number; balanced: number; max: number };
  settings: { profile: ProfileId; customThreads?: number };
}

const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

/** The answer as the card reads it, or null when it is not one. */
export function asPerfInfo(v: unknown): PerfInfo | null {
  if (!isObject(v) || !isObject(v.threads) || !isObject(v.settings)) return null;
  const cores = num(v.logicalCores);
  const [safe, balanced, max] = [num(v.threads.safe), num(v.threads.balanced), num(v.threads.max)];
  const profile = v.settings.profile;
  if (cores === null || safe === null || balanced === null || max === null) return null;
  if (!PROFILES.some((p) => p.id === profile)) return null;
  const custom = num(v.settings.customThreads);
  return {
    logicalCores: cores,
    threads: { safe, balanced, max },
    settings: { profile: profile as ProfileId, ...(custom === null ? {} : { customThreads: custom }) },
  };
}

/** The custom count the card starts from: the saved one, or the balanced count without one. */
export function initialCustomThreads(info: PerfInfo): number {
  const saved = info.settings.customThreads;
  return saved !== undefined && saved !== 0 ? saved : info.threads.balanced;
}

/** A typed thread count cut to a whole number within 1 and the core count. */
export function clampThreads(raw: unknown, cores: number): number {
  const n = Math.trunc(Number(raw));
  if (!Number.isFinite(n) || n < 1) return 1;
  return Math.min(n, Math.max(1, cores));
}

// The channels that answer the performance settings.
declare module '../../core/channels' {
  interface Channels {
    'perf:info': Channel<[], PerfInfo>;
    'perf:set': Channel<[settings: { profile: string; customThreads: number | null }], PerfInfo>;
  }
}
