// Recipe files (".quarn-recipe", versions 1 and 2): the reader, the checksum rule shared with
// the writer, and the checks on a dropped recipe file.
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex } from '@noble/hashes/utils.js';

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

// ---- version 2 recipes and the reader of both versions ----------------------------------------

export const RECIPE_SCHEMA = 1;
export const RECIPE_MAX_BYTES = MAX_RECIPE_BYTES;

export const RECIPE_TEXTS = Object.freeze({
  notRecipe: 'This is not a recipe file.',
  damaged: 'This recipe is damaged or incomplete.',
  tooLarge: 'This recipe file is too large (over 256 KiB).',
  integrityMissing: 'This recipe has no checksum, so it cannot be trusted.',
  integrityMismatch: 'This recipe was changed after it was saved (checksum mismatch).',
});

/** The text a failed schema-1 read shows. */
export function parseRecipeError(reason: RecipeRefusal): string {
  return reason === 'damaged' ? RECIPE_TEXTS.damaged : RECIPE_TEXTS.notRecipe;
}

export interface RecipeStyle {
  name: string;
  sha256: string;
  strength: number;
  communityId?: string;
}
export interface RecipeRegion {
  startSec: number;
  endSec: number;
}
export type RecipeOp =
  | { op: 'extend'; region: RecipeRegion; prompt?: string; seed: number }
  | { op: 'repaint'; region: RecipeRegion; prompt?: string; seed: number; strength?: number }
  | { op: 'key-tempo'; semitones: number; tempoPct: number; keepFormant: boolean };
export interface RecipeGenerate {
  prompt: string;
  lyrics?: string;
  seed: number;
  durationSec: number;
  config: Record<string, unknown>;
}
export interface RecipeV2 {
  schema: 2;
  license: string;
  createdWith?: string;
  engine: { id: string; version: string };
  model: { id: string; sha256: string };
  styles: RecipeStyle[];
  generate: RecipeGenerate;
  ops: RecipeOp[];
}

export type RecipeFailureKind =
  'tooLarge' | 'notJson' | 'pathLike' | 'invalid' | 'unknownSchema' | 'integrityMissing' | 'integrityMismatch';
export type RecipeRead =
  { ok: true; fromSchema: 1 | 2; readOnly: boolean; recipe: RecipeV2 } | { ok: false; kind: RecipeFailureKind; error: string };

type Json = null | boolean | number | string | Json[] | { [k: string]: Json };

/** JSON with members sorted by name and no white space; undefined members are left out. */
export function canonicalJson(value: unknown): string {
  if (Array.isArray(value)) return `[${value.map((v) => canonicalJson(v === undefined ? null : v)).join(',')}]`;
  if (typeof value === 'object' && value !== null) {
    const rec = value as Record<string, unknown>;
    const names = Object.keys(rec)
      .filter((k) => rec[k] !== undefined)
      .sort();
    return `{${names.map((k) => `${JSON.stringify(k)}:${canonicalJson(rec[k])}`).join(',')}}`;
  }
  return JSON.stringify(value);
}

const HEX64 = /^[0-9a-f]{64}$/;

/** The checksum of a document: SHA-256 of its canonical JSON without `integrity`. */
export function bodySha256(document: Record<string, unknown>): string {
  const body = { ...document };
  delete body.integrity;
  return bytesToHex(sha256(new TextEncoder().encode(canonicalJson(body))));
}

const PATH_PATTERNS = [/(^|[^A-Za-z0-9])[A-Za-z]:[\\/]/, /\\\\/, /~\//, /~\\/, /\/home\//, /\/Users\//, /file:\/\//];

export function looksLikePath(text: string): boolean {
  return PATH_PATTERNS.some((p) => p.test(text));
}

function hasLoneSurrogate(s: string): boolean {
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c >= 0xd800 && c <= 0xdbff) {
      const d = s.charCodeAt(i + 1);
      if (d >= 0xdc00 && d <= 0xdfff) {
        i++;
        continue;
      }
      return true;
    }
    if (c >= 0xdc00 && c <= 0xdfff) return true;
  }
  return false;
}

/** Every text is well-formed UTF-16 and every number finite. */
function wellFormed(v: Json): boolean {
  if (typeof v === 'string') return !hasLoneSurrogate(v);
  if (typeof v === 'number') return Number.isFinite(v);
  if (Array.isArray(v)) return v.every(wellFormed);
  if (v !== null && typeof v === 'object') return Object.entries(v).every(([k, x]) => !hasLoneSurrogate(k) && wellFormed(x));
  return true;
}

/** The dotted place of the first path-like member name or text in a value, depth-first in document order, or null. */
export function pathIn(value: unknown, at = ''): string | null {
  if (typeof value === 'string') return looksLikePath(value) ? at : null;
  if (Array.isArray(value)) {
    for (let i = 0; i < value.length; i++) {
      const found = pathIn(value[i], `${at}[${i}]`);
      if (found !== null) return found;
    }
    return null;
  }
  if (value !== null && typeof value === 'object') {
    for (const [k, v] of Object.entries(value)) {
      const here = at === '' ? k : `${at}.${k}`;
      if (looksLikePath(k)) return here;
      const found = pathIn(v, here);
      if (found !== null) return found;
    }
  }
  return null;
}

class Invalid extends Error {}
const invalid = (): never => {
  throw new Invalid();
};
type Rec = Record<string, Json>;
function record(v: Json | undefined): Rec {
  return typeof v === 'object' && v !== null && !Array.isArray(v) ? v : invalid();
}
function only(r: Rec, keys: readonly string[]): Rec {
  for (const k of Object.keys(r)) if (!keys.includes(k)) invalid();
  return r;
}
function text(v: Json | undefined): string {
  return typeof v === 'string' ? v : invalid();
}
function nonBlankText(v: Json | undefined): string {
  const s = text(v);
  return s.trim() === '' ? invalid() : s;
}
function optionalText(v: Json | undefined): string | undefined {
  return v === undefined || v === null ? undefined : text(v);
}
function num(v: Json | undefined): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : invalid();
}
function seed(v: Json | undefined): number {
  const n = num(v);
  return Number.isInteger(n) && n >= 0 && n <= 4294967295 ? n : invalid();
}
function unit(v: Json | undefined): number {
  const n = num(v);
  return n >= 0 && n <= 1 ? n : invalid();
}
function hex(v: Json | undefined): string {
  const s = text(v);
  return HEX64.test(s) ? s : invalid();
}
function optionalArray(v: Json | undefined): Json[] {
  if (v === undefined || v === null) return [];
  return Array.isArray(v) ? v : invalid();
}

function region(v: Json | undefined): RecipeRegion {
  const r = only(record(v), ['startSec', 'endSec']);
  const startSec = num(r.startSec);
  const endSec = num(r.endSec);
  return startSec >= 0 && startSec < endSec ? { startSec, endSec } : invalid();
}

function op(v: Json): RecipeOp {
  const r = record(v);
  switch (r.op) {
    case 'extend': {
      only(r, ['op', 'region', 'prompt', 'seed']);
      const out: RecipeOp = { op: 'extend', region: region(r.region), seed: seed(r.seed) };
      const prompt = optionalText(r.prompt);
      if (prompt !== undefined) out.prompt = prompt;
      return out;
    }
    case 'repaint': {
      only(r, ['op', 'region', 'prompt', 'seed', 'strength']);
      const out: RecipeOp = { op: 'repaint', region: region(r.region), seed: seed(r.seed) };
      const prompt = optionalText(r.prompt);
      if (prompt !== undefined) out.prompt = prompt;
      if (r.strength !== undefined && r.strength !== null) out.strength = unit(r.strength);
      return out;
    }
    case 'key-tempo': {
      only(r, ['op', 'semitones', 'tempoPct', 'keepFormant']);
      const semitones = num(r.semitones);
      if (!Number.isInteger(semitones) || semitones < -24 || semitones > 24) invalid();
      const tempoPct = num(r.tempoPct);
      if (!(tempoPct > 0)) invalid();
      if (typeof r.keepFormant !== 'boolean') invalid();
      return { op: 'key-tempo', semitones, tempoPct, keepFormant: r.keepFormant as boolean };
    }
    default:
      return invalid();
  }
}

function style(v: Json): RecipeStyle {
  const r = only(record(v), ['name', 'sha256', 'strength', 'communityId']);
  const out: RecipeStyle = { name: nonBlankText(r.name), sha256: hex(r.sha256), strength: unit(r.strength) };
  const community = optionalText(r.communityId);
  if (community !== undefined) out.communityId = community;
  return out;
}

function shapeV2(doc: Rec): RecipeV2 {
  only(doc, ['schema', 'license', 'createdWith', 'engine', 'model', 'styles', 'generate', 'ops', 'integrity']);
  const license = doc.license === undefined || doc.license === null ? RECIPE_LICENSE : nonBlankText(doc.license);
  const engine = only(record(doc.engine), ['id', 'version']);
  const model = only(record(doc.model), ['id', 'sha256']);
  const gen = only(record(doc.generate), ['prompt', 'lyrics', 'seed', 'durationSec', 'config']);
  const durationSec = num(gen.durationSec);
  if (!(durationSec > 0)) invalid();
  const config = gen.config === undefined || gen.config === null ? {} : record(gen.config);
  const generate: RecipeGenerate = { prompt: nonBlankText(gen.prompt), seed: seed(gen.seed), durationSec, config };
  const lyrics = optionalText(gen.lyrics);
  if (lyrics !== undefined) generate.lyrics = lyrics;
  const recipe: RecipeV2 = {
    schema: 2,
    license,
    engine: { id: nonBlankText(engine.id), version: nonBlankText(engine.version) },
    model: { id: nonBlankText(model.id), sha256: hex(model.sha256) },
    styles: optionalArray(doc.styles).map(style),
    generate,
    ops: optionalArray(doc.ops).map(op),
  };
  const createdWith = optionalText(doc.createdWith);
  if (createdWith !== undefined) recipe.createdWith = createdWith;
  if (doc.integrity !== undefined) only(record(doc.integrity), ['sha256']);
  return recipe;
}

/** A schema-1 recipe in the schema-2 shape: no version, no model hash, no steps, no length. */
export function upgradeV1(v1: RecipeV1): RecipeV2 {
  const generate: RecipeGenerate = { prompt: v1.prompt, seed: v1.seed, durationSec: 0, config: {} };
  if (v1.lyrics !== undefined) generate.lyrics = v1.lyrics;
  return {
    schema: 2,
    license: v1.license,
    engine: { id: v1.engine, version: '' },
    model: { id: v1.model, sha256: '' },
    styles: [],
    generate,
    ops: [],
  };
}

const fail = (kind: RecipeFailureKind, error: string): RecipeRead => ({ ok: false, kind, error });

/** Reads a recipe file's text; never throws for bad input. The first failing check wins. */
export function readRecipe(source: string): RecipeRead {
  if (new TextEncoder().encode(source).length > RECIPE_MAX_BYTES) return fail('tooLarge', RECIPE_TEXTS.tooLarge);
  let doc: Json;
  try {
    doc = JSON.parse(source) as Json;
  } catch {
    return fail('notJson', RECIPE_TEXTS.notRecipe);
  }
  if (typeof doc !== 'object' || doc === null || Array.isArray(doc) || !wellFormed(doc)) {
    return fail('notJson', RECIPE_TEXTS.notRecipe);
  }
  const at = pathIn(doc);
  if (at !== null) return fail('pathLike', `This recipe contains a file path (${at}); recipes never carry paths.`);
  if (doc.schema === 1) {
    const v1 = parseRecipe(source);
    if (!v1.ok) return fail('invalid', RECIPE_TEXTS.damaged);
    return { ok: true, fromSchema: 1, readOnly: true, recipe: upgradeV1(v1.recipe) };
  }
  if (doc.schema !== 2) {
    const s = doc.schema;
    const n = typeof s === 'number' && Number.isInteger(s) && s >= 0 ? String(s) : 'none';
    return fail(
      'unknownSchema',
      `This recipe uses format version ${n}; this version of Quarn reads versions 1 and 2. Update Quarn to open it.`,
    );
  }
  let recipe: RecipeV2;
  try {
    recipe = shapeV2(doc);
  } catch (e) {
    if (e instanceof Invalid) return fail('invalid', RECIPE_TEXTS.damaged);
    throw e;
  }
  if (doc.integrity === undefined) return fail('integrityMissing', RECIPE_TEXTS.integrityMissing);
  const sum = (doc.integrity as Rec).sha256;
  if (typeof sum !== 'string' || !HEX64.test(sum)) return fail('invalid', RECIPE_TEXTS.damaged);
  if (bodySha256(doc) !== sum) return fail('integrityMismatch', RECIPE_TEXTS.integrityMismatch);
  return { ok: true, fromSchema: 2, readOnly: false, recipe };
}

function ordered(r: RecipeV2): Record<string, unknown> {
  const styles = r.styles.map((s) => ({ name: s.name, sha256: s.sha256, strength: s.strength, communityId: s.communityId }));
  const ops = r.ops.map((o) =>
    o.op === 'key-tempo'
      ? { op: o.op, semitones: o.semitones, tempoPct: o.tempoPct, keepFormant: o.keepFormant }
      : o.op === 'repaint'
        ? {
            op: o.op,
            region: { startSec: o.region.startSec, endSec: o.region.endSec },
            prompt: o.prompt,
            seed: o.seed,
            strength: o.strength,
          }
        : { op: o.op, region: { startSec: o.region.startSec, endSec: o.region.endSec }, prompt: o.prompt, seed: o.seed },
  );
  const g = r.generate;
  return {
    schema: 2,
    license: r.license,
    createdWith: r.createdWith,
    engine: { id: r.engine.id, version: r.engine.version },
    model: { id: r.model.id, sha256: r.model.sha256 },
    styles: styles.length > 0 ? styles : undefined,
    generate: {
      prompt: g.prompt,
      lyrics: g.lyrics,
      seed: g.seed,
      durationSec: g.durationSec,
      config: Object.keys(g.config).length > 0 ? g.config : undefined,
    },
    ops: ops.length > 0 ? ops : undefined,
  };
}

/** The written form: members in order, two-space indent, the checksum last, a final line break. */
export function writeRecipe(recipe: RecipeV2): string {
  // Dropping undefined members first makes the checksum cover exactly what is written.
  const body = JSON.parse(JSON.stringify(ordered(recipe))) as Record<string, unknown>;
  const doc = { ...body, integrity: { sha256: bodySha256(body) } };
  return `${JSON.stringify(doc, null, 2)}\n`;
}
