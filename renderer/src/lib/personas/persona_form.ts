// Saving a take's feel as a persona: the form the dialog starts from and the request of
// "personas:create-from-take", which carries the take's first-version recipe. Pure functions.
import type { LibraryTrack } from '../core/types';
import type { TrackDetail } from '../library/detail';
import { recipeFromTake, type RecipeV1Doc } from '../library/recipe_share';

export const PERSONA_NAME_MAX = 80;
export const VOCAL_DESCRIPTION_MAX = 280;

export type SeedPolicy = 'fixed' | 'random';

export interface PersonaForm {
  name: string;
  styleChips: { tag: string; selected: boolean }[];
  seedPolicy: SeedPolicy;
  vocalDescription: string;
  includeClip: boolean;
}

export interface PersonaRequest {
  trackId: string;
  name: string;
  styleChips?: string[];
  seedPolicy: SeedPolicy;
  vocalDescription?: string;
  recipe: RecipeV1Doc;
  includeClip?: true;
}

export const PERSONA_TEXTS = Object.freeze({
  unavailable: 'Personas are not available in this build.',
  saved: 'Persona card saved.',
  deleted: 'Persona deleted.',
  noName: 'Give the persona a name.',
});

const hasSeed = (s: unknown): s is number => typeof s === 'number' && Number.isFinite(s);

export function formFromTake(track: LibraryTrack): PersonaForm {
  return {
    name: track.name.trim() || (track.prompt ?? '').trim().slice(0, 60),
    styleChips: (track.tags ?? []).map((tag) => ({ tag, selected: true })),
    seedPolicy: hasSeed(track.seed) ? 'fixed' : 'random',
    vocalDescription: '',
    includeClip: false,
  };
}

export type Built<T> = { ok: true; value: T } | { ok: false; error: string };

export function createRequest(track: LibraryTrack, detail: TrackDetail | null, form: PersonaForm): Built<PersonaRequest> {
  const name = form.name.trim();
  if (!name) return { ok: false, error: PERSONA_TEXTS.noName };
  const recipe = recipeFromTake(track, detail?.generation ?? null);
  if ('error' in recipe) return { ok: false, error: recipe.error };
  const chips = form.styleChips.filter((c) => c.selected).map((c) => c.tag);
  const vocal = form.vocalDescription.trim();
  const out: PersonaRequest = {
    trackId: track.id,
    name,
    ...(chips.length > 0 ? { styleChips: chips } : {}),
    seedPolicy: form.seedPolicy,
    ...(vocal ? { vocalDescription: vocal } : {}),
    recipe,
    ...(form.includeClip ? { includeClip: true as const } : {}),
  };
  return { ok: true, value: out };
}

/** A persona channel's refusal that means this build has no personas. */
export function personasUnavailable(error: string): boolean {
  return error.includes('not_ported') || error.includes('unavailable');
}
