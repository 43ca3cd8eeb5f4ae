// The rules of the Styles screen that need no page: the shared filters, which offers are in the
// library, the add progress of an offer, the origin of an installed style and the size texts.
import type { Channel } from '../core/channels';
import type { StyleRecord } from '../styles/registry';

export type StyleCategory = 'all' | 'texture' | 'groove' | 'other';
export type StyleOrigin = 'trained' | 'community' | 'experimental';

export interface StyleFilters {
  query: string;
  category: StyleCategory;
  origins: StyleOrigin[];
}

export interface StyleOffer {
  id: string;
  name: string;
  maker: string;
  description: string;
  lane: string;
  compatibility: string;
  rights: string;
  format: string;
  trigger?: string;
  tags: string[];
  installable: boolean;
  availabilityNote?: string;
  sourceUrl: string;
  sourceRevision: string;
  claimedLicense: string;
  terms: string;
  claimedBaseModel: string;
  requiresRiskAcknowledgement: boolean;
}

/** A record of the style library as the Styles screen reads it: its size, not its digest. */
export type InstalledStyle = Omit<StyleRecord, 'sha256' | 'bytes'> & { bytes: number };

export interface StyleDetails {
  displayName: string;
  sourceUrl: string;
  claimedLicense: string;
  terms: string;
  claimedBaseModel: string;
  sourceOfferId?: string;
  sourceRevision?: string;
}

export interface AdapterInstallProgress {
  offerId: string;
  received: number;
  total: number;
}

/** True when the item passes all three filters; offers and installed styles carry no categories. */
export function passes(
  filters: StyleFilters,
  haystack: readonly (string | undefined)[],
  categories: readonly string[],
  origins: readonly StyleOrigin[],
): boolean {
  const q = filters.query.trim().toLowerCase();
  if (q !== '' && !haystack.some((s) => typeof s === 'string' && s.toLowerCase().includes(q))) return false;
  if (filters.category === 'other' ? categories.length > 0 : filters.category !== 'all' && !categories.includes(filters.category))
    return false;
  if (filters.origins.length > 0 && !origins.some((o) => filters.origins.includes(o))) return false;
  return true;
}

export function offerOrigin(offer: Pick<StyleOffer, 'lane'>): StyleOrigin {
  return offer.lane === 'experimental' ? 'experimental' : 'community';
}

export function offerVisible(offer: StyleOffer, filters: StyleFilters): boolean {
  return passes(filters, [offer.name, offer.maker, ...offer.tags], [], [offerOrigin(offer)]);
}

/** An offer is in the library when a style names it, or, without a name, came from its source. */
export function inLibrary(offer: StyleOffer, installed: readonly InstalledStyle[]): boolean {
  return installed.some((s) =>
    s.sourceOfferId
      ? s.sourceOfferId === offer.id
      : s.sourceUrl !== undefined && s.sourceUrl !== '' && s.sourceUrl === offer.sourceUrl,
  );
}

/** The percent of the latest progress event when it names this offer and has a size. */
export function offerPercent(offerId: string, latest: AdapterInstallProgress | null): number | null {
  if (latest === null || latest.offerId !== offerId || !(latest.total > 0)) return null;
  return Math.round(Math.min(100, (latest.received / latest.total) * 100));
}

export function byName<T extends { name: string }>(list: readonly T[]): T[] {
  return [...list].sort((a, b) => a.name.localeCompare(b.name));
}

export interface OriginLabel {
  label: string;
  origins: StyleOrigin[];
  own: boolean;
}

export function originLabel(style: InstalledStyle, lanes: ReadonlyMap<string, string>): OriginLabel {
  if (style.origin === 'yours')
    return { label: style.visibility === 'private' ? 'Private' : 'Trained by you', origins: ['trained'], own: true };
  if (style.origin === 'downloaded') return { label: 'Downloaded', origins: ['community'], own: false };
  if (style.sourceOfferId) {
    const experimental = lanes.get(style.sourceOfferId) === 'experimental';
    return {
      label: experimental ? 'Experimental' : 'Community',
      origins: [experimental ? 'experimental' : 'community'],
      own: false,
    };
  }
  return { label: 'Imported', origins: [], own: false };
}

export function styleVisible(style: InstalledStyle, lanes: ReadonlyMap<string, string>, filters: StyleFilters): boolean {
  return passes(filters, [style.displayName, style.claimedBaseModel], [], originLabel(style, lanes).origins);
}

export function megabytes(bytes: number): string {
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

export function rightsLabel(rights: string): string {
  return rights === 'research-only' ? 'Research terms' : rights === 'commercial-claim' ? 'Publisher terms' : 'Terms not supplied';
}

export function compatibilityLabel(compatibility: string): string {
  return compatibility === 'different-model'
    ? 'Different engine model'
    : compatibility === 'matches-active-pack'
      ? 'Matches active pack'
      : 'Compatibility unproven';
}

export function offerDetails(offer: StyleOffer): StyleDetails {
  return {
    displayName: offer.name,
    sourceUrl: offer.sourceUrl,
    claimedLicense: offer.claimedLicense,
    terms: offer.terms,
    claimedBaseModel: offer.claimedBaseModel,
    sourceOfferId: offer.id,
    sourceRevision: offer.sourceRevision,
  };
}

/** "Adding 42%" and the other texts of an installable offer's button. */
export function addLabel(busy: boolean, percent: number | null, acknowledged: boolean): string {
  if (busy) return percent === null ? 'Starting' : `Adding ${percent}%`;
  return acknowledged ? 'Add to library' : 'Acknowledge to add';
}

/** Resolves to the reply, or to the time-out marker when it takes longer than `ms`. */
export function within<T>(promise: Promise<T>, ms: number): Promise<T | 'timeout'> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => resolve('timeout'), ms);
    promise.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  });
}

// The channel that answers the style offers.
declare module '../core/channels' {
  interface Channels {
    'adapters:offers': Channel<[], StyleOffer[]>;
  }
}
