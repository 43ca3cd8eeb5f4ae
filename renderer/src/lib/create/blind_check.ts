// The choices of the blind quality check.
import type { EngineProfile } from '../core/types';

export interface BlindChoice {
  profileId: string;
  steps: number | null;
  guidance: number | null;
}

/** Steps of a chosen candidate: the expert turbo profile at its 8-step default would equal the
 * validated recipe, so it starts at 12. */
export function blindChoose(p: EngineProfile): { steps: number; guidance: number } {
  const steps = p.id === 'turbo-expert' && p.steps?.default === 8 ? 12 : p.steps?.default;
  return { steps, guidance: p.guidance?.default };
}

export function blindInitial(candidates: readonly EngineProfile[]): BlindChoice {
  if (candidates.some((p) => p.id === 'turbo-expert')) return { profileId: 'turbo-expert', steps: 12, guidance: 1 };
  const first = candidates[0];
  if (!first) return { profileId: '', steps: null, guidance: null };
  return { profileId: first.id, ...blindChoose(first) };
}

export function blindStepRange(p: EngineProfile | null): { min: number; max: number } {
  return p ? { min: p.steps.min, max: p.steps.max } : { min: 1, max: 50 };
}

export function blindReady(p: EngineProfile | null, steps: unknown, guidance: unknown): boolean {
  if (!p) return false;
  if (typeof steps !== 'number' || !Number.isInteger(steps)) return false;
  if (steps < p.steps.min || steps > p.steps.max) return false;
  if (typeof guidance !== 'number' || !Number.isFinite(guidance)) return false;
  if (guidance < p.guidance.min || guidance > p.guidance.max) return false;
  return !(p.id === 'turbo-expert' && steps === 8 && guidance === 1);
}
