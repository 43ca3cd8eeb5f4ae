// The track detail record as the drawer reads it, and the rows of its sections. Pure functions.
import type { AudioAnalysis, LibraryTrack } from '../core/types';
import type { ProcessorJobView, ProcessorResultView } from '../processors/providers';
import type { Channel } from '../core/channels';

export interface ResolvedRecipe {
  bpm?: unknown;
  keyscale?: unknown;
  seed?: unknown;
  lm_model?: unknown;
  synth_model?: unknown;
  adapter?: unknown;
  adapter_scale?: unknown;
  operation?: unknown;
  provider_id?: unknown;
  engine_family?: unknown;
  model_id?: unknown;
  model_revision?: unknown;
  descriptor_hash?: unknown;
  advanced?: unknown;
  preview_output?: unknown;
}

export interface GenerationRecord {
  request?: {
    prompt?: string;
    lyrics?: string;
    preset?: string;
    seed?: number;
    durationSec?: number;
    config?: Record<string, unknown>;
  };
  resolvedRecipes?: ResolvedRecipe[];
  engine?: { pluginId?: string; pluginVersion?: string | null };
  jobId?: string;
  phases?: { phase: string; engineJobId?: string; durationMs: number }[];
  trace?: { event: string; phase?: string; engineJobId?: string }[];
  output?: { audio?: { durationSec?: number }; [k: string]: unknown };
}

export interface TrackDetail {
  track: LibraryTrack;
  provenance?: string;
  generation?: GenerationRecord;
  /** The Core's analysis of the take, of which the drawer reads the levels and the audible span. */
  analysis?: Partial<AudioAnalysis>;
  analysisError?: string;
  processorJobs?: ProcessorJobView[];
  processorResults?: ProcessorResultView[];
}

export interface Row {
  label: string;
  value: string;
  code?: boolean;
}

const isNum = (x: unknown): x is number => typeof x === 'number' && Number.isFinite(x);
const numberFormat = () => new Intl.NumberFormat();

export const LOADING_TEXT = 'Loading generation record and audio analysis...';
export const LOAD_FAILED = "Track details couldn't be loaded. Close and reopen the track.";
export const ANALYZE_FAILED = "This track couldn't be analyzed. Try again.";
export const RETRY_FAILED = "Analysis couldn't be retried. Try again.";

export function provenanceNotice(provenance: string | undefined): string | null {
  if (provenance === 'recorded') return null;
  if (provenance === 'imported') return 'This track was imported, so it has audio facts but no Quarn generation recipe.';
  return 'This track predates bounded generation records. Available library and audio facts are shown.';
}

export function resolvedRecipe(d: TrackDetail): ResolvedRecipe | null {
  const r = d.generation?.resolvedRecipes?.[0];
  return r && typeof r === 'object' ? r : null;
}

function requestedSettings(d: TrackDetail): Record<string, unknown> {
  const c = d.generation?.request?.config ?? d.track.config;
  return c && typeof c === 'object' ? (c as Record<string, unknown>) : {};
}

function shown(x: unknown): string {
  if (isNum(x)) return String(x);
  if (typeof x === 'string') return x;
  return 'Not recorded';
}

export function targetRows(d: TrackDetail): Row[] {
  const req = requestedSettings(d);
  const res = resolvedRecipe(d) ?? {};
  return [
    { label: 'Requested BPM', value: shown(req.bpm) },
    { label: 'Requested key', value: shown(req.keyscale) },
    { label: 'Resolved BPM', value: shown(res.bpm) },
    { label: 'Resolved key', value: shown(res.keyscale) },
  ];
}

const seconds = (x: unknown) => (isNum(x) ? `${x.toFixed(3)} s` : 'Unavailable');

export function durationRows(d: TrackDetail): Row[] {
  return [
    { label: 'Requested', value: seconds(d.track.requestedDurationSec) },
    { label: 'Container', value: seconds(isNum(d.track.audio?.durationSec) ? d.track.audio?.durationSec : d.track.durationSec) },
    { label: 'Audible', value: seconds(d.analysis?.audible?.audibleDurationSec) },
  ];
}

function valueText(x: unknown): string {
  if (typeof x === 'string') return x;
  if (x === undefined) return '';
  return JSON.stringify(x) ?? String(x);
}

export interface RequestSection {
  prompt: string;
  lyrics: string | null;
  settings: Row[];
}

export function requestSection(d: TrackDetail): RequestSection {
  const req = d.generation?.request;
  const lyrics = req?.lyrics ?? d.track.lyrics ?? '';
  const settings = Object.entries(requestedSettings(d))
    .filter(([k]) => k !== 'bpm' && k !== 'keyscale' && k !== 'advanced')
    .map(([k, v]) => ({ label: k, value: valueText(v) }));
  return { prompt: req?.prompt ?? d.track.prompt ?? '', lyrics: lyrics !== '' ? lyrics : null, settings };
}

function present(x: unknown): boolean {
  return x !== undefined && x !== null && x !== '';
}

export function generationRows(g: GenerationRecord, r: ResolvedRecipe | null): Row[] {
  const seed = g.request?.seed ?? r?.seed;
  const rows: Row[] = [
    { label: 'Profile', value: valueText(g.request?.preset) },
    { label: 'Seed', value: present(seed) ? valueText(seed) : 'random' },
    { label: 'Engine', value: `${g.engine?.pluginId ?? ''} ${g.engine?.pluginVersion ?? ''}`.trim() },
    { label: 'Job', value: valueText(g.jobId) },
  ];
  if (present(r?.lm_model)) rows.push({ label: 'LM model', value: valueText(r?.lm_model) });
  if (present(r?.synth_model)) rows.push({ label: 'DiT model', value: valueText(r?.synth_model) });
  if (present(r?.adapter)) {
    const scale = present(r?.adapter_scale) ? valueText(r?.adapter_scale) : '1';
    rows.push({ label: 'Adapter', value: `${valueText(r?.adapter)} at ${scale}` });
  }
  return rows;
}

export function engineTargetRows(r: ResolvedRecipe | null): Row[] {
  if (!r) return [];
  const rows: Row[] = [];
  if (present(r.operation)) rows.push({ label: 'Operation', value: valueText(r.operation) });
  if (present(r.provider_id)) {
    const family = present(r.engine_family) ? ` (${valueText(r.engine_family)})` : '';
    rows.push({ label: 'Provider', value: `${valueText(r.provider_id)}${family}` });
  }
  if (present(r.model_id)) {
    const rev = present(r.model_revision) ? `@${valueText(r.model_revision)}` : '';
    rows.push({ label: 'Model', value: `${valueText(r.model_id)}${rev}` });
  }
  if (typeof r.descriptor_hash === 'string' && r.descriptor_hash !== '') {
    rows.push({ label: 'Signed capabilities', value: r.descriptor_hash.slice(0, 12), code: true });
  }
  if (typeof r.advanced === 'string') {
    let parsed: unknown = null;
    try {
      parsed = JSON.parse(r.advanced);
    } catch {
      parsed = null;
    }
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) {
      for (const [k, v] of Object.entries(parsed)) rows.push({ label: k, value: valueText(v) });
    }
  }
  if (present(r.preview_output)) rows.push({ label: 'Preview output', value: `kept (${valueText(r.preview_output)})` });
  return rows;
}

export function phaseRows(g: GenerationRecord): Row[] {
  const nf = numberFormat();
  return (g.phases ?? []).map((p) => ({
    label: `${p.phase}${p.engineJobId ? ` (${p.engineJobId})` : ''}`,
    value: `${nf.format(p.durationMs)} ms`,
  }));
}

export function traceLines(g: GenerationRecord): string[] {
  return (g.trace ?? []).map((t) => `${t.event}${t.phase ? `: ${t.phase}` : ''}${t.engineJobId ? ` (${t.engineJobId})` : ''}`);
}

export function audioFactRows(d: TrackDetail): Row[] {
  const a = d.track.audio;
  const x = d.analysis;
  const nf = numberFormat();
  const bytes = a?.containerBytes;
  const fixed = (v: unknown, n: number) => (isNum(v) ? v.toFixed(n) : 'Unavailable');
  const plain = (v: unknown) => (isNum(v) ? String(v) : 'Unavailable');
  return [
    { label: 'Format', value: a?.codec || d.track.format },
    {
      label: 'Size',
      value: isNum(bytes) ? `${(bytes / 1048576).toFixed(2)} MiB (${nf.format(bytes)} bytes)` : 'Unavailable',
    },
    { label: 'Rate', value: isNum(a?.sampleRateHz) ? `${nf.format(a.sampleRateHz)} Hz` : 'Unavailable' },
    { label: 'Channels', value: plain(a?.channels) },
    { label: 'Bit depth', value: plain(a?.bitsPerSample) },
    { label: 'Peak', value: fixed(x?.peakAmplitude, 6) },
    { label: 'RMS', value: fixed(x?.rmsAmplitude, 6) },
    { label: 'Clipped samples', value: plain(x?.clippedSamples) },
    { label: 'Leading silence', value: seconds(x?.audible?.leadingSilenceSec) },
    { label: 'Trailing silence', value: seconds(x?.audible?.trailingSilenceSec) },
  ];
}

export function hasActiveJob(d: TrackDetail | null): boolean {
  return (d?.processorJobs ?? []).some((j) => j.status === 'queued' || j.status === 'running');
}

export function showsAnalyze(d: TrackDetail): boolean {
  return (
    (d.processorJobs ?? []).length === 0 &&
    (d.processorResults ?? []).length === 0 &&
    String(d.track.format ?? '').toLowerCase() === 'wav'
  );
}

/** "BPM and Key detection" for a job over both capabilities. */
export function jobTitle(job: ProcessorJobView, name: (c: string) => string): string {
  return `${(job.capabilities ?? []).map(name).join(' and ')} detection`;
}

// The channel that answers a take's detail.
declare module '../core/channels' {
  interface Channels {
    'library:detail': Channel<[id: string, withAnalysis?: boolean], TrackDetail>;
  }
}
