// The Cloud providers card's records and the pure rules of its views: the provider snapshot the
// Core answers, the capabilities each provider offers, the price text and the model filters.
import { OPENROUTER_DISCLOSURE } from '../../create/assist/assist_logic';
import type { Channel } from '../../core/channels';

export type CloudProviderId = 'openrouter' | 'imagerouter';
export type CloudTask = 'song-ideas' | 'lyrics-assistance' | 'cover-generation';

export interface ModelPrice {
  inputPerMillion?: number;
  outputPerMillion?: number;
  min?: number;
  typical?: number;
  max?: number;
}

export interface CloudModel {
  provider: CloudProviderId;
  id: string;
  name: string;
  inputModalities: string[];
  outputModalities: string[];
  contextWindow?: number | null;
  maxOutput?: number | null;
  supportedParameters: string[];
  price?: ModelPrice | null;
  free: boolean;
  privacyLabel: string;
}

export interface CloudProviderView {
  id: CloudProviderId;
  name: string;
  status: string;
  enabled: boolean;
  hasKey: boolean;
  tasks: Partial<Record<CloudTask, boolean>>;
  consented: boolean;
  lastError?: string | null;
  lastUpdatedAt?: number | null;
  cacheState: string;
}

/** A provider view as the snapshot channels answer it: the Core marks each with whether its
 * saved key must be entered again, a member the record itself does not have. */
export interface MarkedProviderView extends CloudProviderView {
  keyNeedsReentry: boolean;
}

export interface CloudSnapshot {
  secureStorageAvailable: boolean;
  providers: MarkedProviderView[];
  models: CloudModel[];
  defaults: Partial<Record<CloudTask, string>>;
}

export const CAPABILITIES: Readonly<Record<CloudProviderId, readonly CloudTask[]>> = Object.freeze({
  openrouter: ['song-ideas', 'lyrics-assistance'],
  imagerouter: ['cover-generation'],
});

export const HINT =
  'Optional user-owned keys for the Create helpers (Song idea, Write lyrics). Nothing is sent while a provider is disabled; refreshing models and testing a key never generates content or spends credits. Each helper request names its model and estimate and asks first.';
export const LOADING = 'Checking cloud-provider settings…';
export const NO_SECURE_STORAGE =
  'Cloud keys are unavailable because this system’s secure key storage is not available. Quarn will not save a plaintext fallback.';
export const REENTRY_REASON = 'It was saved by an older version of Quarn and cannot be carried over.';
export const NO_MATCH = 'No cached models match these filters. Refresh a ready provider to load its registry.';

export const DISCLOSURES: Readonly<Record<CloudProviderId, string>> = Object.freeze({
  openrouter: OPENROUTER_DISCLOSURE,
  imagerouter:
    'ImageRouter logs prompts and forwards prompts, images, and parameters to an external provider. Its downstream retention may differ. Future cover requests use ephemeral image bytes by default, but the underlying provider may retain an image.',
});

/** An identifier as words: "needs-key" reads "needs key". */
export function spaced(id: string): string {
  return id.replaceAll('-', ' ');
}

export function refreshedText(at: number | null | undefined): string {
  return at == null ? 'No cached models' : `Models updated ${new Date(at).toLocaleString()}`;
}

const usd = (n: number, digits: number) => n.toFixed(digits);

export function priceText(price: ModelPrice | null | undefined): string {
  if (!price) return 'Price not reported';
  if (price.min != null) {
    const typical = price.typical ?? price.min;
    const max = price.max ?? price.typical ?? price.min;
    return `min $${usd(price.min, 3)}; typical $${usd(typical, 3)}; max $${usd(max, 3)} per image`;
  }
  return `$${usd(price.inputPerMillion ?? 0, 2)} input / $${usd(price.outputPerMillion ?? 0, 2)} output per M tokens`;
}

/** The price a maximum-price filter compares: the highest reported, else what is reported. */
export function comparedPrice(price: ModelPrice | null | undefined): number {
  return price?.max ?? price?.typical ?? price?.inputPerMillion ?? Infinity;
}

export function modalitiesText(m: CloudModel): string {
  const inputs = m.inputModalities.length ? m.inputModalities.join(', ') : 'none';
  return `${inputs} → ${m.outputModalities.join(', ')}`;
}

export function contextText(m: CloudModel): string {
  const context = m.contextWindow ? `${m.contextWindow.toLocaleString()} context` : 'No context reported';
  return m.maxOutput ? `${context}; ${m.maxOutput.toLocaleString()} max output` : context;
}

export function controlsText(m: CloudModel): string {
  return m.supportedParameters.length ? m.supportedParameters.join(', ') : 'No controls reported';
}

/** What a capability needs a model to put out. */
export function outputOf(task: CloudTask): 'image' | 'text' {
  return task === 'cover-generation' ? 'image' : 'text';
}

export const TASK_DEFAULTS: readonly { task: CloudTask; label: string; provider: CloudProviderId }[] = [
  { task: 'song-ideas', label: 'Idea model', provider: 'openrouter' },
  { task: 'lyrics-assistance', label: 'Lyrics model', provider: 'openrouter' },
  { task: 'cover-generation', label: 'Cover model', provider: 'imagerouter' },
];

/** The choices of one task default: none first, a current default no longer cached, then the
 * cached models of the task's provider that put out what the task needs. */
export function defaultOptions(snapshot: CloudSnapshot, task: CloudTask, provider: CloudProviderId) {
  const output = outputOf(task);
  const models = snapshot.models.filter((m) => m.provider === provider && m.outputModalities.includes(output));
  const options = [{ value: '', label: 'No default selected' }];
  const current = snapshot.defaults[task];
  if (current && !snapshot.models.some((m) => m.id === current))
    options.push({ value: current, label: `${current} (unavailable)` });
  for (const m of models) options.push({ value: m.id, label: `${m.name} — ${m.id}` });
  return options;
}

export interface ModelFilters {
  search: string;
  provider: '' | CloudProviderId;
  modality: '' | 'text' | 'image';
  capability: '' | CloudTask;
  price: '' | 'free' | 'paid';
  minContext: number;
  maxPrice: number;
}

export const NO_FILTERS: Readonly<ModelFilters> = Object.freeze({
  search: '',
  provider: '',
  modality: '',
  capability: '',
  price: '',
  minContext: 0,
  maxPrice: 0,
});

export const FILTER_CHOICES = Object.freeze({
  provider: [
    { value: '', label: 'All providers' },
    { value: 'openrouter', label: 'OpenRouter' },
    { value: 'imagerouter', label: 'ImageRouter' },
  ],
  modality: [
    { value: '', label: 'All modalities' },
    { value: 'text', label: 'Text output' },
    { value: 'image', label: 'Image output' },
  ],
  capability: [
    { value: '', label: 'All capabilities' },
    { value: 'song-ideas', label: 'Song ideas' },
    { value: 'lyrics-assistance', label: 'Lyrics assistance' },
    { value: 'cover-generation', label: 'Cover generation' },
  ],
  price: [
    { value: '', label: 'Free and paid' },
    { value: 'free', label: 'Free' },
    { value: 'paid', label: 'Paid' },
  ],
} as const);

export function matches(m: CloudModel, f: ModelFilters): boolean {
  if (f.provider && m.provider !== f.provider) return false;
  if (f.capability && !m.outputModalities.includes(outputOf(f.capability))) return false;
  if (f.modality && !m.outputModalities.includes(f.modality)) return false;
  if (f.price === 'free' && !m.free) return false;
  if (f.price === 'paid' && m.free) return false;
  if (f.minContext > 0 && (m.contextWindow ?? 0) < f.minContext) return false;
  if (f.maxPrice > 0 && comparedPrice(m.price) > f.maxPrice) return false;
  const search = f.search.trim().toLowerCase();
  if (search && !`${m.name} ${m.id}`.toLowerCase().includes(search)) return false;
  return true;
}

// The cloud provider channels: each answers the new snapshot.
declare module '../../core/channels' {
  interface Channels {
    'cloud-providers:snapshot': Channel<[], CloudSnapshot>;
    'cloud-providers:save-key': Channel<[provider: string, key: string], CloudSnapshot>;
    'cloud-providers:remove-key': Channel<[provider: string], CloudSnapshot>;
    'cloud-providers:test': Channel<[provider: string], CloudSnapshot>;
    'cloud-providers:refresh-models': Channel<[provider: string], CloudSnapshot>;
    'cloud-providers:set-enabled': Channel<[provider: string, enabled: boolean], CloudSnapshot>;
    'cloud-providers:acknowledge-consent': Channel<[provider: string], CloudSnapshot>;
    'cloud-providers:set-task': Channel<[provider: string, task: string, enabled: boolean], CloudSnapshot>;
    'cloud-providers:set-default': Channel<[task: string, model?: unknown], CloudSnapshot>;
  }
}
