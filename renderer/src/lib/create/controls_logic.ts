// Pure rules behind the option and steering controls.
import type { AdvancedControl, EngineCapabilities, EngineProfile } from '../core/types';

/** A config key's control is shown when the engine declares nothing or lists the key. */
export function shows(caps: EngineCapabilities | null | undefined, key: string): boolean {
  return !caps || (caps.commonControls ?? []).includes(key);
}

export function nativeTuning(caps: EngineCapabilities | null | undefined): boolean {
  return caps?.nativeTuning !== false;
}

export function profileLabel(p: EngineProfile): string {
  const tail = p.fixedRecipe ? (p.synthModel ?? '') : p.kind === 'validated' ? 'validated' : 'expert';
  return `${p.name ?? p.id} — ${tail}`;
}

export function lengthBounds(caps: EngineCapabilities | null | undefined): { min: number; max: number } {
  const d = caps?.duration;
  return d && typeof d.minSec === 'number' && typeof d.maxSec === 'number'
    ? { min: d.minSec, max: d.maxSec }
    : { min: 4, max: 240 };
}

export function vocalsOptions(caps: EngineCapabilities | null | undefined): { value: string; label: string }[] {
  const opts = [
    { value: 'instrumental', label: 'Instrumental' },
    { value: 'lyrics', label: 'My lyrics' },
  ];
  if (!caps || caps.autoLyrics) opts.push({ value: 'auto', label: 'Engine writes lyrics' });
  return opts;
}

export function takesOptions(): { value: number; label: string }[] {
  return [1, 2, 4].map((n) => ({ value: n, label: n === 1 ? '1 take' : `${n} takes` }));
}

/** A committed numeric entry of an engine-declared control. */
export function readControlNumber(text: string, control: AdvancedControl): number {
  const t = text.trim();
  const n = t === '' ? Number.NaN : Number(t);
  const fallback = typeof control.default === 'number' ? control.default : 0;
  if (!Number.isFinite(n)) return fallback;
  const min = typeof control.min === 'number' ? control.min : -Infinity;
  const max = typeof control.max === 'number' ? control.max : Infinity;
  const v = Math.min(Math.max(n, min), max);
  return control.kind === 'integer' ? Math.round(v) : v;
}

export function profileNote(p: EngineProfile): string {
  if (p.kind === 'validated') {
    return `Validated recipe: turbo at ${p.steps.default} steps with guidance ${p.guidance.default}.`;
  }
  if (p.id === 'xl-turbo-experiment') {
    return `XL turbo experiment: the 4B DiT at ${p.steps.default} fixed steps with guidance ${p.guidance.default}, so it differs from Turbo / 8 by model only. An installed bakeoff candidate, not a quality tier.`;
  }
  if (p.id === 'sft-experiment') {
    return `SFT experiment: ${p.steps.default} fixed steps with guidance from ${p.guidance.min} to ${p.guidance.max}. This is an experimental installed model, not a quality tier.`;
  }
  return `Expert experiment: turbo steps from ${p.steps.min} to ${p.steps.max}, with advanced shift and solver controls. More steps are not a different quality model.`;
}

export interface TuningLocks {
  expert: boolean;
  steps: boolean;
  guidance: boolean;
  /** The profile pins guidance to one value; only then does its label say so. */
  guidanceFixed: boolean;
}

export function tuningLocks(profile: EngineProfile | null | undefined, disabled: boolean): TuningLocks {
  const expert = disabled || profile?.kind !== 'expert';
  return {
    expert,
    steps: expert || !profile || profile.steps.min === profile.steps.max,
    guidance: disabled || (!!profile && profile.guidance.min === profile.guidance.max),
    guidanceFixed: !!profile && profile.guidance.min === profile.guidance.max,
  };
}

export const BEATS_OPTIONS = Object.freeze([
  { value: '', label: 'Auto' },
  { value: '2', label: '2' },
  { value: '3', label: '3' },
  { value: '4', label: '4' },
  { value: '6', label: '6' },
]);
