// The texts of an engine card in the engine picker.
import type { InstalledEngineSummary } from '../core/types';

/** The picker asks for the engine list again this often while the view exists. */
export const ENGINE_LIST_REFRESH_MS = 4000;

const GIB = 1073741824;
const MIB = 1048576;

export const READINESS_TEXT: Readonly<Record<string, string>> = Object.freeze({
  running: 'Running',
  busy: 'Busy',
  ready: 'Ready, starts on demand',
  stopped: 'Installed, not running',
});

export function readinessText(readiness: string): string {
  return READINESS_TEXT[readiness] ?? readiness;
}

export function readinessLive(readiness: string): boolean {
  return readiness === 'running' || readiness === 'busy';
}

export function sizeText(installBytes: number | undefined): string {
  const b = typeof installBytes === 'number' && Number.isFinite(installBytes) ? installBytes : 0;
  if (b <= 0) return 'size unknown';
  if (b >= GIB) return `${(b / GIB).toFixed(1)} GB on disk`;
  return `${Math.round(b / MIB)} MB on disk`;
}

export function takesText(e: InstalledEngineSummary): string {
  const parts = [e.lyrics ? 'lyrics' : 'instrumental only', e.styles ? 'styles' : 'no styles'];
  if (e.duration) parts.push(`${e.duration.minSec} to ${e.duration.maxSec} s`);
  return `Takes: ${parts.join(', ')}`;
}

export function modelsText(e: InstalledEngineSummary): string | null {
  const models = Array.isArray(e.models) ? e.models : [];
  return models.length > 0 ? `Models: ${models.join(', ')}` : null;
}
