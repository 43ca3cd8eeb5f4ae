import { describe, expect, it } from 'vitest';
import {
  BUNDLED_TAGS,
  TAGS_BY_CATEGORY,
  advertisesCover,
  advertisesExtend,
  advertisesRepaint,
  buildCoverRequest,
  buildExtendRequest,
  buildRepaintRequest,
  clampSeconds,
  clampStrength,
  formatDuration,
  freeText,
  modeOptions,
  normaliseTag,
  orderTags,
  parseRecipe,
  pickDroppedRecipe,
  serialiseCaption,
  startOptions,
  PROMPT_STARTERS,
  CANONICAL_KEY_PITCH_CLASSES,
  type DeriveSource,
} from './index';

const SHA = 'a'.repeat(64);
const source = (over: Partial<DeriveSource['track']> = {}, sha = SHA): DeriveSource => ({
  track: { id: 't1', durationSec: 200, ...over },
  sha256: sha,
  fallbackPreset: 'default',
});

describe('vocabulary and data', () => {
  it('has 346 tags in six sorted, lower-case categories with no tag twice', () => {
    expect(BUNDLED_TAGS).toHaveLength(346);
    expect(new Set(BUNDLED_TAGS).size).toBe(346);
    for (const tags of Object.values(TAGS_BY_CATEGORY)) {
      expect([...tags].sort()).toEqual(tags);
      expect(tags.every((t) => t === t.toLowerCase())).toBe(true);
    }
    expect(Object.values(TAGS_BY_CATEGORY).map((t) => t.length)).toEqual([111, 60, 71, 34, 30, 40]);
  });

  it('has six prompt starters with one negative prompt, and twelve sharp key names', () => {
    expect(PROMPT_STARTERS.map((s) => s.id)).toEqual([
      'neuro-dnb',
      'liquid-dnb',
      'dubstep-riddim',
      'melodic-bass',
      'halftime-neurohop',
      'drumstep',
    ]);
    expect(new Set(PROMPT_STARTERS.map((s) => s.negativePrompt)).size).toBe(1);
    expect(CANONICAL_KEY_PITCH_CLASSES.join(' ')).toBe('C C# D D# E F F# G G# A A# B');
  });
});

describe('captions', () => {
  it.each([
    { tag: '  Lo-Fi,  Hip   HOP ', norm: 'lo-fi hip hop' },
    { tag: 'a,b', norm: 'a b' },
    { tag: '\t\n', norm: '' },
  ])('normaliseTag($tag) = $norm', ({ tag, norm }) => {
    expect(normaliseTag(tag)).toBe(norm);
  });

  it('orders by category, then code units, keeping the first of duplicates; unknown tags last', () => {
    expect(orderTags(['synthwave', 'Zzz', 'piano', 'dark', 'ambient', 'dark', 'Aaa', ' '])).toEqual([
      'ambient',
      'synthwave',
      'dark',
      'piano',
      'aaa',
      'zzz',
    ]);
  });

  it.each([
    { tags: ['Lo-Fi', 'ambient', 'lo-fi', '  '], free: 'late night', caption: 'ambient, lo-fi, late night' },
    { tags: [], free: 'just text', caption: 'just text' },
    { tags: ['techno'], free: '', caption: 'techno' },
    { tags: [], free: '', caption: '' },
  ])('serialiseCaption($tags, $free)', ({ tags, free, caption }) => {
    expect(serialiseCaption(tags, free)).toBe(caption);
  });

  it.each([
    { caption: 'ambient, lo-fi, rainy', tags: ['lo-fi', 'ambient'], free: 'rainy' },
    { caption: 'ambient, lo-fi, rainy', tags: ['techno'], free: null },
    { caption: 'ambient, lo-fi, rainy', tags: ['ambient'], free: 'lo-fi, rainy' },
    { caption: 'ambient, lo-fi', tags: ['lo-fi', 'ambient'], free: '' },
    { caption: 'anything', tags: [], free: 'anything' },
  ])('freeText($caption, $tags) = $free', ({ caption, tags, free }) => {
    expect(freeText(caption, tags)).toBe(free);
  });
});

describe('engine operations', () => {
  const op = (id: string, inputs: object[], controls: string[] = []) => ({
    id,
    inputs,
    advancedControls: controls.map((c) => ({ id: c })),
  });
  it('advertise only what the descriptor offers', () => {
    const full = {
      operations: [
        op('music.cover', [{ role: 'source' }], ['strength', 'loose']),
        op('music.extend', [{ role: 'source', maxRanges: 1 }]),
        op('music.inpaint', [{ role: 'source', maxRanges: 2 }]),
      ],
    };
    expect([advertisesCover(full), advertisesExtend(full), advertisesRepaint(full)]).toEqual([true, true, true]);
    expect(modeOptions(full).map((o) => o.value)).toEqual(['close', 'new']);
    const thin = {
      operations: [
        op('music.cover', [{ role: 'source' }], ['strength']),
        op('music.extend', [{ role: 'source', maxRanges: 0 }]),
        op('music.inpaint', [{ role: 'reference', maxRanges: 1 }]),
      ],
    };
    expect([advertisesCover(thin), advertisesExtend(thin), advertisesRepaint(thin)]).toEqual([true, false, false]);
    expect(modeOptions(thin).map((o) => o.value)).toEqual(['close']);
    expect(advertisesCover({ operations: [op('music.cover', [{ role: 'source' }], ['loose'])] })).toBe(false);
    expect([advertisesCover(null), advertisesExtend(undefined), advertisesRepaint({})]).toEqual([false, false, false]);
  });
});

describe('cover', () => {
  it.each([
    { x: 0.83, y: 0.8 },
    { x: 0.234, y: 0.23 },
    { x: Number.NaN, y: 0.5 },
    { x: 0.1, y: 0.2 },
    { x: Number.POSITIVE_INFINITY, y: 0.5 },
  ])('clampStrength($x) = $y', ({ x, y }) => {
    expect(clampStrength(x)).toBe(y);
  });

  const choices = { strength: 0.834, mode: 'new' as const, styleTags: ['Ambient'], styleText: ' dusty ', lyrics: ' la la ' };

  it('builds the submission with fields in order and the track seed', () => {
    const r = buildCoverRequest(source({ seed: 42 }), choices);
    expect(r.ok).toBe(true);
    if (!r.ok) return;
    expect(JSON.stringify(r.value)).toBe(
      JSON.stringify({
        request: {
          sourceTrackId: 't1',
          sourceSha256: SHA,
          sourceDurationSec: 200,
          strength: 0.8,
          preset: 'default',
          prompt: 'ambient, dusty',
          lyrics: ' la la ',
          seed: 42,
        },
        mode: 'new',
        aceTask: 'cover',
        advanced: { strength: 0.8, loose: true },
      }),
    );
    const close = buildCoverRequest(source({ preset: 'turbo' }), {
      ...choices,
      mode: 'close',
      styleTags: [],
      styleText: '',
      lyrics: '  ',
    });
    expect(close.ok && close.value).toEqual({
      request: { sourceTrackId: 't1', sourceSha256: SHA, sourceDurationSec: 200, strength: 0.8, preset: 'turbo' },
      mode: 'close',
      aceTask: 'cover-nofsq',
      advanced: { strength: 0.8, loose: false },
    });
  });

  it.each([
    { track: { durationSec: 0 }, sha: SHA, error: 'This take has no known length, so it cannot be covered.' },
    { track: { durationSec: null }, sha: '', error: 'This take has no known length, so it cannot be covered.' },
    { track: {}, sha: 'A'.repeat(64), error: 'This take has no audio fingerprint yet.' },
    { track: {}, sha: 'a'.repeat(63), error: 'This take has no audio fingerprint yet.' },
  ])('refuses $track / $sha', ({ track, sha, error }) => {
    expect(buildCoverRequest(source(track, sha), choices)).toEqual({ ok: false, error });
  });
});

describe('extend', () => {
  it.each([
    { x: 7, y: 10 },
    { x: 64.4, y: 64 },
    { x: 500, y: 120 },
    { x: Number.NaN, y: 30 },
  ])('clampSeconds($x) = $y', ({ x, y }) => {
    expect(clampSeconds(x)).toBe(y);
  });

  it.each([
    { d: 200, seconds: 60, side: 'after', start: 'edge', ph: null, region: { startSec: 200, endSec: 260 } },
    { d: 200, seconds: 60, side: 'after', start: 'playhead', ph: 100, region: { startSec: 100, endSec: 260 } },
    { d: 200, seconds: 60, side: 'after', start: 'playhead', ph: 10, region: { startSec: 20, endSec: 260 } },
    { d: 200, seconds: 60, side: 'after', start: 'edge', ph: 10, region: { startSec: 200, endSec: 260 } },
    { d: 300, seconds: 30, side: 'before', start: 'playhead', ph: 250, region: { startSec: -30, endSec: 210 } },
    { d: 300, seconds: 30, side: 'before', start: 'edge', ph: null, region: { startSec: -30, endSec: 0 } },
    { d: 100.12345, seconds: 10, side: 'after', start: 'playhead', ph: 999, region: { startSec: 100.123, endSec: 110.123 } },
  ] as const)('$side by $seconds s on $d s from $start $ph', ({ d, seconds, side, start, ph, region }) => {
    const r = buildExtendRequest(source({ durationSec: d }), {
      seconds,
      side,
      start,
      playheadSec: ph,
      prompt: ' more ',
      lyrics: '',
    });
    expect(r.ok && r.value.region).toEqual(region);
    expect(r.ok && r.value.prompt).toBe('more');
    expect(r.ok && 'lyrics' in r.value).toBe(false);
  });

  it('offers the playhead start only when a playhead is known', () => {
    expect(startOptions('after', false)).toEqual([{ value: 'edge', label: 'End of track' }]);
    expect(startOptions('before', true)).toEqual([
      { value: 'edge', label: 'Start of track' },
      { value: 'playhead', label: 'Playhead' },
    ]);
    expect(
      buildExtendRequest(source({ durationSec: Number.NaN }), {
        seconds: 30,
        side: 'after',
        start: 'edge',
        prompt: '',
        lyrics: '',
      }),
    ).toEqual({
      ok: false,
      error: 'This take has no known length, so it cannot be extended.',
    });
  });
});

describe('repaint', () => {
  const base = { styleTags: [], styleText: '', lyrics: 'new words', edgeKeep: 0.5 };
  it.each([
    { region: { startSec: 10, endSec: 10 }, error: 'Pick a section with a start before its end.' },
    { region: { startSec: Number.NaN, endSec: 10 }, error: 'Pick a section with a start before its end.' },
    { region: { startSec: -1, endSec: 10 }, error: 'The section must sit inside the take.' },
    { region: { startSec: 190, endSec: 200.5 }, error: 'The section must sit inside the take.' },
    { region: { startSec: 10, endSec: 10.5 }, error: 'Pick a section at least 1 s long.' },
  ])('refuses $region', ({ region, error }) => {
    expect(buildRepaintRequest(source(), { ...base, region })).toEqual({ ok: false, error });
  });

  it('refuses a section longer than 240 s and a section with nothing new', () => {
    expect(buildRepaintRequest(source({ durationSec: 400 }), { ...base, region: { startSec: 0, endSec: 241 } })).toEqual({
      ok: false,
      error: 'Pick a section at most 240 s long.',
    });
    expect(buildRepaintRequest(source(), { ...base, lyrics: ' ', region: { startSec: 0, endSec: 5 } })).toEqual({
      ok: false,
      error: 'Type new lyrics or a new style for the section.',
    });
    expect(buildRepaintRequest(source({ durationSec: 0 }), { ...base, region: { startSec: 0, endSec: 5 } })).toEqual({
      ok: false,
      error: 'This take has no known length, so a section cannot be replaced.',
    });
  });

  it.each([
    { len: 4, keep: 0, fade: 1 },
    { len: 1, keep: 0, fade: 0.5 },
    { len: 10, keep: 1, fade: 0.05 },
    { len: 10, keep: 0.5, fade: 0.53 },
    { len: 10, keep: Number.NaN, fade: 0.53 },
    { len: 10, keep: 7, fade: 0.05 },
  ])('a $len s section keeping $keep crossfades $fade s', ({ len, keep, fade }) => {
    const r = buildRepaintRequest(source(), { ...base, edgeKeep: keep, region: { startSec: 20, endSec: 20 + len } });
    expect(r.ok && r.value.edges.crossfadeSec).toBe(fade);
  });
});

it('formatDuration rounds to whole seconds', () => {
  expect([formatDuration(185), formatDuration(59.6), formatDuration(0)]).toEqual(['3:05', '1:00', '0:00']);
});

describe('recipes', () => {
  const good = { schema: 1, engine: 'ace', model: 'm', seed: 4294967295, prompt: 'p', license: 'CC0-1.0' };
  it.each([
    { name: 'valid', text: JSON.stringify(good), result: { ok: true, recipe: good } },
    {
      name: 'with lyrics',
      text: JSON.stringify({ ...good, lyrics: 'la' }),
      result: { ok: true, recipe: { ...good, lyrics: 'la' } },
    },
    { name: 'not JSON', text: '{', result: { ok: false, reason: 'not-recipe' } },
    { name: 'array', text: '[1]', result: { ok: false, reason: 'not-recipe' } },
    { name: 'schema as text', text: JSON.stringify({ ...good, schema: '1' }), result: { ok: false, reason: 'version' } },
    { name: 'schema 2', text: JSON.stringify({ ...good, schema: 2 }), result: { ok: false, reason: 'version' } },
    { name: 'extra key', text: JSON.stringify({ ...good, extra: 1 }), result: { ok: false, reason: 'damaged' } },
    { name: 'seed too large', text: JSON.stringify({ ...good, seed: 4294967296 }), result: { ok: false, reason: 'damaged' } },
    { name: 'seed fraction', text: JSON.stringify({ ...good, seed: 1.5 }), result: { ok: false, reason: 'damaged' } },
    { name: 'blank prompt', text: JSON.stringify({ ...good, prompt: '  ' }), result: { ok: false, reason: 'damaged' } },
    { name: 'lyrics not text', text: JSON.stringify({ ...good, lyrics: 3 }), result: { ok: false, reason: 'damaged' } },
  ])('$name', ({ text, result }) => {
    expect(parseRecipe(text)).toEqual(result);
  });

  it.each([
    { files: [], result: null },
    {
      files: [
        { name: 'a.quarn-recipe', size: 1 },
        { name: 'b.quarn-recipe', size: 1 },
      ],
      result: { ok: false, error: 'Drop one .quarn-recipe file at a time.' },
    },
    { files: [{ name: 'a.wav', size: 1 }], result: { ok: false, error: 'Only .quarn-recipe files open here.' } },
    { files: [{ name: 'a.QUARN-RECIPE', size: 262144 }], result: { ok: true, file: { name: 'a.QUARN-RECIPE', size: 262144 } } },
    {
      files: [{ name: 'a.quarn-recipe', size: 262145 }],
      result: { ok: false, error: 'That recipe file is larger than 256 KB, so Quarn did not open it.' },
    },
  ])('dropped $files', ({ files, result }) => {
    expect(pickDroppedRecipe(files)).toEqual(result);
  });
});
