// Export choices of a take: formats, the options sent with "track:export", and the plain text of
// a hand-off failure.
import type { Region } from '../derive/requests';

export type ExportFormat = 'wav-16' | 'wav-24' | 'flac-16' | 'flac-24' | 'mp3-320';
export const EXPORT_FORMATS: readonly { value: ExportFormat; label: string }[] = Object.freeze([
  { value: 'wav-16', label: 'WAV 16-bit' },
  { value: 'wav-24', label: 'WAV 24-bit' },
  { value: 'flac-16', label: 'FLAC 16-bit' },
  { value: 'flac-24', label: 'FLAC 24-bit' },
  { value: 'mp3-320', label: 'MP3 320 kbps' },
]);
export const DEFAULT_FORMAT: ExportFormat = 'wav-24';
export const NO_STEMS = 'No stems yet: split this take first';

export function usableRange(r: Region | null | undefined): Region | null {
  if (!r || !Number.isFinite(r.startSec) || !Number.isFinite(r.endSec)) return null;
  return r.startSec >= 0 && r.endSec > r.startSec ? r : null;
}

export interface ExportOptions {
  format: 'wav' | 'flac' | 'mp3';
  bits?: 16 | 24;
  startSec?: number;
  endSec?: number;
  artist?: string;
}

export function exportOptions(format: ExportFormat, range: Region | null, artist: string): ExportOptions {
  const out: ExportOptions =
    format === 'mp3-320'
      ? { format: 'mp3' }
      : { format: format.startsWith('wav') ? 'wav' : 'flac', bits: format.endsWith('-16') ? 16 : 24 };
  const r = usableRange(range);
  if (r) {
    out.startSec = r.startSec;
    out.endSec = r.endSec;
  }
  const a = artist.trim();
  if (a !== '') out.artist = a;
  return out;
}

/** A coded error ("code: text") shows only its text. */
export function plainError(text: string): string {
  const t = text.trim();
  const m = /^[a-z_]+:\s*([\s\S]*)$/.exec(t);
  return (m ? m[1] : t).trim();
}

export function stemCount(data: unknown): number {
  const sets = data && typeof data === 'object' ? (data as { sets?: unknown }).sets : data;
  if (!Array.isArray(sets)) return 0;
  for (const set of sets) {
    const stems = set && typeof set === 'object' ? (set as { stems?: unknown }).stems : null;
    if (Array.isArray(stems) && stems.length > 0) return stems.length;
  }
  return 0;
}
