// Analysis processor providers as the Plugins screen shows them: the settings view and provider
// detail records, and the labels of capabilities, legal standing and runtime.
import type { BadgeTone } from '../widgets/badge';
import type { Channel } from '../core/channels';

export type ProcessorCapability = 'bpm-detect' | 'key-detect';

export interface ProcessorProviderView {
  id: string;
  name: string;
  version: string;
  capabilities: string[];
  runtime: 'native-sidecar' | 'built-in' | string;
  legalStatus: string;
  requiresAcknowledgement: boolean;
  acknowledged: boolean;
}

export interface ProcessorAcknowledgement {
  version: string;
  upstreamRevision: string;
  acknowledgedAt: number;
}

export interface ProcessorSettings {
  defaults: Partial<Record<string, string>>;
  providers: ProcessorProviderView[];
  acknowledgements: Record<string, ProcessorAcknowledgement>;
}

export interface ProcessorEvaluation {
  status: string;
  distribution: string;
  codeLicense: string;
  modelLicense?: string;
  dependencyLicenses: string[];
  termsUrl: string;
  noticePath: string;
  upstreamRevision: string;
  acknowledgement: string;
  releaseBlocker?: string;
}

export interface ProcessorProviderDetail extends ProcessorProviderView {
  codeLicense: string;
  author: string;
  authorUrl?: string;
  evaluation?: ProcessorEvaluation;
}

export const EMPTY_SETTINGS: ProcessorSettings = Object.freeze({
  defaults: {},
  providers: [],
  acknowledgements: {},
}) as ProcessorSettings;

/** "bpm-detect" reads "BPM"; every other capability reads "Key". */
export function capabilityName(capability: string): string {
  return capability === 'bpm-detect' ? 'BPM' : 'Key';
}

export function needsAcknowledgement(p: Pick<ProcessorProviderView, 'requiresAcknowledgement'>): boolean {
  return p.requiresAcknowledgement === true;
}

const LEGAL: Record<string, string> = {
  'commercial-candidate': 'Commercial candidate',
  'evaluation-only': 'Evaluation only',
  'licence-required': 'Terms required',
  blocked: 'Blocked',
};

export function legalStatus(status: string): string {
  return Object.hasOwn(LEGAL, status) ? LEGAL[status] : 'Disclosure missing';
}

export function legalTone(p: Pick<ProcessorProviderView, 'requiresAcknowledgement'>): BadgeTone {
  return needsAcknowledgement(p) ? 'warning' : 'success';
}

export const isBuiltIn = (p: Pick<ProcessorProviderView, 'runtime'>) => p.runtime === 'built-in';

export function runtimeLine(p: Pick<ProcessorProviderView, 'runtime' | 'version'>): string {
  return `${p.version} · ${isBuiltIn(p) ? 'Built into Quarn · No download' : 'Local native sidecar · Installed on demand'}`;
}

/** The facts of the details dialog, in the order shown. */
export function detailFacts(d: ProcessorProviderDetail): { label: string; value: string }[] {
  const facts = [
    { label: 'Version', value: d.version },
    { label: 'Runtime', value: isBuiltIn(d) ? 'Built into Quarn (worker thread)' : 'Local native sidecar' },
    { label: 'Capabilities', value: (d.capabilities ?? []).map(capabilityName).join(', ') },
    { label: 'Author', value: d.author },
    { label: 'Code terms', value: d.evaluation?.codeLicense || d.codeLicense },
  ];
  const e = d.evaluation;
  if (e?.modelLicense) facts.push({ label: 'Model terms', value: e.modelLicense });
  if (e) {
    const deps = Array.isArray(e.dependencyLicenses) ? e.dependencyLicenses : [];
    facts.push(
      { label: 'Distribution', value: e.distribution },
      { label: 'Upstream revision', value: e.upstreamRevision },
      { label: 'Notice record', value: e.noticePath },
      { label: 'Dependencies', value: deps.length > 0 ? deps.join(', ') : 'None declared' },
    );
    if (e.releaseBlocker) facts.push({ label: 'Promotion blocker', value: e.releaseBlocker });
  }
  return facts;
}

/** The one link the dialog offers; only https addresses become links. */
export function safeHttps(url: unknown): string | null {
  if (typeof url !== 'string') return null;
  try {
    return new URL(url).protocol === 'https:' ? url : null;
  } catch {
    return null;
  }
}

export const PROVIDER_GONE = 'This processor is no longer installed.';

export interface ProcessorJobView {
  id: string;
  capabilities: string[];
  status: string;
  progress?: number;
  pluginId?: string;
  pluginVersion?: string;
  error?: { message?: string };
}

export function jobStatus(job: Pick<ProcessorJobView, 'status' | 'progress'>): string {
  switch (job.status) {
    case 'queued':
      return 'Queued';
    case 'running': {
      const p = job.progress;
      return typeof p === 'number' && p > 0 ? `Running (${Math.round(p * 100)}%)` : 'Running';
    }
    case 'done':
      return 'Completed';
    case 'cancelled':
      return 'Cancelled';
    default:
      return 'Failed';
  }
}

export interface ProcessorResultView {
  capability: string;
  value: { bpm?: number; pitchClass?: string; mode?: string };
  pluginId?: string;
  pluginVersion?: string;
}

/** The label and value of one detection result. */
export function detectedValue(r: ProcessorResultView): { label: string; value: string } {
  if (r.capability === 'bpm-detect') {
    const bpm = Number(r.value?.bpm);
    return { label: 'Detected BPM', value: `${Number.isFinite(bpm) ? bpm.toFixed(1) : '?'} BPM` };
  }
  return { label: 'Detected key', value: `${r.value?.pitchClass ?? ''} ${r.value?.mode ?? ''}`.trim() };
}

/** What detection of one capability will do with the current settings. */
export function providerState(settings: ProcessorSettings, capability: string): string {
  const name = capabilityName(capability);
  const chosen = settings.defaults?.[capability];
  const offering = (settings.providers ?? []).filter((p) => (p.capabilities ?? []).includes(capability));
  if (!chosen && offering.length === 0) return `No approved ${name} detector is installed. Detection is off.`;
  if (chosen && !(settings.providers ?? []).some((p) => p.id === chosen)) {
    return `The selected provider (${chosen}) is unavailable. Detection is off until it returns.`;
  }
  if (!chosen) return `Detection is off. Select an installed ${name} provider to enable it.`;
  return `Using ${chosen}. Results stay labeled with its version.`;
}

// The channels that answer the processor settings and a provider's detail.
declare module '../core/channels' {
  interface Channels {
    'processors:settings': Channel<[], ProcessorSettings>;
    'processors:acknowledge': Channel<[providerId: string], ProcessorSettings>;
    'processors:set-default': Channel<[capability: string, providerId?: string], ProcessorSettings>;
    'processors:detail': Channel<[providerId: string], ProcessorProviderDetail | null>;
  }
}
