import { describe, expect, it, vi } from 'vitest';
import type { Reply } from '../core/reply';
import { bodySha256, pathIn, readRecipe } from '../derive/recipe';
import { deps, generation, SHA_MODEL, SHA_STYLE, take } from '../../test/recipes';
import type { GenerationRecord } from './detail';
import { copyRecipe, prepareRecipe, recipeFileName, recipeFromTake, RECIPE_SHARE_TEXTS, stripPaths } from './recipe_share';

const lineageOf = (chain: unknown[]) => async (): Promise<Reply<unknown>> => ({ ok: true, data: { chain, derivatives: [] } });

describe('recipe file names and paths', () => {
  it.each([
    ['Demo: mix/final?', 'Demo mix final.quarn-recipe'],
    [' . . ', 'recipe.quarn-recipe'],
    ['a\u0001b', 'a b.quarn-recipe'],
    ['x'.repeat(90), `${'x'.repeat(80)}.quarn-recipe`],
    ['song...', 'song.quarn-recipe'],
  ])('%j is saved as %j', (name, want) => expect(recipeFileName(name)).toBe(want));

  it('drops path-like settings, nulls and lists, level by level', () => {
    expect(stripPaths({ a: 1, w: 'C:\\models\\x.bin', l: [1], n: null, '/home/me': 2, r: { p: '~/x', k: 'ok' } })).toEqual({
      a: 1,
      r: { k: 'ok' },
    });
  });

  it('names where a path sits', () => {
    expect(pathIn({ generate: { prompt: 'see /home/me/x' } })).toBe('generate.prompt');
    expect(pathIn({ styles: [{ name: 'file://x' }] })).toBe('styles[0].name');
    expect(pathIn({ a: ['fine'] })).toBeNull();
  });
});

describe('preparing a recipe', () => {
  it('writes a sealed version 2 document from the root take', async () => {
    const p = await prepareRecipe(take(), deps({ root: generation({}, { windowsPath: 'D:\\x\\y.wav' }) }));
    expect(p.ok).toBe(true);
    if (!p.ok) return;
    expect(p.name).toBe('Demo mix final.quarn-recipe');
    expect(p.hasLyrics).toBe(true);
    const doc = JSON.parse(p.text);
    expect(Object.keys(doc)).toEqual(['schema', 'license', 'engine', 'model', 'generate', 'integrity']);
    expect(doc.engine).toEqual({ id: 'vx.ace', version: '1.2.0' });
    expect(doc.model).toEqual({ id: 'turbo', sha256: SHA_MODEL });
    expect(doc.generate).toEqual({ prompt: 'warm house', lyrics: 'la la', seed: 5, durationSec: 30, config: { steps: 8 } });
    expect(doc.integrity.sha256).toBe(bodySha256(doc));
    expect(p.text.endsWith('}\n')).toBe(true);
    expect(readRecipe(p.text).ok).toBe(true);
  });

  it('leaves the lyrics out of the sealed body on request', async () => {
    const p = await prepareRecipe(take(), deps({ root: generation() }), false);
    if (!p.ok) throw new Error(p.error);
    const doc = JSON.parse(p.text);
    expect(doc.generate.lyrics).toBeUndefined();
    expect(doc.integrity.sha256).toBe(bodySha256(doc));
    expect(p.hasLyrics).toBe(true);
  });

  it.each([
    ['no record', take(), { root: null }, RECIPE_SHARE_TEXTS.noRecord],
    [
      'no version',
      take(),
      { root: { ...generation(), engine: { pluginId: 'vx.ace', pluginVersion: ' ' } } },
      RECIPE_SHARE_TEXTS.noVersion,
    ],
    ['no seed', take(), { root: generation({ seed: undefined }) }, RECIPE_SHARE_TEXTS.noSeed],
    ['no prompt', take(), { root: generation({ prompt: '  ' }) }, RECIPE_SHARE_TEXTS.noPrompt],
    ['unknown model', take(), { root: generation({}, { synthModel: 'base' }) }, RECIPE_SHARE_TEXTS.model],
    ['unknown style', take(), { root: generation({}, { adapter: 'lofi' }) }, RECIPE_SHARE_TEXTS.style],
    [
      'a path in the prompt',
      take(),
      { root: generation({ prompt: 'from /home/me/take' }) },
      "This take's recipe would contain a file path (generate.prompt); recipes never carry paths.",
    ],
    [
      'a derived take without the lineage channel',
      take({ lineage: { operation: 'extend' } }),
      { root: generation() },
      RECIPE_SHARE_TEXTS.chain,
    ],
  ])('%s refuses', async (_what, t, details, want) => {
    const p = await prepareRecipe(t, deps(details as Record<string, GenerationRecord | null>));
    expect(p).toEqual({ ok: false, error: want });
  });

  it('names the style with its strength, and refuses a strength above 1', async () => {
    const adapters = [{ id: 'a1', displayName: 'Lo-fi dust', sha256: SHA_STYLE, trainingId: 'tr-9' }];
    const ok = await prepareRecipe(take(), deps({ root: generation({}, { adapter: 'a1' }) }, { adapters }));
    if (!ok.ok) throw new Error(ok.error);
    expect(JSON.parse(ok.text).styles).toEqual([{ name: 'Lo-fi dust', sha256: SHA_STYLE, strength: 1, communityId: 'tr-9' }]);
    const high = await prepareRecipe(take(), deps({ root: generation({}, { adapter: 'a1', adapterScale: 1.2 }) }, { adapters }));
    expect(high).toEqual({ ok: false, error: RECIPE_SHARE_TEXTS.strength });
  });

  it('replays extend steps and refuses a cover step by its label', async () => {
    const root = take({ id: 'root' });
    const ext = take({ id: 'ext', name: 'Longer', lineage: { operation: 'extend', region: { startSec: 30, endSec: 60 } } });
    const cov = take({ id: 'cov', name: 'Covered', lineage: { operation: 'cover' } });
    const details = { root: generation(), ext: generation({ seed: 9, prompt: ' ' }), cov: generation() };
    const p = await prepareRecipe(ext, deps(details, { lineage: lineageOf([root, ext]) }));
    if (!p.ok) throw new Error(p.error);
    expect(JSON.parse(p.text).ops).toEqual([{ op: 'extend', region: { startSec: 30, endSec: 60 }, seed: 9 }]);
    const refused = await prepareRecipe(cov, deps(details, { lineage: lineageOf([root, ext, cov]) }));
    expect(refused).toEqual({ ok: false, error: 'This take includes a "Cover" step, which a recipe cannot describe yet.' });
    const wrongEnd = await prepareRecipe(ext, deps(details, { lineage: lineageOf([root]) }));
    expect(wrongEnd).toEqual({ ok: false, error: RECIPE_SHARE_TEXTS.chain });
  });

  it('copies to the clipboard, or says why not', async () => {
    const write = vi.fn(async () => {});
    expect(await copyRecipe(take(), deps({ root: generation() }), write)).toBe(RECIPE_SHARE_TEXTS.copied);
    expect(write).toHaveBeenCalledTimes(1);
    expect(await copyRecipe(take(), deps({ root: generation() }), async () => Promise.reject(new Error('denied')))).toBe(
      RECIPE_SHARE_TEXTS.copyFailed,
    );
    expect(await copyRecipe(take(), deps({ root: null }), write)).toBe(RECIPE_SHARE_TEXTS.noRecord);
    expect(write).toHaveBeenCalledTimes(1);
  });
});

describe('the one-step recipe of a take', () => {
  it('takes the recorded request over the row, with lyrics before the licence, and refuses without an engine', () => {
    const g = generation();
    expect(JSON.stringify(recipeFromTake(take(), g))).toBe(
      JSON.stringify({
        schema: 1,
        engine: 'vx.ace',
        model: 'turbo',
        seed: 5,
        prompt: 'warm house',
        lyrics: 'la la',
        license: 'CC0-1.0',
      }),
    );
    expect(recipeFromTake(take(), null)).toEqual({ error: RECIPE_SHARE_TEXTS.noEngine });
  });
});
