// Sharing a take as a recipe: the version-2 document built from the take's history (its root
// generation and every replayable derive step), sealed and written as text; the older one-step
// recipe a persona request carries, and the persona request itself.
import { isObject, type Reply } from '../core/reply';
import type { LibraryTrack } from '../core/types';
import { looksLikePath, pathIn, writeRecipe, type RecipeOp, type RecipeStyle, type RecipeV2 } from '../derive/recipe';
import type { Catalog } from '../core/install_records';
import { catalogWeights } from '../recipe/open';
import { styleRegistryName, type StyleRecord } from '../styles/registry';
import type { GenerationRecord } from './detail';
import { operationLabel, type LineageCall } from './lineage.svelte';
import type { LineageRecord, LineageRow } from '../core/channel_records';

export const RECIPE_SHARE_TEXTS = Object.freeze({
  chain: 'Could not read how this take was made, so it cannot be saved as a recipe.',
  noRecord: 'This take has no generation record (made before Quarn kept one, or imported), so it cannot be shared as a recipe.',
  noVersion: 'This take has no recorded engine version, so it cannot be shared as a recipe.',
  noEngine: 'This take has no recorded engine, so it cannot be shared as a recipe.',
  noSeed: 'This take has no recorded seed, so it cannot be shared as a recipe.',
  noPrompt: 'This take has no prompt, so it cannot be shared as a recipe.',
  model: "This take used a model that is not in its pack version's signed catalog entry, so the recipe cannot name it.",
  style: 'This take used a style that is no longer in your library, so the recipe cannot name it.',
  strength: 'This take used a style strength outside 0 to 1, which a recipe cannot hold.',
  step: "One step in this take's history has no recorded settings, so it cannot be replayed.",
  copied: 'Recipe copied. Paste it into Create, or save it as a .quarn-recipe file.',
  copyFailed: 'Could not copy to the clipboard.',
  saved: 'Recipe file saved.',
  saveFailed: 'Could not save the recipe file.',
});

export interface RecipeDeps {
  detail(id: string): Promise<Reply<unknown>>;
  lineage: LineageCall | null;
  catalog(): Promise<Reply<unknown>>;
  adapters(): Promise<Reply<unknown>>;
}

export type Prepared = { ok: true; name: string; text: string; hasLyrics: boolean } | { ok: false; error: string };

const HEX64 = /^[0-9a-f]{64}$/;
const WEIGHT_EXT = /\.(gguf|safetensors|ckpt|pth|pt|bin|onnx)$/i;
const num = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

/** The take's name as a file name: no path or control characters, at most 80 characters. */
export function recipeFileName(name: string): string {
  let base = (name ?? '')
    // eslint-disable-next-line no-control-regex
    .replace(/[\\/:*?"<>|\u0000-\u001f\u007f]+/g, ' ')
    .replace(/\s+/g, ' ')
    .trim()
    .replace(/[.\s]+$/, '');
  base = base.slice(0, 80);
  return `${base === '' ? 'recipe' : base}.quarn-recipe`;
}

/** Engine settings without anything that names a file: path-like names or texts, lists, nulls. */
export function stripPaths(record: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(record)) {
    if (looksLikePath(k) || v === undefined || v === null || Array.isArray(v)) continue;
    if (typeof v === 'string' && looksLikePath(v)) continue;
    out[k] = isObject(v) ? stripPaths(v) : v;
  }
  return out;
}

interface Step {
  row: LineageRow;
  generation: GenerationRecord | null;
}

function generationOf(reply: Reply<unknown> | null): GenerationRecord | null {
  if (!reply?.ok || !isObject(reply.data)) return null;
  const g = reply.data.generation;
  return isObject(g) ? (g as GenerationRecord) : null;
}

const fileName = (path: string) => path.split(/[\\/]/).pop() ?? path;

/** The recipe body from the chain of a take; a text for the first thing that stops it. */
export function recipeBody(
  steps: Step[],
  catalog: Catalog | null,
  adapters: StyleRecord[],
): { ok: true; recipe: RecipeV2 } | { ok: false; error: string } {
  const root = steps[0];
  const g = root?.generation;
  if (!g) return { ok: false, error: RECIPE_SHARE_TEXTS.noRecord };
  const engineId = (g.engine?.pluginId ?? '').trim();
  const version = (g.engine?.pluginVersion ?? '').trim();
  if (version === '') return { ok: false, error: RECIPE_SHARE_TEXTS.noVersion };
  const req = g.request ?? {};
  if (!num(req.seed)) return { ok: false, error: RECIPE_SHARE_TEXTS.noSeed };
  if (typeof req.prompt !== 'string' || req.prompt.trim() === '') return { ok: false, error: RECIPE_SHARE_TEXTS.noPrompt };
  const { synthModel, adapter, adapterScale, ...rest } = (isObject(req.config) ? req.config : {}) as Record<string, unknown>;
  const outputAudio = isObject(g.output) && isObject(g.output.audio) ? (g.output.audio as { durationSec?: unknown }) : {};
  const durationSec = num(req.durationSec) && req.durationSec > 0 ? req.durationSec : Number(outputAudio.durationSec ?? 0);

  const weights = catalogWeights(catalog, engineId, version) ?? [];
  const modelName = typeof synthModel === 'string' ? synthModel : '';
  const asset =
    modelName !== ''
      ? weights.find((w) => fileName(w.path).toLowerCase().includes(modelName.toLowerCase()))
      : weights.length === 1
        ? weights[0]
        : undefined;
  if (!asset || !HEX64.test(asset.sha256 ?? '')) return { ok: false, error: RECIPE_SHARE_TEXTS.model };
  const model = { id: modelName !== '' ? modelName : fileName(asset.path).replace(WEIGHT_EXT, ''), sha256: asset.sha256 };

  const styles: RecipeStyle[] = [];
  if (typeof adapter === 'string' && adapter !== '') {
    const found = adapters.find((a) => a.id === adapter || styleRegistryName(a.displayName, a.sha256) === adapter);
    if (!found) return { ok: false, error: RECIPE_SHARE_TEXTS.style };
    const strength = adapterScale === undefined || adapterScale === null ? 1 : Number(adapterScale);
    if (!(strength >= 0 && strength <= 1)) return { ok: false, error: RECIPE_SHARE_TEXTS.strength };
    const style: RecipeStyle = { name: found.displayName, sha256: found.sha256, strength };
    if (found.trainingId) style.communityId = found.trainingId;
    styles.push(style);
  }

  const ops: RecipeOp[] = [];
  for (const step of steps.slice(1)) {
    const lineage: LineageRecord | null = isObject(step.row.lineage) ? (step.row.lineage as LineageRecord) : null;
    if (!lineage) return { ok: false, error: RECIPE_SHARE_TEXTS.step };
    const op = String(lineage.operation ?? '');
    if (op === 'key-tempo') {
      const r = isObject(lineage.request) ? lineage.request : {};
      if (!Number.isInteger(r.semitones) || !(num(r.tempoPct) && r.tempoPct > 0))
        return { ok: false, error: RECIPE_SHARE_TEXTS.step };
      ops.push({ op: 'key-tempo', semitones: r.semitones as number, tempoPct: r.tempoPct, keepFormant: r.keepFormant !== false });
      continue;
    }
    if (op !== 'extend' && op !== 'repaint') {
      return { ok: false, error: `This take includes a "${operationLabel(op)}" step, which a recipe cannot describe yet.` };
    }
    const sreq = step.generation?.request;
    const region = lineage.region;
    if (
      !sreq ||
      !num(sreq.seed) ||
      !region ||
      !(num(region.startSec) && region.startSec >= 0 && region.startSec < region.endSec)
    ) {
      return { ok: false, error: RECIPE_SHARE_TEXTS.step };
    }
    const prompt = typeof sreq.prompt === 'string' && sreq.prompt.trim() !== '' ? sreq.prompt : undefined;
    const reg = { startSec: region.startSec, endSec: region.endSec };
    if (op === 'extend') ops.push({ op: 'extend', region: reg, prompt, seed: sreq.seed });
    else {
      const s = lineage.strength;
      ops.push({ op: 'repaint', region: reg, prompt, seed: sreq.seed, strength: num(s) && s >= 0 && s <= 1 ? s : undefined });
    }
  }

  const recipe: RecipeV2 = {
    schema: 2,
    license: 'CC0-1.0',
    engine: { id: engineId, version },
    model,
    styles,
    generate: {
      prompt: req.prompt,
      lyrics: typeof req.lyrics === 'string' && req.lyrics.trim() !== '' ? req.lyrics : undefined,
      seed: req.seed,
      durationSec,
      config: stripPaths(rest),
    },
    ops,
  };
  const at = pathIn(JSON.parse(JSON.stringify(recipe)));
  if (at !== null)
    return { ok: false, error: `This take's recipe would contain a file path (${at}); recipes never carry paths.` };
  return { ok: true, recipe };
}

async function settle(call: () => Promise<Reply<unknown>>): Promise<Reply<unknown> | null> {
  try {
    return await call();
  } catch {
    return null;
  }
}

/** The chain from the root take to this one, or null when it cannot be read. */
async function chainOf(take: LibraryTrack, lineage: LineageCall | null): Promise<LineageRow[] | null> {
  const carries = take.lineage !== undefined && take.lineage !== null;
  if (!lineage) return carries ? null : [take as LineageRow];
  const r = await settle(() => lineage(take.id));
  const chain = r?.ok && isObject(r.data) && Array.isArray(r.data.chain) ? (r.data.chain as LineageRow[]) : null;
  const rows = chain ?? (carries ? null : [take as LineageRow]);
  if (!rows || rows.length === 0 || rows[rows.length - 1].id !== take.id) return null;
  return rows;
}

export async function prepareRecipe(take: LibraryTrack, deps: RecipeDeps, keepLyrics = true): Promise<Prepared> {
  const chain = await chainOf(take, deps.lineage);
  if (!chain) return { ok: false, error: RECIPE_SHARE_TEXTS.chain };
  const steps: Step[] = [];
  for (const row of chain) steps.push({ row, generation: generationOf(await settle(() => deps.detail(row.id))) });
  if (!steps[0].generation) return { ok: false, error: RECIPE_SHARE_TEXTS.noRecord };
  const [c, a] = await Promise.all([settle(deps.catalog), settle(deps.adapters)]);
  const catalog = c?.ok && isObject(c.data) && Array.isArray(c.data.plugins) ? (c.data as unknown as Catalog) : null;
  const adapters = a?.ok && Array.isArray(a.data) ? (a.data as StyleRecord[]) : [];
  const body = recipeBody(steps, catalog, adapters);
  if (!body.ok) return body;
  const hasLyrics = body.recipe.generate.lyrics !== undefined;
  const recipe = keepLyrics ? body.recipe : { ...body.recipe, generate: { ...body.recipe.generate, lyrics: undefined } };
  return { ok: true, name: recipeFileName(take.name), text: writeRecipe(recipe), hasLyrics };
}

export async function copyRecipe(take: LibraryTrack, deps: RecipeDeps, write: (text: string) => Promise<void>): Promise<string> {
  const prepared = await prepareRecipe(take, deps);
  if (!prepared.ok) return prepared.error;
  try {
    await write(prepared.text);
    return RECIPE_SHARE_TEXTS.copied;
  } catch {
    return RECIPE_SHARE_TEXTS.copyFailed;
  }
}

// ---- persona requests ----------------------------------------------------------------------

export interface RecipeV1Doc {
  schema: 1;
  engine: string;
  model: string;
  seed: number;
  prompt: string;
  lyrics?: string;
  license: 'CC0-1.0';
}

/** The one-step recipe of a take; the recorded request wins over the row's own values. */
export function recipeFromTake(take: LibraryTrack, generation: GenerationRecord | null): RecipeV1Doc | { error: string } {
  const engine = (generation?.engine?.pluginId ?? '').trim();
  if (engine === '') return { error: RECIPE_SHARE_TEXTS.noEngine };
  const req = generation?.request;
  const seed = req ? req.seed : take.seed;
  if (!num(seed)) return { error: RECIPE_SHARE_TEXTS.noSeed };
  const config = (req ? req.config : take.config) as Record<string, unknown> | undefined;
  const lyrics = req ? req.lyrics : take.lyrics;
  return {
    schema: 1,
    engine,
    model: typeof config?.synthModel === 'string' ? config.synthModel : '',
    seed,
    prompt: (req ? req.prompt : take.prompt) ?? '',
    ...(typeof lyrics === 'string' && lyrics.trim() !== '' ? { lyrics } : {}),
    license: 'CC0-1.0',
  };
}
