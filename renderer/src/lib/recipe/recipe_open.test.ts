import { describe, expect, it } from 'vitest';
import type { Reply } from '../core/reply';
import type { QueueEntry } from '../core/types';
import { readRecipe, writeRecipe, type RecipeOp, type RecipeV2 } from '../derive/recipe';
import { isNoChange, isUnavailable, keyTempoError, keyTempoRequest, semitoneText, tempoText, bpmText } from './key_tempo';
import { modelAsset, modelState, planOpening, type Inventory } from './open';
import { REPLAY_POLL_MS, replayPrompt, replayStopped, runReplay, stepLabels, type ReplayDeps } from './replay';

const H = (c: string) => c.repeat(64);
const ENGINE = 'vx.quarn.engine.acestep';

function recipe(patch: Partial<RecipeV2> = {}): RecipeV2 {
  return {
    schema: 2,
    license: 'CC0-1.0',
    engine: { id: ENGINE, version: '1.2.0' },
    model: { id: 'turbo', sha256: H('a') },
    styles: [],
    generate: { prompt: 'warm tape', seed: 41, durationSec: 45, config: { bpm: 90 } },
    ops: [],
    ...patch,
  };
}
const readOf = (r: RecipeV2) => readRecipe(writeRecipe(r));

function inventory(patch: Partial<Inventory> = {}): Inventory {
  return {
    engines: [{ id: ENGINE, name: 'ACE-Step', selected: true, models: ['turbo'] }],
    catalog: {
      plugins: [
        {
          manifest: {
            id: ENGINE,
            version: '1.2.0',
            assets: [
              { path: 'models/turbo.safetensors', sha256: H('a') },
              { path: 'README.md', sha256: H('f') },
            ],
          },
        },
      ],
    },
    styles: [],
    ...patch,
  };
}
const draft = { lengthSec: 30, presetId: 'turbo-validated' };

describe('planning an opening', () => {
  it('a recipe for an engine that is not installed is blocked with the engine line', () => {
    const out = planOpening(readOf(recipe()), inventory({ engines: [] }), draft);
    expect(out).toEqual({
      kind: 'needs',
      blocked: true,
      message: 'This recipe needs something that is not installed yet.',
      lines: [
        {
          kind: 'engine',
          id: ENGINE,
          text: `The engine "${ENGINE}" is not installed. Install it from Plugins, then open the recipe again.`,
        },
      ],
    });
  });

  it('loads with the prefill, the draft profile and the recipe length', () => {
    const out = planOpening(
      readOf(recipe({ generate: { prompt: 'p', lyrics: ' ', seed: 3, durationSec: 45, config: { bpm: 90 } } })),
      inventory(),
      draft,
    );
    expect(out).toEqual({
      kind: 'loaded',
      prefill: { prompt: 'p', durationSec: 45, preset: 'turbo-validated', seed: 3, config: { bpm: 90, synthModel: 'turbo' } },
      message: 'Recipe loaded into Create.',
      notes: [],
      ops: [],
    });
  });

  it('a recipe whose model file differs from the installed one loads with the note', () => {
    const out = planOpening(readOf(recipe({ model: { id: 'turbo', sha256: H('b') } })), inventory(), draft);
    expect(out.kind).toBe('loaded');
    if (out.kind !== 'loaded') return;
    expect(out.notes).toEqual([
      {
        kind: 'model-hash',
        id: 'turbo',
        text: 'Your copy of the model "turbo" is a different file from the one this recipe used, so it may not sound the same.',
      },
    ]);
  });

  it('a model neither in the catalog files nor among the engine models is missing and blocks', () => {
    const out = planOpening(readOf(recipe({ model: { id: 'xl', sha256: H('b') } })), inventory(), draft);
    expect(out).toMatchObject({
      kind: 'needs',
      blocked: true,
      lines: [
        {
          kind: 'model',
          text: 'The model "xl" for ACE-Step is not installed. Install it from Plugins, then open the recipe again.',
        },
      ],
    });
  });

  it('two missing styles, one from the community: both lines, then loading without them uses no style', () => {
    const styles = [
      { name: 'Dust', sha256: H('1'), strength: 0.5 },
      { name: 'Glass', sha256: H('2'), strength: 0.7, communityId: 'c-9' },
    ];
    const read = readOf(recipe({ styles }));
    const out = planOpening(read, inventory(), draft);
    expect(out).toEqual({
      kind: 'needs',
      blocked: false,
      message: 'This recipe uses styles you do not have. You can load it without them; it will not sound the same.',
      lines: [
        { kind: 'style', name: 'Dust', text: 'The style "Dust" is not in your library.' },
        {
          kind: 'style',
          name: 'Glass',
          communityId: 'c-9',
          text: 'The style "Glass" is not in your library. It is shared in Community: you can get it from Styles.',
        },
      ],
    });
    const without = planOpening(read, inventory(), draft, true);
    expect(without.kind).toBe('loaded');
    if (without.kind === 'loaded') expect(without.prefill.config).toEqual({ bpm: 90, synthModel: 'turbo' });
  });

  it('loading without the missing style keeps the style that is in the library', () => {
    const found = 'a1b2c3d4e5' + H('0').slice(10);
    const read = readOf(
      recipe({
        styles: [
          { name: 'Dust', sha256: H('1'), strength: 0.5 },
          { name: 'Deep', sha256: found, strength: 0.6 },
        ],
      }),
    );
    const styles = [{ id: 's1', displayName: 'Deep Texture #2', sha256: found, format: 'safetensors' as const }];
    const asked = planOpening(read, inventory({ styles }), draft);
    expect(asked.kind === 'needs' && asked.lines.map((l) => l.name)).toEqual(['Dust']);
    const without = planOpening(read, inventory({ styles }), draft, true);
    expect(without.kind === 'loaded' && without.prefill.config).toEqual({
      bpm: 90,
      synthModel: 'turbo',
      adapter: 'deep-texture-2-a1b2c3d4',
      adapterScale: 0.6,
    });
  });

  it('the first style found in the library is chosen under its registry name with the recipe strength', () => {
    const read = readOf(recipe({ styles: [{ name: 'Deep', sha256: 'a1b2c3d4e5' + H('0').slice(10), strength: 0.6 }] }));
    const styles = [
      { id: 's1', displayName: 'Deep Texture #2', sha256: 'a1b2c3d4e5' + H('0').slice(10), format: 'safetensors' as const },
    ];
    const out = planOpening(read, inventory({ styles }), draft);
    expect(out.kind === 'loaded' && out.prefill.config).toEqual({
      bpm: 90,
      synthModel: 'turbo',
      adapter: 'deep-texture-2-a1b2c3d4',
      adapterScale: 0.6,
    });
  });

  it('a schema-1 recipe keeps the Create length and profile; another selected engine is named', () => {
    const v1 = JSON.stringify({ schema: 1, engine: ENGINE, model: '', seed: 7, prompt: 'p', license: 'CC0-1.0' });
    const inv = inventory({
      engines: [
        { id: ENGINE, name: 'ACE-Step', selected: false },
        { id: 'other', name: 'Other', selected: true },
      ],
    });
    expect(planOpening(readRecipe(v1), inv, draft)).toEqual({
      kind: 'loaded',
      prefill: { prompt: 'p', durationSec: 30, preset: 'turbo-validated', seed: 7 },
      message: 'Recipe loaded into Create. It was made with ACE-Step; choose it in the engine picker for the same recipe.',
      notes: [],
      ops: [],
    });
  });

  it('a refused read is a refusal', () => {
    expect(planOpening(readRecipe('{'), inventory(), draft)).toEqual({ kind: 'refused', message: 'This is not a recipe file.' });
  });

  it.each([
    {
      weights: [
        { path: 'a/Turbo-v1.gguf', sha256: H('1') },
        { path: 'b/xl.gguf', sha256: H('2') },
      ],
      name: 'turbo',
      path: 'a/Turbo-v1.gguf',
    },
    { weights: [{ path: 'only.pt', sha256: H('1') }], name: '', path: 'only.pt' },
    {
      weights: [
        { path: 'a.pt', sha256: H('1') },
        { path: 'b.pt', sha256: H('2') },
      ],
      name: '',
      path: null,
    },
    { weights: [{ path: 'turbo/model.bin', sha256: H('1') }], name: 'turbo', path: null },
  ])('model file for "$name" is $path', ({ weights, name, path }) => {
    expect(modelAsset(weights, name)?.path ?? null).toBe(path);
  });

  it.each([
    { note: 'no hash', model: { id: 'turbo', sha256: '' }, version: '1.2.0', state: 'ok' },
    { note: 'no catalog entry for the version', model: { id: 'nothing', sha256: H('9') }, version: '9.9.9', state: 'ok' },
    {
      note: 'another file of that name, found ignoring case',
      model: { id: 'TURBO', sha256: H('9') },
      version: '1.2.0',
      state: 'other-file',
    },
    {
      note: 'no such file but listed by the engine',
      model: { id: 'Turbo', sha256: H('9') },
      version: '1.2.0',
      state: 'ok',
      noFiles: true,
    },
  ])('model state: $note', ({ model, version, state, noFiles }) => {
    const r = recipe({ model, engine: { id: ENGINE, version } });
    const catalog = noFiles
      ? { plugins: [{ manifest: { id: ENGINE, version, assets: [{ path: 'README.md', sha256: H('f') }] } }] }
      : inventory().catalog;
    expect(modelState(r, inventory().engines[0], catalog)).toBe(state);
    if (noFiles) expect(modelState(r, { id: ENGINE, name: 'ACE-Step', models: [] }, catalog)).toBe('missing');
  });
});

describe('key and tempo', () => {
  it.each([
    { s: 7.4, t: 65, out: [6, 70] },
    { s: -6.6, t: 131, out: [-6, 130] },
    { s: NaN, t: Infinity, out: [0, 100] },
    { s: 2.5, t: 99.5, out: [3, 100] },
  ])('$s semitones at $t % becomes $out', ({ s, t, out }) => {
    const r = keyTempoRequest('tr', s, t);
    expect([r.semitones, r.tempoPct]).toEqual(out);
    expect(r.keepFormant).toBe(true);
  });

  it.each([
    ['invalid_params: semitones', 'Those settings are out of range. Pick -6 to +6 semitones and 70 to 130 %.'],
    ['read_failed: eof', 'The track audio could not be read.'],
    ['decode_failed: x', 'The track audio could not be decoded.'],
    ['render_failed: x', 'The new version could not be rendered.'],
    ['write_failed: disk', 'The new version could not be saved.'],
    ['unknown track tr-1', 'This track is no longer in the library.'],
    ['boom', 'Creating the new version failed: boom'],
  ])('%s → %s', (error, text) => {
    expect(keyTempoError(error)).toBe(text);
  });

  it('reads the markers and writes the values', () => {
    expect(isUnavailable('media: not_ported')).toBe(true);
    expect(isUnavailable('stretch unavailable here')).toBe(true);
    expect(isUnavailable('render_failed')).toBe(false);
    expect(isNoChange({ semitones: 0, tempoPct: 100 })).toBe(true);
    expect([semitoneText(0), semitoneText(2), semitoneText(-1)]).toEqual(['Original key', '+2 semitones', '-1 semitone']);
    expect([tempoText(100), tempoText(85), bpmText(119.6)]).toEqual(['100 % (original)', '85 %', '120 BPM']);
  });
});

describe('replaying a recipe', () => {
  const ops: RecipeOp[] = [
    { op: 'extend', region: { startSec: 45, endSec: 75 }, prompt: ' ', seed: 5 },
    { op: 'key-tempo', semitones: -2, tempoPct: 95, keepFormant: false },
  ];
  const prefill = { prompt: 'warm tape', durationSec: 45, preset: 'p1', seed: 41 };
  const ok = (data: unknown): Reply<unknown> => ({ ok: true, data });
  const snap = (entries: QueueEntry[]) => ({ version: 1, paused: false, entries, pendingCount: 0 });

  function fakeDeps(patch: Partial<ReplayDeps> = {}) {
    const listeners = new Set<(p: unknown) => void>();
    const calls: [string, unknown][] = [];
    let clock = 0;
    let polls = 0;
    const deps: ReplayDeps = {
      snapshot: async () => ok(snap([{ id: 'old', status: 'done' }])),
      enqueue: async (r) => {
        calls.push(['enqueue', r]);
        // The take settles after the reply, through a push.
        setTimeout(() => {
          for (const l of listeners)
            l(
              snap([
                { id: 'old', status: 'done' },
                { id: 'new', status: 'running' },
              ]),
            );
          for (const l of listeners)
            l(
              snap([
                { id: 'old', status: 'done' },
                { id: 'new', status: 'done', job: { status: 'done', progress: 1, result: { trackId: 'tr-1', format: 'wav' } } },
              ]),
            );
        }, 0);
        return ok(
          snap([
            { id: 'old', status: 'done' },
            { id: 'new', status: 'pending' },
          ]),
        );
      },
      onSnapshot: (l) => {
        listeners.add(l);
        return () => listeners.delete(l);
      },
      lineage: async (id) => {
        calls.push(['lineage', id]);
        polls++;
        const derivatives =
          polls >= 4
            ? [
                { id: 'ext-1', lineage: { operation: 'extend' } },
                { id: 'old-ext', lineage: { operation: 'extend' } },
              ]
            : [{ id: 'old-ext', lineage: { operation: 'extend' } }];
        return ok({ chain: [{ id: 'tr-1', durationSec: 45 }], sourceSha256: H('c'), derivatives });
      },
      extend: async (r) => {
        calls.push(['extend', r]);
        return ok({ status: 'planned' });
      },
      repaint: null,
      stretch: async (r) => {
        calls.push(['stretch', r]);
        return ok({ trackId: 'kt-1' });
      },
      sleep: async (ms) => {
        clock += ms;
      },
      now: () => clock,
      ...patch,
    };
    return { deps, calls, listeners, clock: () => clock };
  }

  it('runs generate, extend and key-and-tempo in order, each from the take before', async () => {
    const f = fakeDeps();
    const seen: string[] = [];
    const result = await runReplay(prefill, ops, f.deps, (i, n, label) => seen.push(`${i}/${n} ${label}`));
    expect(result).toEqual({ ok: true, total: 3 });
    expect(seen).toEqual(['1/3 Generate', '2/3 Extend', '3/3 Key and tempo']);
    expect(f.calls.filter(([k]) => k !== 'lineage')).toEqual([
      ['enqueue', prefill],
      [
        'extend',
        {
          sourceTrackId: 'tr-1',
          sourceSha256: H('c'),
          sourceDurationSec: 45,
          region: { startSec: 45, endSec: 75 },
          preset: 'p1',
          seed: 5,
        },
      ],
      ['stretch', { trackId: 'ext-1', semitones: -2, tempoPct: 95, keepFormant: false }],
    ]);
    expect(f.clock()).toBe(2 * REPLAY_POLL_MS);
    expect(f.listeners.size).toBe(0);
  });

  it('a take that settles in a push before the enqueue reply arrives is not missed', async () => {
    const f = fakeDeps();
    f.deps.enqueue = async (r) => {
      f.calls.push(['enqueue', r]);
      const done = {
        id: 'new',
        status: 'done',
        job: { status: 'done', progress: 1, result: { trackId: 'tr-1', format: 'wav' } },
      };
      for (const l of f.listeners) l(snap([{ id: 'old', status: 'done' }, done as QueueEntry]));
      return ok(
        snap([
          { id: 'old', status: 'done' },
          { id: 'new', status: 'pending' },
        ]),
      );
    };
    const result = await runReplay(prefill, [ops[1]], f.deps, () => {});
    expect(result).toEqual({ ok: true, total: 2 });
    expect(f.calls).toContainEqual(['stretch', { trackId: 'tr-1', semitones: -2, tempoPct: 95, keepFormant: false }]);
    expect(f.listeners.size).toBe(0);
  });

  it('a failing generate stops at step 1 with the queue text', async () => {
    const f = fakeDeps({ enqueue: async () => ({ ok: false, error: 'queue pending cap is 32' }) });
    const result = await runReplay(prefill, ops, f.deps, () => {});
    expect(result).toEqual({ ok: false, index: 1, total: 3, label: 'Generate', reason: 'queue pending cap is 32' });
    expect(replayStopped(result as never)).toBe('Replay stopped at step 1 of 3 (Generate): queue pending cap is 32');
  });

  it.each([
    { entry: { id: 'new', status: 'failed', error: { code: 'x', message: 'engine crashed' } }, reason: 'engine crashed' },
    { entry: { id: 'new', status: 'cancelled' }, reason: 'the take ended as cancelled.' },
    { entry: { id: 'new', status: 'done' }, reason: 'the queue did not report the new take.' },
  ])('a take that ends $entry.status stops with "$reason"', async ({ entry, reason }) => {
    const f = fakeDeps({ enqueue: async () => ok(snap([{ id: 'old', status: 'done' }, entry as QueueEntry])) });
    expect(await runReplay(prefill, [], f.deps, () => {})).toEqual({ ok: false, index: 1, total: 1, label: 'Generate', reason });
  });

  it('a reply without a new take stops', async () => {
    const f = fakeDeps({ enqueue: async () => ok(snap([{ id: 'old', status: 'done' }])) });
    expect(await runReplay(prefill, [], f.deps, () => {})).toMatchObject({
      ok: false,
      reason: 'the queue did not report the new take.',
    });
  });

  it('an extend step without a fingerprint, without the channels, refused, or never finishing stops', async () => {
    const noSha = fakeDeps({
      lineage: async () => ok({ chain: [{ id: 'tr-1', durationSec: 45 }], sourceSha256: '', derivatives: [] }),
    });
    expect(await runReplay(prefill, ops, noSha.deps, () => {})).toMatchObject({
      index: 2,
      label: 'Extend',
      reason: 'the take from the step before has no audio fingerprint yet.',
    });
    const noDerive = fakeDeps({ extend: null });
    expect(await runReplay(prefill, ops, noDerive.deps, () => {})).toMatchObject({
      index: 2,
      reason: 'this step is not available in this shell.',
    });
    const refused = fakeDeps({ extend: async () => ok({ status: 'refused', code: 'busy', message: 'The engine is busy.' }) });
    expect(await runReplay(prefill, ops, refused.deps, () => {})).toMatchObject({ index: 2, reason: 'The engine is busy.' });
    const never = fakeDeps({
      lineage: async () => ok({ chain: [{ id: 'tr-1', durationSec: 45 }], sourceSha256: H('c'), derivatives: [] }),
    });
    expect(await runReplay(prefill, ops, never.deps, () => {})).toMatchObject({
      index: 2,
      reason: 'the step did not finish in time.',
    });
    expect(never.clock()).toBe(30 * 60 * 1000);
  });

  it('labels and the question', () => {
    expect(stepLabels([...ops, { op: 'repaint', region: { startSec: 0, endSec: 1 }, seed: 1 }])).toEqual([
      'Generate',
      'Extend',
      'Key and tempo',
      'Replace a section',
    ]);
    expect(replayPrompt(ops.slice(0, 1))).toContain('generate, then 1 step in order.');
  });
});
