import { createHash } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { bodySha256, canonicalJson, looksLikePath, readRecipe, writeRecipe, type RecipeV2 } from './recipe';

const H = (c: string) => c.repeat(64);
const sha = (text: string) => createHash('sha256').update(Buffer.from(text, 'utf8')).digest('hex');

function base(): RecipeV2 {
  return {
    schema: 2,
    license: 'CC0-1.0',
    createdWith: 'Quarn 0.9',
    engine: { id: 'vx.quarn.engine.acestep', version: '1.2.0' },
    model: { id: 'turbo', sha256: H('a') },
    styles: [{ name: 'Dust', sha256: H('b'), strength: 0.8, communityId: 'c-1' }],
    generate: { prompt: 'warm tape hiss', lyrics: '[verse]\nla', seed: 41, durationSec: 30, config: { bpm: 90 } },
    ops: [
      { op: 'extend', region: { startSec: 30, endSec: 60 }, prompt: 'more', seed: 1 },
      { op: 'repaint', region: { startSec: 0, endSec: 4 }, seed: 2, strength: 0.5 },
      { op: 'key-tempo', semitones: -2, tempoPct: 95, keepFormant: true },
    ],
  };
}

/** A document with a correct checksum over whatever members it has. */
function sealed(doc: Record<string, unknown>): string {
  const body = { ...doc };
  delete body.integrity;
  return JSON.stringify({ ...body, integrity: { sha256: bodySha256(body) } });
}

describe('canonical JSON and the checksum', () => {
  it('sorts members by code unit, drops undefined ones, keeps null and writes no white space', () => {
    expect(canonicalJson({ b: [1, 'x', null, { d: true, c: undefined }], a: 1.5, B: 2, é: 0 })).toBe(
      '{"B":2,"a":1.5,"b":[1,"x",null,{"d":true}],"é":0}',
    );
  });

  it('is the SHA-256 of the canonical text without the integrity member', () => {
    const doc = { schema: 2, z: 'é', integrity: { sha256: 'x' } };
    expect(bodySha256(doc)).toBe(sha('{"schema":2,"z":"é"}'));
  });
});

describe('reading recipes', () => {
  it('reads what the writer wrote, and the written form is ordered, indented and ends with a line break', () => {
    const text = writeRecipe(base());
    expect(text.endsWith('}\n')).toBe(true);
    expect(text.split('\n')[1]).toBe('  "schema": 2,');
    expect(Object.keys(JSON.parse(text))).toEqual([
      'schema',
      'license',
      'createdWith',
      'engine',
      'model',
      'styles',
      'generate',
      'ops',
      'integrity',
    ]);
    expect(readRecipe(text)).toEqual({ ok: true, fromSchema: 2, readOnly: false, recipe: base() });
  });

  it('accepts reordered and re-indented members; one changed character of the prompt breaks the checksum', () => {
    const doc = JSON.parse(writeRecipe(base()));
    const reordered = {
      integrity: doc.integrity,
      ops: doc.ops,
      generate: doc.generate,
      model: doc.model,
      engine: doc.engine,
      styles: doc.styles,
      createdWith: doc.createdWith,
      license: doc.license,
      schema: 2,
    };
    expect(readRecipe(JSON.stringify(reordered)).ok).toBe(true);
    doc.generate.prompt = 'warm tape hisz';
    expect(readRecipe(JSON.stringify(doc, null, 4))).toEqual({
      ok: false,
      kind: 'integrityMismatch',
      error: 'This recipe was changed after it was saved (checksum mismatch).',
    });
  });

  it('a minimal document takes the default licence and empty lists', () => {
    const r = readRecipe(
      sealed({
        schema: 2,
        engine: { id: 'e', version: '1' },
        model: { id: 'm', sha256: H('c') },
        generate: { prompt: 'p', seed: 0, durationSec: 0.5 },
        styles: null,
      }),
    );
    expect(r).toEqual({
      ok: true,
      fromSchema: 2,
      readOnly: false,
      recipe: {
        schema: 2,
        license: 'CC0-1.0',
        engine: { id: 'e', version: '1' },
        model: { id: 'm', sha256: H('c') },
        styles: [],
        generate: { prompt: 'p', seed: 0, durationSec: 0.5, config: {} },
        ops: [],
      },
    });
  });

  const damaged = { ok: false, kind: 'invalid', error: 'This recipe is damaged or incomplete.' };
  const mutate = (f: (d: any) => void) => {
    const d = JSON.parse(writeRecipe(base()));
    f(d);
    return sealed(d);
  };
  it.each([
    { name: 'an extra top-level member', text: mutate((d) => (d.note = 'hi')) },
    { name: 'a style strength of 1.2', text: mutate((d) => (d.styles[0].strength = 1.2)) },
    { name: 'a seed of 4294967296', text: mutate((d) => (d.generate.seed = 4294967296)) },
    { name: 'a region with start equal to end', text: mutate((d) => (d.ops[0].region = { startSec: 5, endSec: 5 })) },
    { name: '25 semitones', text: mutate((d) => (d.ops[2].semitones = 25)) },
    { name: 'an unknown step', text: mutate((d) => d.ops.push({ op: 'reverse' })) },
    { name: 'a member a step does not have', text: mutate((d) => (d.ops[2].strength = 1)) },
    { name: 'a repaint strength of -0.1', text: mutate((d) => (d.ops[1].strength = -0.1)) },
    { name: 'an upper-case model hash', text: mutate((d) => (d.model.sha256 = H('A'))) },
    { name: 'a blank engine version', text: mutate((d) => (d.engine.version = ' ')) },
    { name: 'an extra engine member', text: mutate((d) => (d.engine.path = 'x')) },
    { name: 'a blank prompt', text: mutate((d) => (d.generate.prompt = '')) },
    { name: 'a zero length', text: mutate((d) => (d.generate.durationSec = 0)) },
    { name: 'a config that is a list', text: mutate((d) => (d.generate.config = [])) },
    { name: 'a blank style name', text: mutate((d) => (d.styles[0].name = ' ')) },
    { name: 'a blank licence', text: mutate((d) => (d.license = '')) },
    {
      name: 'a checksum that is not 64 hex digits',
      text: JSON.stringify({ ...JSON.parse(writeRecipe(base())), integrity: { sha256: 'abc' } }),
    },
  ])('$name is damaged', ({ text }) => {
    expect(readRecipe(text)).toEqual(damaged);
  });

  it.each([
    { name: 'not JSON', text: '{"schema":', kind: 'notJson', error: 'This is not a recipe file.' },
    { name: 'an array', text: '[]', kind: 'notJson', error: 'This is not a recipe file.' },
    { name: 'null', text: 'null', kind: 'notJson', error: 'This is not a recipe file.' },
    { name: 'a number too large', text: '{"schema":2,"x":1e400}', kind: 'notJson', error: 'This is not a recipe file.' },
    {
      name: 'an unpaired surrogate in a name',
      text: '{"schema":2,"\\ud800":1}',
      kind: 'notJson',
      error: 'This is not a recipe file.',
    },
    {
      name: 'an unpaired surrogate in a text',
      text: '{"schema":2,"a":["ok","\\udc00"]}',
      kind: 'notJson',
      error: 'This is not a recipe file.',
    },
    {
      name: 'schema 3',
      text: '{"schema":3}',
      kind: 'unknownSchema',
      error: 'This recipe uses format version 3; this version of Quarn reads versions 1 and 2. Update Quarn to open it.',
    },
    {
      name: 'no schema',
      text: '{"engine":"e"}',
      kind: 'unknownSchema',
      error: 'This recipe uses format version none; this version of Quarn reads versions 1 and 2. Update Quarn to open it.',
    },
    {
      name: 'schema 2.5',
      text: '{"schema":2.5}',
      kind: 'unknownSchema',
      error: 'This recipe uses format version none; this version of Quarn reads versions 1 and 2. Update Quarn to open it.',
    },
    {
      name: 'no checksum',
      text: JSON.stringify({ ...JSON.parse(writeRecipe(base())), integrity: undefined }),
      kind: 'integrityMissing',
      error: 'This recipe has no checksum, so it cannot be trusted.',
    },
  ])('$name: $kind', ({ text, kind, error }) => {
    expect(readRecipe(text)).toEqual({ ok: false, kind, error });
  });

  it.each([
    { f: (d: any) => (d.generate.config.someKey = 'C:\\Users\\me\\x.wav'), at: 'generate.config.someKey' },
    { f: (d: any) => (d.generate.prompt = 'sounds like ~/music'), at: 'generate.prompt' },
    { f: (d: any) => (d.styles[0].name = 'see file://x'), at: 'styles[0].name' },
    { f: (d: any) => (d.generate.config['/home/me'] = 1), at: 'generate.config./home/me' },
    { f: (d: any) => d.ops.push({ op: 'extend', prompt: 'a\\\\b' }), at: 'ops[3].prompt' },
  ])('a path is refused at $at', ({ f, at }) => {
    expect(readRecipe(mutate(f))).toEqual({
      ok: false,
      kind: 'pathLike',
      error: `This recipe contains a file path (${at}); recipes never carry paths.`,
    });
  });

  it.each([
    ['C:\\x', true],
    ['d:/music', true],
    ['(E:\\x)', true],
    ['https://example.org/x', false],
    ['ratio 3:/4', false],
    ['a\\b', false],
    ['/Users/ann', true],
    ['~\\x', true],
    ['plain words', false],
  ])('%s looks like a path: %s', (text, yes) => {
    expect(looksLikePath(text as string)).toBe(yes);
  });

  it('a schema-1 recipe opens read-only with no length, no model hash and no steps', () => {
    const v1 = { schema: 1, engine: 'vx.e', model: 'turbo', seed: 7, prompt: 'p', lyrics: 'la', license: 'CC-BY-4.0' };
    expect(readRecipe(JSON.stringify(v1))).toEqual({
      ok: true,
      fromSchema: 1,
      readOnly: true,
      recipe: {
        schema: 2,
        license: 'CC-BY-4.0',
        engine: { id: 'vx.e', version: '' },
        model: { id: 'turbo', sha256: '' },
        styles: [],
        generate: { prompt: 'p', lyrics: 'la', seed: 7, durationSec: 0, config: {} },
        ops: [],
      },
    });
    expect(readRecipe(JSON.stringify({ ...v1, extra: 1 }))).toEqual(damaged);
  });

  it('a file of exactly 262,144 bytes is read; one byte more is too large', () => {
    const doc = JSON.parse(writeRecipe(base()));
    const pad = (n: number) => {
      const body = { ...doc };
      delete body.integrity;
      body.generate = { ...body.generate, lyrics: '' };
      const empty = sealed(body);
      // "é" is two bytes in UTF-8; fill with ASCII to hit the size exactly.
      body.generate.lyrics = 'x'.repeat(n - Buffer.byteLength(empty, 'utf8'));
      return sealed(body);
    };
    const exact = pad(262144);
    expect(Buffer.byteLength(exact, 'utf8')).toBe(262144);
    expect(readRecipe(exact).ok).toBe(true);
    const over = pad(262145);
    expect(readRecipe(over)).toEqual({ ok: false, kind: 'tooLarge', error: 'This recipe file is too large (over 256 KiB).' });
  });
});
