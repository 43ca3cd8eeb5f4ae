// Opening a recipe in Create: what it needs against what is installed here (engine, model file,
// styles), what is missing, and the prefill it loads into the draft. Pure, over an inventory the
// caller reads afresh for each opening.
import type { Catalog, CatalogAsset } from '../core/install_records';
import type { Reply } from '../core/reply';
import type { InstalledEngineSummary } from '../core/types';
import type { RecipeOp, RecipeRead, RecipeV2 } from '../derive/recipe';
import type { GenerateConfig, GenerateRequest } from '../queue/labels';
import { styleRegistryName, type StyleRecord } from '../styles/registry';

/** An installed engine of "engine:list", as far as opening reads it. */
export type ListedEngine = Pick<InstalledEngineSummary, 'id' | 'name' | 'models'> &
  Partial<Pick<InstalledEngineSummary, 'version' | 'selected'>>;
export interface Inventory {
  engines: ListedEngine[];
  catalog: Catalog | null;
  styles: StyleRecord[];
}

/** The draft facts an opening reads, and where its prefill goes. */
export interface RecipeDraftTarget {
  readonly lengthSec: number;
  readonly presetId: string;
  applyRemix(prefill: GenerateRequest): void;
}

export type NeedKind = 'engine' | 'model' | 'model-hash' | 'style';
export interface NeedLine {
  kind: NeedKind;
  id?: string;
  name?: string;
  communityId?: string;
  text: string;
}

export type Outcome =
  | { kind: 'refused'; message: string }
  | { kind: 'needs'; lines: NeedLine[]; blocked: boolean; message: string }
  | { kind: 'loaded'; prefill: GenerateRequest; message: string; notes: NeedLine[]; ops: RecipeOp[] };

const WEIGHTS = /\.(gguf|safetensors|ckpt|pth|pt|bin|onnx)$/i;
const HEX64 = /^[0-9a-f]{64}$/i;

/** Reads the inventory, all three at once; a failing part counts as empty (the catalog as none). */
export async function loadInventory(api: {
  engines: () => Promise<Reply<unknown>>;
  catalog: () => Promise<Reply<unknown>>;
  styles: () => Promise<Reply<unknown>>;
}): Promise<Inventory> {
  const settle = (p: () => Promise<Reply<unknown>>) => p().catch((): Reply<unknown> => ({ ok: false, error: 'failed' }));
  const [e, c, s] = await Promise.all([settle(api.engines), settle(api.catalog), settle(api.styles)]);
  const catalog =
    c.ok && typeof c.data === 'object' && c.data !== null && Array.isArray((c.data as Catalog).plugins)
      ? (c.data as Catalog)
      : null;
  return {
    engines: e.ok && Array.isArray(e.data) ? (e.data as ListedEngine[]) : [],
    catalog,
    styles: s.ok && Array.isArray(s.data) ? (s.data as StyleRecord[]) : [],
  };
}

const fileName = (path: string) => path.split(/[\\/]/).pop() ?? path;

/** The installed weight file for a model name. */
export function modelAsset(weights: readonly CatalogAsset[], name: string): CatalogAsset | null {
  const lower = name.toLowerCase();
  if (lower === '') return weights.length === 1 ? weights[0] : null;
  return weights.find((w) => fileName(w.path).toLowerCase().includes(lower)) ?? null;
}

export type ModelState = 'ok' | 'missing' | 'other-file';

/** The weight files of the catalog entry of one engine version, or null without that entry. */
export function catalogWeights(catalog: Catalog | null, id: string, version: string): CatalogAsset[] | null {
  const entry = catalog?.plugins.find((p) => p.manifest?.id === id && p.manifest?.version === version);
  if (!entry) return null;
  return (entry.manifest.assets ?? []).filter((a) => typeof a?.path === 'string' && WEIGHTS.test(a.path));
}

export function modelState(recipe: RecipeV2, engine: ListedEngine, catalog: Catalog | null): ModelState {
  const { id: name, sha256 } = recipe.model;
  if (name === '' || sha256 === '') return 'ok';
  const weights = catalogWeights(catalog, recipe.engine.id, recipe.engine.version);
  if (!weights) return 'ok';
  if (weights.some((w) => w.sha256 === sha256)) return 'ok';
  const asset = modelAsset(weights, name);
  if (asset && HEX64.test(sha256) && HEX64.test(asset.sha256 ?? '') && asset.sha256 !== sha256) return 'other-file';
  if (asset) return 'ok';
  return (engine.models ?? []).some((m) => m.toLowerCase() === name.toLowerCase()) ? 'ok' : 'missing';
}

export interface ChosenStyle {
  registryName: string;
  strength: number;
}

export function recipeNeeds(
  recipe: RecipeV2,
  inv: Inventory,
): { lines: NeedLine[]; engine: ListedEngine | null; chosen: ChosenStyle | null } {
  const lines: NeedLine[] = [];
  const engine = inv.engines.find((e) => e.id === recipe.engine.id) ?? null;
  if (!engine) {
    lines.push({
      kind: 'engine',
      id: recipe.engine.id,
      text: `The engine "${recipe.engine.id}" is not installed. Install it from Plugins, then open the recipe again.`,
    });
  } else {
    const state = modelState(recipe, engine, inv.catalog);
    const id = recipe.model.id;
    if (state === 'missing') {
      lines.push({
        kind: 'model',
        id,
        text: `The model "${id}" for ${engine.name} is not installed. Install it from Plugins, then open the recipe again.`,
      });
    } else if (state === 'other-file') {
      lines.push({
        kind: 'model-hash',
        id,
        text: `Your copy of the model "${id}" is a different file from the one this recipe used, so it may not sound the same.`,
      });
    }
  }
  let chosen: ChosenStyle | null = null;
  for (const style of recipe.styles) {
    const found = inv.styles.find((s) => s.sha256 === style.sha256);
    if (found) {
      chosen ??= { registryName: styleRegistryName(found.displayName, found.sha256), strength: style.strength };
      continue;
    }
    const line: NeedLine = { kind: 'style', name: style.name, text: `The style "${style.name}" is not in your library.` };
    if (style.communityId !== undefined) {
      line.communityId = style.communityId;
      line.text += ' It is shared in Community: you can get it from Styles.';
    }
    lines.push(line);
  }
  return { lines, engine, chosen };
}

export function prefillOf(
  recipe: RecipeV2,
  draft: Pick<RecipeDraftTarget, 'lengthSec' | 'presetId'>,
  chosen: ChosenStyle | null,
): GenerateRequest {
  const g = recipe.generate;
  const prefill: GenerateRequest = {
    prompt: g.prompt,
    durationSec: g.durationSec > 0 ? g.durationSec : draft.lengthSec,
    preset: draft.presetId,
    seed: g.seed,
  };
  if (g.lyrics !== undefined && g.lyrics.trim() !== '') prefill.lyrics = g.lyrics;
  const config: GenerateConfig = { ...(JSON.parse(JSON.stringify(g.config)) as GenerateConfig) };
  if (recipe.model.id !== '') config.synthModel = recipe.model.id;
  if (chosen) {
    config.adapter = chosen.registryName;
    config.adapterScale = chosen.strength;
  }
  if (Object.keys(config).length > 0) prefill.config = config;
  return prefill;
}

export const OPEN_TEXTS = Object.freeze({
  blocked: 'This recipe needs something that is not installed yet.',
  oneStyle: 'This recipe uses a style you do not have. You can load it without that style; it will not sound the same.',
  styles: 'This recipe uses styles you do not have. You can load it without them; it will not sound the same.',
  loaded: 'Recipe loaded into Create.',
  unreadable: 'Could not read that recipe.',
});

/** Plans an opening of a read recipe; `withoutStyles` goes on without the styles that are
 * missing here, still using one that is in the library. */
export function planOpening(
  read: RecipeRead,
  inv: Inventory,
  draft: Pick<RecipeDraftTarget, 'lengthSec' | 'presetId'>,
  withoutStyles = false,
): Outcome {
  if (!read.ok) return { kind: 'refused', message: read.error };
  const recipe = read.recipe;
  const needs = recipeNeeds(recipe, inv);
  const { engine, chosen } = needs;
  const lines = withoutStyles ? needs.lines.filter((l) => l.kind !== 'style') : needs.lines;
  if (lines.some((l) => l.kind === 'engine' || l.kind === 'model')) {
    return { kind: 'needs', lines, blocked: true, message: OPEN_TEXTS.blocked };
  }
  const missingStyles = lines.filter((l) => l.kind === 'style');
  if (missingStyles.length > 0) {
    return {
      kind: 'needs',
      lines,
      blocked: false,
      message: missingStyles.length === 1 ? OPEN_TEXTS.oneStyle : OPEN_TEXTS.styles,
    };
  }
  const other = engine !== null && engine.selected !== true;
  return {
    kind: 'loaded',
    prefill: prefillOf(recipe, draft, chosen),
    message: other
      ? `${OPEN_TEXTS.loaded} It was made with ${engine.name}; choose it in the engine picker for the same recipe.`
      : OPEN_TEXTS.loaded,
    notes: lines.filter((l) => l.kind === 'model-hash'),
    ops: recipe.ops,
  };
}
