// Styles (trained adapters) as the picker and the community trainings show them: the registry
// name the engine knows a style by, its category and origin, and the trainings filters. Pure.
import type { Channel } from '../core/channels';
import type { ImportedAdapterRecord } from '../core/types';

export const MAX_ACTIVE_STYLES = 1;
export const FALLBACK_NOTE = 'The style this take used is no longer in your library — continuing without a style.';

/** The two steering members the picker edits (the draft's steering record holds more). */
export interface SteeringStyle {
  adapter: string;
  adapterScale: number | null;
}

/**
 * A record of the style library ("adapters:list"), as far as the picker and the recipes read it:
 * the Core's own record, whose members beyond the name and digest the page does not count on.
 */
export type StyleRecord = Pick<ImportedAdapterRecord, 'id' | 'displayName' | 'sha256'> &
  Partial<
    Pick<
      ImportedAdapterRecord,
      'bytes' | 'format' | 'origin' | 'visibility' | 'claimedBaseModel' | 'sourceOfferId' | 'sourceUrl' | 'trainingId'
    >
  >;

/** The name the engine lists among its live adapters and the steering's `adapter` holds. */
export function styleRegistryName(displayName: string, sha256: string): string {
  const slug = displayName
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 40);
  return `${slug || 'style'}-${sha256.slice(0, 8)}`;
}

export type StyleCategory = 'Texture' | 'Groove' | 'Other';
export function styleCategory(displayName: string): StyleCategory {
  const n = displayName.toLowerCase();
  return n.includes('texture') ? 'Texture' : n.includes('groove') ? 'Groove' : 'Other';
}

export type OriginLabel = 'Yours' | 'Community' | 'Imported';
export function originLabel(record: Pick<StyleRecord, 'origin' | 'sourceOfferId'>): OriginLabel {
  if (record.origin === 'yours') return 'Yours';
  if (record.origin === 'downloaded' || (typeof record.sourceOfferId === 'string' && record.sourceOfferId !== ''))
    return 'Community';
  return 'Imported';
}

export interface PickerEntry {
  record: StyleRecord;
  registryName: string;
  category: StyleCategory;
  origin: OriginLabel;
  /** The engine has the style loaded; false while its live list is unknown. */
  loaded: boolean;
}

export function pickerEntries(records: readonly StyleRecord[], live: readonly string[] | null, search: string): PickerEntry[] {
  const q = search.trim().toLowerCase();
  return records
    .filter((r) => r.format === 'safetensors')
    .map((record) => {
      const registryName = styleRegistryName(record.displayName, record.sha256);
      return {
        record,
        registryName,
        category: styleCategory(record.displayName),
        origin: originLabel(record),
        loaded: live !== null && live.includes(registryName),
      };
    })
    .filter((e) => q === '' || e.record.displayName.toLowerCase().includes(q) || e.origin.toLowerCase().includes(q));
}

// ---- community trainings --------------------------------------------------------------------------

export interface Training {
  id: string;
  name: string;
  tags: string[];
  categories: string[];
  yours: boolean;
  bytes: number;
  downloadCount: number;
  updatedAt: string;
  installedAdapterId?: string | null;
}

export type TrainingCategory = 'all' | 'texture' | 'groove' | 'other';
export type TrainingOrigin = 'trained' | 'community';
export interface TrainingFilters {
  query: string;
  category: TrainingCategory;
  origins: TrainingOrigin[];
}

export function newestFirst(list: readonly Training[]): Training[] {
  return [...list].sort((a, b) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0));
}

export function trainingVisible(t: Training, f: TrainingFilters): boolean {
  const q = f.query.trim().toLowerCase();
  const cats = Array.isArray(t.categories) ? t.categories : [];
  const tags = Array.isArray(t.tags) ? t.tags : [];
  if (q !== '' && ![t.name, ...tags, ...cats].some((s) => typeof s === 'string' && s.toLowerCase().includes(q))) return false;
  if (f.category === 'other' ? cats.length > 0 : f.category !== 'all' && !cats.includes(f.category)) return false;
  if (f.origins.length > 0) {
    const origins: TrainingOrigin[] = t.yours ? ['trained', 'community'] : ['community'];
    if (!origins.some((o) => f.origins.includes(o))) return false;
  }
  return true;
}

/** A training category as its card names it: the two known ones capitalised, others as sent. */
export function categoryLabel(category: string): string {
  return category === 'texture' ? 'Texture' : category === 'groove' ? 'Groove' : category;
}

export function trainingSize(bytes: number): string {
  return `${(bytes / 1048576).toFixed(1)} MB`;
}
export function downloadsText(n: number): string {
  return `${n} ${n === 1 ? 'download' : 'downloads'}`;
}

// The channel that answers the style library.
declare module '../core/channels' {
  interface Channels {
    'adapters:list': Channel<[], StyleRecord[]>;
    'adapters:install-offer': Channel<[offerId: string, consent: boolean], StyleRecord>;
    'styles:index': Channel<[force: boolean], { entries: Training[]; fetchedAt: number; fromCache: boolean }>;
    // The id of the style the download installed.
    'styles:download': Channel<[id: string], string>;
  }
}
