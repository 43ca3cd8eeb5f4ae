// The provider comparison as the settings card reads it, and the texts of its results table.
import { jobStatus, legalStatus } from '../../processors/providers';
import type { Channel } from '../../core/channels';

export const CAPABILITIES = Object.freeze(['bpm-detect', 'key-detect'] as const);
export const QUEUE_TIMEOUT_MS = 30_000;
export const POLL_MS = 750;

export interface BenchmarkValue {
  bpm?: number;
  pitchClass?: string;
  mode?: string;
}
export interface BenchmarkAlternative extends BenchmarkValue {
  confidence?: number | null;
}
export interface BenchmarkResult {
  pluginId: string;
  pluginVersion: string;
  capability: string;
  computeMs: number;
  value: BenchmarkValue;
  confidence: number | null;
  alternatives?: BenchmarkAlternative[];
}
export interface BenchmarkJob {
  pluginId: string;
  pluginVersion: string;
  status: string;
  progress?: number;
  error?: { message?: string } | null;
}
export interface BenchmarkProvider {
  id: string;
  name: string;
  version: string;
  legalStatus: string;
}
export interface Benchmark {
  id: string;
  trackId: string;
  sourceSha256: string;
  providers: BenchmarkProvider[];
  jobs: BenchmarkJob[];
  results: BenchmarkResult[];
}
export interface TrackChoice {
  id: string;
  name: string;
  format?: string;
}

export const TIMED_OUT =
  'The comparison request did not finish. The controls are available again; Quarn will keep checking for any queued result.';
export const NEED_TWO = 'Choose at least two provider buttons below before starting the comparison.';
export const QUEUED = 'Benchmark queued. It uses the selected providers only and does not change defaults.';

export function isWav(t: TrackChoice): boolean {
  return typeof t.format === 'string' && t.format.toLowerCase() === 'wav';
}

export function confidence(c: number | null | undefined): string {
  return typeof c === 'number' ? `${Math.round(c * 100)}%` : 'Not reported';
}

export function valueText(capability: string, v: BenchmarkValue): string {
  if (capability === 'bpm-detect') return `${Number(v.bpm).toFixed(1)} BPM`;
  return `${v.pitchClass ?? ''} ${v.mode ?? ''}`;
}

export function alternativesText(capability: string, alts: readonly BenchmarkAlternative[] | undefined): string {
  if (!alts || alts.length === 0) return 'None reported';
  return alts.map((a) => `${valueText(capability, a)} (${confidence(a.confidence)})`).join(', ');
}

export interface ComparisonRow {
  provider: BenchmarkProvider;
  legal: string;
  /** Per capability: the value with its confidence, and the alternatives; null without one. */
  cells: Record<string, { value: string; alternatives: string } | null>;
  elapsed: string;
  status: string;
}

const same = (p: BenchmarkProvider, x: { pluginId: string; pluginVersion: string }) =>
  x.pluginId === p.id && x.pluginVersion === p.version;

export function comparisonRows(b: Benchmark): ComparisonRow[] {
  return b.providers.map((p) => {
    const results = (b.results ?? []).filter((r) => same(p, r));
    const jobs = (b.jobs ?? []).filter((j) => same(p, j));
    const cells: ComparisonRow['cells'] = {};
    for (const cap of CAPABILITIES) {
      const r = results.find((x) => x.capability === cap);
      cells[cap] = r
        ? {
            value: `${valueText(cap, r.value)} (${confidence(r.confidence)})`,
            alternatives: alternativesText(cap, r.alternatives),
          }
        : null;
    }
    const failed = jobs.find(
      (j) => j.status !== 'queued' && j.status !== 'running' && j.status !== 'done' && j.status !== 'cancelled',
    );
    const active = jobs.find((j) => j.status === 'running' || j.status === 'queued');
    const status = failed ? failed.error?.message || 'Analysis failed' : active ? jobStatus(active) : 'Complete';
    const elapsed = results.length > 0 ? `${Math.max(...results.map((r) => r.computeMs))} ms` : '—';
    return { provider: p, legal: legalStatus(p.legalStatus), cells, elapsed, status };
  });
}

/** The answered benchmark first; an older entry with its id dropped. */
export function putFirst(list: readonly Benchmark[], b: Benchmark): Benchmark[] {
  return [b, ...list.filter((x) => x.id !== b.id)];
}

/** The call's answer, or null when it did not come within the time. */
export function withTimeout<T>(p: Promise<T>, ms: number): Promise<T | null> {
  let timer: ReturnType<typeof setTimeout>;
  const late = new Promise<null>((resolve) => (timer = setTimeout(() => resolve(null), ms)));
  return Promise.race([p, late]).finally(() => clearTimeout(timer));
}

// The channels that answer the processor benchmarks.
declare module '../../core/channels' {
  interface Channels {
    'processors:benchmarks': Channel<[], Benchmark[]>;
    'processors:benchmark': Channel<[trackId: string | null, providerIds: string[]], Benchmark>;
  }
}
