// Key-and-tempo requests, shared by the song tools' key-and-tempo screen and the recipe replay
// (which sends recorded values as they are, without these rules).
import { errorCode } from '../core/reply';

export const SEMITONE_RANGE = Object.freeze({ min: -6, max: 6 });
export const TEMPO_RANGE = Object.freeze({ min: 70, max: 130 });

export interface KeyTempoRequest {
  trackId: string;
  semitones: number;
  tempoPct: number;
  keepFormant: boolean;
}

const clamp = (x: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, x));

export function keyTempoRequest(trackId: string, semitones: number, tempoPct: number, keepFormant = true): KeyTempoRequest {
  return {
    trackId,
    semitones: Number.isFinite(semitones) ? clamp(Math.round(semitones), SEMITONE_RANGE.min, SEMITONE_RANGE.max) : 0,
    tempoPct: Number.isFinite(tempoPct) ? clamp(Math.round(tempoPct), TEMPO_RANGE.min, TEMPO_RANGE.max) : 100,
    keepFormant,
  };
}

export function isNoChange(r: Pick<KeyTempoRequest, 'semitones' | 'tempoPct'>): boolean {
  return r.semitones === 0 && r.tempoPct === 100;
}

/** An error of this kind means the step is not available in this build. */
export function isUnavailable(error: string): boolean {
  return error.includes('not_ported') || error.includes('unavailable');
}

const CODE_TEXT: Record<string, string> = {
  invalid_params: 'Those settings are out of range. Pick -6 to +6 semitones and 70 to 130 %.',
  read_failed: 'The track audio could not be read.',
  decode_failed: 'The track audio could not be decoded.',
  render_failed: 'The new version could not be rendered.',
  write_failed: 'The new version could not be saved.',
};

export function keyTempoError(error: string): string {
  const code = errorCode(error);
  if (code && Object.prototype.hasOwnProperty.call(CODE_TEXT, code)) return CODE_TEXT[code];
  if (error.includes('unknown track')) return 'This track is no longer in the library.';
  return `Creating the new version failed: ${error}`;
}

export function semitoneText(n: number): string {
  if (n === 0) return 'Original key';
  return `${n > 0 ? '+' : '-'}${Math.abs(n)} ${Math.abs(n) === 1 ? 'semitone' : 'semitones'}`;
}
export function tempoText(pct: number): string {
  return pct === 100 ? '100 % (original)' : `${pct} %`;
}
export function bpmText(bpm: number): string {
  return `${Math.round(bpm)} BPM`;
}
