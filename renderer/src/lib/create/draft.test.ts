import { describe, expect, it } from 'vitest';
import {
  acceptsValue,
  clampBars,
  CreateDraft,
  emptyLoopDraft,
  loopMode,
  loopRequest,
  packBpm,
  optionalSeed,
  SEED_ERROR,
} from './draft.svelte';
import type { AdvancedControl, EngineCapabilities, EngineInfo, EngineProfile } from '../core/types';
import type { EngineDescriptor } from '../core/channel_records';

const VALIDATED: EngineProfile = {
  id: 'turbo-validated',
  name: 'Turbo',
  kind: 'validated',
  synthModel: 'turbo',
  steps: { min: 8, max: 8, default: 8 },
  guidance: { min: 1, max: 1, default: 1 },
  shift: 3,
  solver: 'euler',
};
const EXPERT: EngineProfile = {
  id: 'turbo-expert',
  name: 'Turbo expert',
  kind: 'expert',
  synthModel: 'turbo',
  steps: { min: 1, max: 20, default: 8 },
  guidance: { min: 1, max: 7, default: 2 },
  shift: 1.5,
  solver: 'sde',
};
const RUNTIME = {
  lmModels: ['lm-small', 'lm-large'],
  synthModels: ['turbo', 'xl'],
  adapters: ['neuro-v1'],
  solvers: ['euler', 'sde'],
  defaultLmModel: 'lm-small',
  defaultSynthModel: 'turbo',
};

function info(extra: Partial<EngineInfo> = {}): EngineInfo {
  return { id: 'e', running: true, profiles: [VALIDATED, EXPERT], runtime: RUNTIME, ...extra };
}

function draftWith(prompt = 'dark neurofunk'): CreateDraft {
  const d = new CreateDraft();
  d.prompt = prompt;
  return d;
}

const BOOL: AdvancedControl = { id: 'sharp', kind: 'boolean', label: 'Sharp', default: false };
const ENUM: AdvancedControl = { id: 'mode', kind: 'enum', label: 'Mode', values: ['a', 'b'], default: 'a' };
const INT: AdvancedControl = { id: 'bars', kind: 'integer', label: 'Bars', min: 1, max: 16, default: 4 };
const NUM: AdvancedControl = { id: 'temp', kind: 'number', label: 'Temperature', min: 0, max: 2, default: 1 };

describe('fitting the draft to an engine', () => {
  it.each([
    { steps: 12, picked: 'turbo-expert' },
    { steps: null, picked: 'turbo-validated' },
    { steps: 8, picked: 'turbo-validated' },
  ])('an unknown profile with steps $steps picks $picked and resets its tuning', ({ steps, picked }) => {
    const d = draftWith();
    d.presetId = 'gone';
    d.steering.steps = steps;
    d.steering.guidance = 6.5;
    d.steering.shift = 9;
    d.steering.solver = 'stork4';
    d.ensureEngineInfo(info());
    const p = picked === 'turbo-expert' ? EXPERT : VALIDATED;
    expect(d.presetId).toBe(picked);
    expect([d.steering.steps, d.steering.guidance, d.steering.shift, d.steering.solver]).toEqual([
      p.steps.default,
      p.guidance.default,
      p.shift,
      p.solver,
    ]);
  });

  it('steps other than 8 with no expert profile fall back to the validated one, not the first', () => {
    const d = draftWith();
    d.presetId = 'gone';
    d.steering.steps = 12;
    const other = { ...EXPERT, id: 'sft-experiment', kind: 'other' } as unknown as EngineProfile;
    d.ensureEngineInfo(info({ profiles: [other, VALIDATED] }));
    expect(d.presetId).toBe('turbo-validated');
    expect(d.steering.steps).toBe(VALIDATED.steps.default);
  });

  it('a known profile keeps the user tuning and fills only what is unset', () => {
    const d = draftWith();
    d.presetId = 'turbo-expert';
    d.steering.steps = 14;
    d.steering.guidance = null;
    d.steering.solver = '';
    d.ensureEngineInfo(info());
    expect([d.steering.steps, d.steering.guidance, d.steering.shift, d.steering.solver]).toEqual([14, 2, 1.5, 'sde']);
  });

  it('with no profiles the preset id is kept', () => {
    const d = draftWith();
    d.presetId = 'mine';
    d.ensureEngineInfo(info({ profiles: [] }));
    expect(d.presetId).toBe('mine');
  });

  it.each([
    { lm: 'lm-large', runtime: RUNTIME, want: 'lm-large' },
    { lm: 'gone', runtime: RUNTIME, want: 'lm-small' },
    { lm: 'gone', runtime: { ...RUNTIME, defaultLmModel: undefined }, want: '' },
    { lm: 'lm-large', runtime: undefined, want: '' },
  ])('language model $lm becomes "$want"', ({ lm, runtime, want }) => {
    const d = draftWith();
    d.steering.lmModel = lm;
    d.ensureEngineInfo(info({ runtime }));
    expect(d.steering.lmModel).toBe(want);
  });

  it('the synthesis model is always the profile one, else the runtime default', () => {
    const d = draftWith();
    d.steering.synthModel = 'xl';
    d.ensureEngineInfo(info());
    expect(d.steering.synthModel).toBe('turbo');
    d.presetId = 'x';
    d.ensureEngineInfo(info({ profiles: [{ ...VALIDATED, synthModel: '' }] }));
    expect(d.steering.synthModel).toBe('turbo');
    d.ensureEngineInfo(info({ profiles: [], runtime: undefined }));
    expect(d.steering.synthModel).toBe('');
  });

  it.each([
    { adapter: 'neuro-v1', scale: 0.5, want: ['neuro-v1', 0.5] },
    { adapter: 'unloaded', scale: 0.5, want: ['', null] },
  ])('adapter $adapter becomes $want', ({ adapter, scale, want }) => {
    const d = draftWith();
    d.steering.adapter = adapter;
    d.steering.adapterScale = scale;
    d.ensureEngineInfo(info());
    expect([d.steering.adapter, d.steering.adapterScale]).toEqual(want);
  });

  it('advanced values are rebuilt: accepted kept, refused defaulted, undeclared dropped', () => {
    const d = draftWith();
    d.steering.advanced = { sharp: true, mode: 'z', bars: 7.5, temp: 1.5, old: 3 };
    d.ensureEngineInfo(info({ capabilities: { advancedControls: [BOOL, ENUM, INT, NUM] } }));
    expect(d.steering.advanced).toEqual({ sharp: true, mode: 'a', bars: 4, temp: 1.5 });
  });

  it.each([
    { len: 300, want: 120 },
    { len: 2, want: 10 },
    { len: 45, want: 45 },
  ])('length $len is clamped to $want by the duration range', ({ len, want }) => {
    const d = draftWith();
    d.lengthSec = len;
    d.ensureEngineInfo(info({ capabilities: { duration: { minSec: 10, maxSec: 120 } } }));
    expect(d.lengthSec).toBe(want);
  });
});

describe('acceptsValue', () => {
  it.each([
    [BOOL, true, true],
    [BOOL, 'true', false],
    [ENUM, 'b', true],
    [ENUM, 'c', false],
    [INT, 16, true],
    [INT, 17, false],
    [INT, 2.5, false],
    [NUM, 2.5, false],
    [NUM, 0.25, true],
    [NUM, Number.NaN, false],
  ] as const)('%o accepts %o: %s', (control, value, want) => {
    expect(acceptsValue(control, value)).toBe(want);
  });
});

describe('selectProfile', () => {
  it('takes the profile defaults and its fixed models', () => {
    const d = draftWith();
    d.steering.steps = 3;
    d.selectProfile(EXPERT);
    expect([
      d.presetId,
      d.steering.steps,
      d.steering.guidance,
      d.steering.shift,
      d.steering.solver,
      d.steering.synthModel,
    ]).toEqual(['turbo-expert', 8, 2, 1.5, 'sde', 'turbo']);
  });
});

describe('optionalSeed', () => {
  it.each([
    ['', { ok: true, seed: null }],
    ['   ', { ok: true, seed: null }],
    [' 42 ', { ok: true, seed: 42 }],
    ['0', { ok: true, seed: 0 }],
    ['4294967295', { ok: true, seed: 4294967295 }],
    ['4294967296', { ok: false, error: SEED_ERROR }],
    ['-1', { ok: false, error: SEED_ERROR }],
    ['1.5', { ok: false, error: SEED_ERROR }],
    ['abc', { ok: false, error: SEED_ERROR }],
  ])('%j', (text, want) => {
    expect(optionalSeed(text)).toEqual(want);
  });
});

describe('buildRequest', () => {
  it.each([
    { prompt: '   ', seed: '', lm: '', error: 'Enter a prompt first.' },
    { prompt: 'x', seed: '4294967296', lm: '', error: 'Synthesis seed must be a whole number from 0 to 4294967295.' },
    { prompt: 'x', seed: '-1', lm: '', error: 'Synthesis seed must be a whole number from 0 to 4294967295.' },
    { prompt: 'x', seed: '1.5', lm: '', error: 'Synthesis seed must be a whole number from 0 to 4294967295.' },
    { prompt: 'x', seed: 'abc', lm: '', error: 'Synthesis seed must be a whole number from 0 to 4294967295.' },
    { prompt: 'x', seed: '1', lm: 'nope', error: 'LM seed must be a whole number from 0 to 4294967295.' },
  ])('refuses $prompt/$seed/$lm', ({ prompt, seed, lm, error }) => {
    const d = draftWith(prompt);
    d.seedText = seed;
    d.steering.lmSeedText = lm;
    expect(d.buildRequest()).toEqual({ ok: false, error });
  });

  it('an untouched draft sends prompt, length and preset only', () => {
    const d = draftWith('  dark neurofunk  ');
    d.presetId = 'turbo-validated';
    expect(d.buildRequest()).toEqual({
      ok: true,
      request: { prompt: 'dark neurofunk', durationSec: 30, preset: 'turbo-validated' },
    });
  });

  it('sends every set value in the request key order', () => {
    const d = draftWith('p');
    d.presetId = 'turbo-expert';
    d.seedText = ' 42 ';
    d.lengthSec = 64;
    const s = d.steering;
    s.vocals = 'lyrics';
    s.lyricsText = '  [Verse]\nhello  ';
    s.negative = ' pop ';
    s.bpm = 174;
    s.keyscale = ' F minor ';
    s.steps = 12;
    s.guidance = 2.5;
    s.lmModel = 'lm-large';
    s.synthModel = 'turbo';
    s.timeSignature = '4';
    s.shift = 0;
    s.solver = 'sde';
    s.adapter = 'neuro-v1';
    s.adapterScale = 0.75;
    s.rewritePrompt = false;
    s.lmSeedText = '7';
    const r = d.buildRequest();
    expect(r.ok && JSON.stringify(r.request)).toBe(
      JSON.stringify({
        prompt: 'p',
        durationSec: 64,
        preset: 'turbo-expert',
        seed: 42,
        lyrics: '  [Verse]\nhello  ',
        config: {
          negativePrompt: 'pop',
          bpm: 174,
          keyscale: 'F minor',
          steps: 12,
          guidance: 2.5,
          lmModel: 'lm-large',
          synthModel: 'turbo',
          timeSignature: '4',
          shift: 0,
          solver: 'sde',
          adapter: 'neuro-v1',
          adapterScale: 0.75,
          rewritePrompt: false,
          lmSeed: 7,
        },
      }),
    );
  });

  it.each([
    { field: 'bpm', value: 0 },
    { field: 'bpm', value: -3 },
    { field: 'steps', value: 0 },
    { field: 'guidance', value: 0 },
    { field: 'shift', value: -0.1 },
    { field: 'adapterScale', value: 0.5 },
  ] as const)('leaves out $field $value', ({ field, value }) => {
    const d = draftWith();
    d.steering[field] = value;
    const r = d.buildRequest();
    expect(r.ok && r.request.config).toBeUndefined();
  });

  it.each([
    { vocals: 'lyrics', text: '  \n ', caps: null, lyrics: undefined, auto: undefined },
    { vocals: 'lyrics', text: 'la la', caps: null, lyrics: 'la la', auto: undefined },
    { vocals: 'lyrics', text: 'la la', caps: { lyrics: 'none' }, lyrics: undefined, auto: undefined },
    { vocals: 'instrumental', text: 'la la', caps: null, lyrics: undefined, auto: undefined },
    { vocals: 'auto', text: '', caps: null, lyrics: undefined, auto: true },
    { vocals: 'auto', text: '', caps: { autoLyrics: true }, lyrics: undefined, auto: true },
    { vocals: 'auto', text: '', caps: { autoLyrics: false }, lyrics: undefined, auto: undefined },
  ] as const)('vocals $vocals with $text and $caps', ({ vocals, text, caps, lyrics, auto }) => {
    const d = draftWith();
    d.capabilities = caps as EngineCapabilities | null;
    d.steering.vocals = vocals;
    d.steering.lyricsText = text;
    const r = d.buildRequest();
    expect(r.ok).toBe(true);
    if (!r.ok) return;
    expect(r.request.lyrics).toBe(lyrics);
    expect(r.request.config?.autoLyrics).toBe(auto);
  });

  it('an engine that takes no seed gets none, but the typed seed is still checked', () => {
    const d = draftWith();
    d.capabilities = { seed: false };
    d.seedText = '12';
    const r = d.buildRequest();
    expect(r.ok && 'seed' in r.request).toBe(false);
    d.seedText = 'x';
    expect(d.buildRequest().ok).toBe(false);
  });

  it('without native tuning only the common controls and the advanced map travel', () => {
    const d = draftWith();
    d.capabilities = { nativeTuning: false, commonControls: ['negativePrompt'], advancedControls: [INT, NUM] };
    d.steering.bpm = 140;
    d.steering.keyscale = 'F minor';
    d.steering.negative = 'pop';
    d.steering.lmSeedText = '5';
    d.steering.advanced = { bars: 4, temp: 1.5 };
    const r = d.buildRequest();
    expect(r.ok && r.request.config).toEqual({ negativePrompt: 'pop', advanced: { temp: 1.5 } });
  });

  it('advanced values at their defaults send no advanced member; native tuning sends changed ones too', () => {
    const d = draftWith();
    d.capabilities = { nativeTuning: false, commonControls: [], advancedControls: [BOOL, ENUM, INT] };
    d.steering.advanced = { sharp: false, mode: 'a', bars: 4 };
    let r = d.buildRequest();
    expect(r.ok && r.request.config).toBeUndefined();
    d.steering.advanced = { sharp: false, mode: 'b', bars: 4 };
    r = d.buildRequest();
    expect(r.ok && r.request.config).toEqual({ advanced: { mode: 'b' } });
    d.capabilities = { nativeTuning: true, advancedControls: [BOOL, ENUM, INT] };
    r = d.buildRequest();
    expect(r.ok && r.request.config).toEqual({ advanced: { mode: 'b' } });
    d.steering.advanced = { sharp: false, mode: 'a', bars: 4 };
    r = d.buildRequest();
    expect(r.ok && r.request.config).toBeUndefined();
  });

  it.each([
    { caps: { styles: true }, keeps: true },
    { caps: { styles: false }, keeps: false },
    { caps: {}, keeps: false },
    { caps: null, keeps: true },
  ])('adapter with capabilities $caps travels: $keeps', ({ caps, keeps }) => {
    const d = draftWith();
    d.capabilities = caps;
    d.steering.adapter = 'neuro-v1';
    d.steering.adapterScale = 1.2;
    const r = d.buildRequest();
    expect(r.ok && r.request.config).toEqual(keeps ? { adapter: 'neuro-v1', adapterScale: 1.2 } : undefined);
  });

  it('the LM seed is left out only for an engine that says it has no native tuning', () => {
    const d = draftWith();
    d.steering.lmSeedText = '9';
    d.capabilities = { nativeTuning: false, commonControls: ['lmSeed'] };
    let r = d.buildRequest();
    expect(r.ok && r.request.config).toBeUndefined();
    d.capabilities = {};
    r = d.buildRequest();
    expect(r.ok && r.request.config).toEqual({ lmSeed: 9 });
  });
});

describe('applyRemix', () => {
  it('loads prompt, preset, seed, length and lyrics into a fresh steering', () => {
    const d = draftWith('old');
    d.steering.negative = 'old negative';
    d.applyRemix({ prompt: 'new', preset: 'turbo-expert', seed: 77, durationSec: 90, lyrics: '[Verse]\nla' });
    expect([d.prompt, d.presetId, d.seedText, d.lengthSec]).toEqual(['new', 'turbo-expert', '77', 90]);
    expect([d.steering.vocals, d.steering.lyricsText, d.steering.negative, d.steering.advancedOpen]).toEqual([
      'lyrics',
      '[Verse]\nla',
      '',
      false,
    ]);
  });

  it('copies the config and opens the Advanced section', () => {
    const d = draftWith();
    d.applyRemix({
      prompt: 'p',
      preset: 'x',
      durationSec: 30,
      config: {
        autoLyrics: true,
        negativePrompt: 'pop',
        keyscale: 'A minor',
        lmModel: 'lm-large',
        synthModel: 'xl',
        timeSignature: '3',
        solver: 'sde',
        adapter: 'neuro-v1',
        steps: 12,
        guidance: 3,
        shift: 2,
        adapterScale: 0.4,
        lmSeed: 5,
        rewritePrompt: false,
        advanced: { bars: 8 },
      },
    });
    const s = d.steering;
    expect({ ...s.advanced }).toEqual({ bars: 8 });
    expect([s.vocals, s.negative, s.keyscale, s.lmModel, s.synthModel, s.timeSignature, s.solver, s.adapter]).toEqual([
      'auto',
      'pop',
      'A minor',
      'lm-large',
      'xl',
      '3',
      'sde',
      'neuro-v1',
    ]);
    expect([s.steps, s.guidance, s.shift, s.adapterScale, s.lmSeedText, s.rewritePrompt, s.advancedOpen]).toEqual([
      12,
      3,
      2,
      0.4,
      '5',
      false,
      true,
    ]);
  });

  it('a config holding only bpm 0 copies it and opens Advanced; the request then leaves it out', () => {
    const d = draftWith();
    d.applyRemix({ prompt: 'p', preset: 'x', durationSec: 30, config: { bpm: 0 } });
    expect([d.steering.bpm, d.steering.advancedOpen]).toEqual([0, true]);
    const r = d.buildRequest();
    expect(r.ok && r.request.config).toBeUndefined();
  });

  it('a negative prompt alone, or auto lyrics beside lyrics, leaves Advanced closed', () => {
    const d = draftWith();
    d.applyRemix({
      prompt: 'p',
      preset: 'x',
      durationSec: 30,
      lyrics: 'la',
      config: { negativePrompt: 'pop', autoLyrics: true },
    });
    expect([d.steering.vocals, d.steering.negative, d.steering.advancedOpen]).toEqual(['lyrics', 'pop', false]);
  });

  it('the next engine information fits the loaded values', () => {
    const d = draftWith();
    d.applyRemix({ prompt: 'p', preset: 'gone', durationSec: 30, config: { steps: 12, adapter: 'other' } });
    d.ensureEngineInfo(info());
    expect([d.presetId, d.steering.steps, d.steering.adapter]).toEqual(['turbo-expert', 8, '']);
  });
});

describe('loops', () => {
  const BARS: AdvancedControl = { id: 'bars', kind: 'integer', label: 'Bars', help: 'Loop length', min: 1, max: 16, default: 4 };
  const descriptor = (op: Record<string, unknown>): EngineDescriptor => ({
    operations: [{ id: 'music.generate' }, { id: 'audio.loop', ...op }],
  });
  const base = { prompt: 'p', durationSec: 30, preset: 'x', seed: 3, lyrics: 'la', config: { negativePrompt: 'pop' } };

  it('loopMode reads bpm and the bars control', () => {
    expect(loopMode({ operations: [{ id: 'music.generate' }] })).toBeNull();
    expect(loopMode(null)).toBeNull();
    expect(loopMode(descriptor({ commonControls: ['bpm'], advancedControls: [BARS] }))).toEqual({
      bpm: true,
      bars: { label: 'Bars', help: 'Loop length', min: 1, max: 16, default: 4 },
    });
    expect(loopMode(descriptor({ advancedControls: [{ ...BARS, kind: 'number' }] }))).toEqual({ bpm: false, bars: null });
  });

  it.each([
    [7.6, 8],
    [99, 16],
    [0, 1],
    [Number.NaN, 4],
  ])('clampBars(%s) = %s', (v, want) => {
    expect(clampBars(v, { label: 'Bars', help: '', min: 1, max: 16, default: 4 })).toBe(want);
  });

  it.each([
    ['the loop BPM', { bpm: 96 }, { bpm: 90 }, 96],
    ['the Advanced BPM without a loop BPM', { bpm: null }, { bpm: 90 }, 90],
    ['the Advanced BPM when the loop BPM is not above 0', { bpm: 0 }, { bpm: 90 }, 90],
    ['none without either', { bpm: null }, { bpm: null }, null],
  ])('packBpm takes %s', (_name, loop, steering, want) => {
    expect(packBpm({ ...emptyLoopDraft(), on: true, ...loop }, steering)).toBe(want);
  });

  it('is the request unchanged when off or without a loop operation', () => {
    expect(loopRequest(base, emptyLoopDraft(), descriptor({}))).toBe(base);
    expect(loopRequest(base, { on: true, bpm: 140, bars: 8 }, { operations: [] })).toBe(base);
  });

  it('140 BPM and 8 bars give about 13.714 s with only bpm and bars sent', () => {
    const r = loopRequest(
      base,
      { on: true, bpm: 140, bars: 8 },
      descriptor({ commonControls: ['bpm'], advancedControls: [BARS] }),
    );
    expect(JSON.stringify(Object.keys(r))).toBe(
      JSON.stringify(['prompt', 'durationSec', 'preset', 'operation', 'seed', 'config']),
    );
    expect(r.durationSec).toBeCloseTo((8 * 4 * 60) / 140, 9);
    expect(r).toMatchObject({ operation: 'audio.loop', seed: 3, config: { bpm: 140, advanced: { bars: 8 } } });
  });

  it('no BPM and no bars give 8 seconds (4 bars at 120) and no config', () => {
    const r = loopRequest(
      base,
      { on: true, bpm: null, bars: null },
      descriptor({ commonControls: ['bpm'], advancedControls: [BARS] }),
    );
    expect(r).toEqual({ prompt: 'p', durationSec: 8, preset: 'x', operation: 'audio.loop', seed: 3 });
  });

  it('the duration is clamped by the operation range, lyrics travel only when it takes them', () => {
    const r = loopRequest(
      base,
      { on: true, bpm: 60, bars: 16 },
      descriptor({ commonControls: ['bpm'], advancedControls: [BARS], duration: { minSec: 1, maxSec: 30 }, lyrics: true }),
    );
    expect(r.durationSec).toBe(30);
    expect(r.lyrics).toBe('la');
  });

  it('bpm is not sent to an operation that does not take it, and bars default to the control', () => {
    const r = loopRequest(base, { on: true, bpm: 90, bars: null }, descriptor({ advancedControls: [{ ...BARS, default: 2 }] }));
    expect(r).toEqual({ prompt: 'p', durationSec: 4, preset: 'x', operation: 'audio.loop', seed: 3 });
  });
});
