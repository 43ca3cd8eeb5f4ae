// Version 1 recipe files (".quarn-recipe") and the checks on a dropped recipe file.

export const RECIPE_EXTENSION = '.quarn-recipe';
export const RECIPE_LICENSE = 'CC0-1.0';
export const MAX_RECIPE_BYTES = 256 * 1024;
const MAX_SEED = 4294967295;

export interface RecipeV1 {
  schema: 1;
  engine: string;
  model: string;
  seed: number;
  prompt: string;
  lyrics?: string;
  license: string;
}
export type RecipeRefusal = 'not-recipe' | 'version' | 'damaged';
export type ParsedRecipe = { ok: true; recipe: RecipeV1 } | { ok: false; reason: RecipeRefusal };

const KEYS = new Set(['schema', 'engine', 'model', 'seed', 'prompt', 'lyrics', 'license']);
const nonBlank = (v: unknown) => typeof v === 'string' && v.trim() !== '';

export function parseRecipe(text: string): ParsedRecipe {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return { ok: false, reason: 'not-recipe' };
  }
  if (typeof v !== 'object' || v === null || Array.isArray(v)) return { ok: false, reason: 'not-recipe' };
  const r = v as Record<string, unknown>;
  if (!('schema' in r)) return { ok: false, reason: 'not-recipe' };
  if (r.schema !== 1) return { ok: false, reason: 'version' };
  const valid =
    Object.keys(r).every((k) => KEYS.has(k)) &&
    nonBlank(r.engine) &&
    nonBlank(r.prompt) &&
    typeof r.model === 'string' &&
    typeof r.license === 'string' &&
    typeof r.seed === 'number' &&
    Number.isInteger(r.seed) &&
    r.seed >= 0 &&
    r.seed <= MAX_SEED &&
    (r.lyrics === undefined || typeof r.lyrics === 'string');
  if (!valid) return { ok: false, reason: 'damaged' };
  const recipe: RecipeV1 = {
    schema: 1,
    engine: r.engine as string,
    model: r.model as string,
    seed: r.seed as number,
    prompt: r.prompt as string,
    license: r.license as string,
  };
  if (typeof r.lyrics === 'string') recipe.lyrics = r.lyrics;
  return { ok: true, recipe };
}

export interface DroppedFile {
  name: string;
  size: number;
}
export type PickedRecipe<F extends DroppedFile> = null | { ok: true; file: F } | { ok: false; error: string };

export function pickDroppedRecipe<F extends DroppedFile>(files: readonly F[]): PickedRecipe<F> {
  if (files.length === 0) return null;
  if (files.length > 1) return { ok: false, error: 'Drop one .quarn-recipe file at a time.' };
  const file = files[0];
  if (!file.name.toLowerCase().endsWith(RECIPE_EXTENSION)) {
    return { ok: false, error: `Only .${RECIPE_EXTENSION.slice(1)} files open here.` };
  }
  if (file.size > MAX_RECIPE_BYTES) {
    return { ok: false, error: 'That recipe file is larger than 256 KB, so Quarn did not open it.' };
  }
  return { ok: true, file };
}
