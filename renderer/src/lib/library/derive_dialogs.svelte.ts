// The three derive dialogs' shared slots (one target per dialog, process-wide so a dialog opened
// from a row, the drawer or the song page shows in the same place), their gates, the source
// fingerprint lookups and the wording of a submission's outcome.
import { quarn } from '../core/bridge';
import type { Reply } from '../core/reply';
import type { LibraryTrack } from '../core/types';
import type { Region } from '../derive/requests';
import { gateOn } from '../prefs/storage';
import { library } from './library.svelte';
import { defaultLineageCall, type LineageCall } from './lineage.svelte';

export type DeriveKind = 'cover' | 'extend' | 'repaint';

export interface ExtendPrefill {
  seconds: number;
  prompt: string;
  note: string;
  startSec?: number;
}
export interface ExtendTarget {
  parent: LibraryTrack;
  playheadSec?: number | null;
  prefill?: ExtendPrefill | null;
}
export interface CoverTarget {
  parent: LibraryTrack;
}
export interface ReplaceTarget {
  parent: LibraryTrack;
  region: Region;
  prompt?: string;
}

export const extendEnabled = () => gateOn('extendDialog');
export const coverEnabled = () => gateOn('coverDialog');
export const replaceEnabled = () => gateOn('replaceSection');

type Slot = 'extend' | 'cover' | 'replace';

class DeriveTargets {
  extend = $state<ExtendTarget | null>(null);
  cover = $state<CoverTarget | null>(null);
  replace = $state<ReplaceTarget | null>(null);
  sha = $state<Record<Slot, string>>({ extend: '', cover: '', replace: '' });
  private lookups: Record<Slot, number> = { extend: 0, cover: 0, replace: 0 };
  lineage: () => LineageCall | null = defaultLineageCall;

  /** Clears the slot's fingerprint and looks it up again; only the newest lookup writes. */
  lookup(slot: Slot, trackId: string): void {
    const n = ++this.lookups[slot];
    this.sha = { ...this.sha, [slot]: '' };
    void sourceSha256(this.lineage(), trackId).then((sha) => {
      if (n !== this.lookups[slot]) return;
      if (slot === 'replace' && this.replace?.parent.id !== trackId) return;
      this.sha = { ...this.sha, [slot]: sha };
    });
  }

  dropLookup(slot: Slot): void {
    this.lookups[slot]++;
    this.sha = { ...this.sha, [slot]: '' };
  }
}

export const deriveTargets = new DeriveTargets();

export function openExtend(
  parent: LibraryTrack,
  playheadSec: number | null = null,
  prefill: ExtendPrefill | null = null,
): boolean {
  if (!extendEnabled()) return false;
  deriveTargets.extend = { parent, playheadSec, prefill };
  deriveTargets.lookup('extend', parent.id);
  return true;
}

export function openCover(parent: LibraryTrack): boolean {
  if (!coverEnabled()) return false;
  deriveTargets.cover = { parent };
  deriveTargets.lookup('cover', parent.id);
  return true;
}

export function openReplace(parent: LibraryTrack, region: Region, prompt?: string): boolean {
  if (!replaceEnabled()) return false;
  deriveTargets.replace = { parent, region: { startSec: region.startSec, endSec: region.endSec }, prompt };
  deriveTargets.lookup('replace', parent.id);
  return true;
}

export function closeExtend(): void {
  deriveTargets.extend = null;
}
export function closeCover(): void {
  deriveTargets.cover = null;
}
export function closeReplace(): void {
  deriveTargets.replace = null;
  deriveTargets.dropLookup('replace');
}

/** The fingerprint of a take's audio from its lineage reply, or empty text. */
export async function sourceSha256(call: LineageCall | null, trackId: string): Promise<string> {
  if (!call) return '';
  try {
    const r = await call(trackId);
    const sha = r.ok && r.data && typeof r.data === 'object' ? (r.data as { sourceSha256?: unknown }).sourceSha256 : undefined;
    return typeof sha === 'string' ? sha : '';
  } catch {
    return '';
  }
}

async function findTrack(trackId: string): Promise<LibraryTrack | null> {
  const held = library.tracks.find((t) => t.id === trackId);
  if (held) return held;
  try {
    const r = (await quarn().library.detail(trackId, false)) as Reply<{ track?: LibraryTrack }>;
    return r.ok && r.data?.track && typeof r.data.track.id === 'string' ? r.data.track : null;
  } catch {
    return null;
  }
}

/** The longest section a replacement may cover; a take opened without a region starts there. */
const WHOLE_TAKE_LIMIT_SEC = 240;

/**
 * Opens a derive dialog for a library take by id (rows and the drawer). Answers false when the
 * gate refused or the take is unknown. Replace section without a region covers the take from its
 * start, at most 240 s.
 */
export async function openDerive(
  kind: DeriveKind,
  trackId: string,
  playheadSec: number | null = null,
  region: Region | null = null,
): Promise<boolean> {
  const enabled = kind === 'extend' ? extendEnabled() : kind === 'cover' ? coverEnabled() : replaceEnabled();
  if (!enabled) return false;
  const parent = await findTrack(trackId);
  if (!parent) return false;
  if (kind === 'extend') return openExtend(parent, playheadSec);
  if (kind === 'cover') return openCover(parent);
  const duration = typeof parent.durationSec === 'number' && parent.durationSec > 0 ? parent.durationSec : 0;
  return openReplace(parent, region ?? { startSec: 0, endSec: Math.min(duration, WHOLE_TAKE_LIMIT_SEC) });
}

export type DeriveLabel = 'Extend' | 'Cover' | 'Replace section';

/** The status line of one submission; `send` absent means the client has no derive API. */
export async function describeSubmit(label: DeriveLabel, send: (() => Promise<Reply<unknown>>) | null): Promise<string> {
  return (await submitOutcome(label, send)).text;
}

/** A submission's status line, and whether the Core took the take (planned) or not. */
export async function submitOutcome(
  label: DeriveLabel,
  send: (() => Promise<Reply<unknown>>) | null,
): Promise<{ text: string; planned: boolean }> {
  if (!send) return { text: `${label} is not available in this shell yet.`, planned: false };
  let r: Reply<unknown>;
  try {
    r = await send();
  } catch (e) {
    return { text: `${label} failed: ${e instanceof Error ? e.message : String(e)}`, planned: false };
  }
  if (!r.ok) return { text: `${label} failed: ${r.error}`, planned: false };
  const d = (r.data && typeof r.data === 'object' ? r.data : {}) as { status?: unknown; engineId?: unknown; message?: unknown };
  if (d.status === 'planned') return { text: `${label} planned on ${String(d.engineId ?? '')}.`, planned: true };
  return { text: `${label} refused: ${String(d.message ?? '')}`, planned: false };
}

/** Why a derive dialog did not open: the engine in use does not offer its operation. */
export const NOT_OFFERED: Record<DeriveLabel, string> = Object.freeze({
  Extend: "The engine in use can't extend takes.",
  Cover: "The engine in use can't make covers.",
  'Replace section': "The engine in use can't replace a section of a take.",
});
/** Why a derive dialog did not open: no engine is running to describe what it offers. */
export const NO_ENGINE = 'No engine is ready yet to make a new take from this one.';
