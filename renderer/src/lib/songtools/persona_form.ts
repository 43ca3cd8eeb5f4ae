// Saving the shown take's feel as a persona: the form the dialog starts from, the first-version
// recipe it carries and the request of "personas:create-from-take". Pure functions.
import type { LibraryTrack } from '../core/types';
import type { TrackDetail } from '../library/drawer/detail';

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

export interface PersonaRecipe {
  schema: 1;
  engine: string;
  model: string;
  seed: number;
  prompt: string;
  lyrics?: string;
  license: 'CC0-1.0';
}

export interface PersonaRequest {
  trackId: string;
  name: string;
  styleChips?: string[];
  seedPolicy: SeedPolicy;
  vocalDescription?: string;
  recipe: PersonaRecipe;
  includeClip?: true;
}

export const PERSONA_TEXTS = Object.freeze({
  noName: 'Give the persona a name.',
  noEngine: 'This take has no recorded engine, so it cannot be shared as a recipe.',
  noSeed: 'This take has no recorded seed, so it cannot be shared as a recipe.',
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

/** The take's recipe from its generation record, else from its library row. */
export function recipeFromTake(track: LibraryTrack, detail: TrackDetail | null): Built<PersonaRecipe> {
  const engine = String(detail?.generation?.engine?.pluginId ?? '').trim();
  if (!engine) return { ok: false, error: PERSONA_TEXTS.noEngine };
  const req = detail?.generation?.request;
  const config = (req ? req.config : track.config) as Record<string, unknown> | undefined;
  const seed = req ? req.seed : track.seed;
  if (!hasSeed(seed)) return { ok: false, error: PERSONA_TEXTS.noSeed };
  const model = config?.synthModel;
  const lyrics = req ? req.lyrics : track.lyrics;
  const recipe: PersonaRecipe = {
    schema: 1,
    engine,
    model: typeof model === 'string' ? model : '',
    seed,
    prompt: (req ? req.prompt : track.prompt) ?? '',
    ...(typeof lyrics === 'string' && lyrics.trim() !== '' ? { lyrics } : {}),
    license: 'CC0-1.0',
  };
  return { ok: true, value: recipe };
}

export function personaRequest(track: LibraryTrack, form: PersonaForm, detail: TrackDetail | null): Built<PersonaRequest> {
  const name = form.name.trim();
  if (!name) return { ok: false, error: PERSONA_TEXTS.noName };
  const recipe = recipeFromTake(track, detail);
  if (!recipe.ok) return recipe;
  const chips = form.styleChips.filter((c) => c.selected).map((c) => c.tag);
  const vocal = form.vocalDescription.trim();
  const out: PersonaRequest = {
    trackId: track.id,
    name,
    ...(chips.length > 0 ? { styleChips: chips } : {}),
    seedPolicy: form.seedPolicy,
    ...(vocal ? { vocalDescription: vocal } : {}),
    recipe: recipe.value,
    ...(form.includeClip ? { includeClip: true as const } : {}),
  };
  return { ok: true, value: out };
}
