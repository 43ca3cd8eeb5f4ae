import { describe, expect, it } from 'vitest';
import type { QueueEntry } from '../core/types';
import {
  coarsePhase,
  decodeEstimate,
  decodeNote,
  fnv1a,
  initialState,
  mulberry32,
  offeredStyle,
  overall,
  palettes,
  peakBuckets,
  phaseDurations,
  phaseLabel,
  phaseList,
  pictureSeed,
  reduce,
  richEvents,
  shownEntry,
  takeEnd,
  TakeTracker,
  takeTitle,
  variationOf,
  type GenState,
} from './progress';

function running(id: string, job: Record<string, unknown>, extra: Partial<QueueEntry> = {}): QueueEntry {
  return {
    id,
    status: 'running',
    request: { prompt: 'warm tape hiss', durationSec: 30 },
    job: { progress: 0, ...job } as never,
    ...extra,
  };
}

describe('reading detailed progress', () => {
  it.each([
    { raw: null, events: [] },
    { raw: 'lm', events: [] },
    { raw: { phase: ' ' }, events: [] },
    { raw: { phase: 'sideways' }, events: [] },
    { raw: { phase: 'decode' }, events: [{ kind: 'phase', phase: 'decode' }] },
    {
      raw: {
        plan: { caption: 'Dusty soul, warm', bpm: 92, keyscale: '', key: 'F minor', timeSignature: ' ', durationSec: Infinity },
      },
      events: [
        { kind: 'plan', field: 'caption', value: 'Dusty soul, warm' },
        { kind: 'plan', field: 'bpm', value: 92 },
        { kind: 'plan', field: 'key', value: 'F minor' },
      ],
    },
    { raw: { codes: -1 }, events: [] },
    { raw: { codes: 0 }, events: [{ kind: 'codes', count: 0 }] },
    { raw: { step: { step: 9, total: 8 } }, events: [{ kind: 'step', step: 8, total: 8, t: 1 }] },
    { raw: { step: { step: 2, total: 0, t: 0.5 } }, events: [] },
    { raw: { step: { step: 2, total: 8, t: 0.4 } }, events: [{ kind: 'step', step: 2, total: 8, t: 0.4 }] },
    { raw: { latentFrames: 0 }, events: [] },
    { raw: { latentFrames: 200 }, events: [{ kind: 'decodeShape', frames: 200 }] },
    {
      raw: { metrics: { decode: 4000, lm: 1200, other: 5, diffuse: 'x' } },
      events: [
        { kind: 'metric', name: 'lm', ms: 1200 },
        { kind: 'metric', name: 'decode', ms: 4000 },
      ],
    },
  ])('$raw', ({ raw, events }) => {
    expect(richEvents(raw)).toEqual(events);
  });

  it.each([
    { status: 'pending', job: undefined, phase: 'queued' },
    { status: 'done', job: undefined, phase: 'done' },
    { status: 'running', job: undefined, phase: 'queued' },
    { status: 'running', job: 'queued', phase: 'queued' },
    { status: 'running', job: 'lm', phase: 'plan' },
    { status: 'running', job: 'synth', phase: 'diffuse' },
    { status: 'running', job: 'finishing', phase: 'finish' },
    { status: 'running', job: 'done', phase: 'done' },
    { status: 'running', job: 'error', phase: null },
    { status: 'failed', job: 'lm', phase: null },
  ])('coarse phase of $status/$job is $phase', ({ status, job, phase }) => {
    expect(coarsePhase({ status, job: job ? { status: job, progress: 0 } : undefined })).toBe(phase);
  });
});

describe('tracking a take', () => {
  it('an engine with job states only shows three phases; the first detailed report switches to six', () => {
    const t = new TakeTracker();
    let s = t.update(running('a', { status: 'lm' }), 0);
    expect(s.coarse).toBe(true);
    expect(phaseList(s).map((p) => phaseLabel(p, s.coarse))).toEqual(['Reading your prompt', 'Making the audio', 'Saving']);
    s = t.update(running('a', { status: 'synth', generationProgress: { phase: 'codes', codes: 12 } }), 10);
    expect(s.coarse).toBe(false);
    expect(s.phase).toBe('codes');
    expect(phaseList(s).map((p) => phaseLabel(p, s.coarse))).toEqual([
      'Reading your prompt',
      'Sketching the song',
      'Setting up',
      'Shaping the sound',
      'Rendering audio',
      'Saving',
    ]);
    // Later reports without the record do not turn coarse mode on again.
    s = t.update(running('a', { status: 'synth' }), 20);
    expect(s.coarse).toBe(false);
  });

  it('ignores a phase report going back, and takes a finishing job state over detailed progress', () => {
    const t = new TakeTracker();
    t.update(running('a', { status: 'synth', generationProgress: { phase: 'decode' } }), 100);
    let s = t.update(running('a', { status: 'synth', generationProgress: { phase: 'diffuse' } }), 200);
    expect(s.phase).toBe('decode');
    expect(s.phaseAt.decode).toBe(100);
    expect(s.phaseAt.diffuse).toBeUndefined();
    s = t.update(running('a', { status: 'finishing', generationProgress: { phase: 'decode' } }), 300);
    expect(s.phase).toBe('finish');
  });

  it('a take that decoded 200 frames in 4000 ms gives the next take an estimate from its decode start', () => {
    const t = new TakeTracker();
    t.update(running('a', { status: 'synth', generationProgress: { phase: 'decode', latentFrames: 200 } }), 0);
    const first = t.update(running('a', { status: 'synth', generationProgress: { phase: 'decode', latentFrames: 200 } }), 50);
    expect(decodeNote(first, t.msPerFrame)).toBe(', first run here: measuring');
    t.update(
      running('a', {
        status: 'finishing',
        generationProgress: { phase: 'finish', latentFrames: 200, metrics: { decode: 4000 } },
      }),
      4000,
    );
    expect(t.msPerFrame).toBe(20);

    const next = t.update(running('b', { status: 'synth', generationProgress: { phase: 'decode', latentFrames: 200 } }), 10_000);
    expect(next.phase).toBe('decode');
    expect(decodeNote(next, t.msPerFrame)).toBe(', about 4 s (estimate)');
    const e = decodeEstimate(next, t.msPerFrame, 11_000)!;
    expect(e).toEqual({ fraction: 0.25, remainingMs: 3000, totalMs: 4000 });
    expect(decodeEstimate(next, t.msPerFrame, 20_000)!.fraction).toBe(0.97);
  });

  it.each(['failed', 'cancelled', 'interrupted'])(
    'a take that ended %s stops its timings when it ended, by its own end time',
    (status) => {
      const t = new TakeTracker();
      const wall = 1_700_000_000_000;
      t.update(running('a', { status: 'lm' }), 0, wall);
      t.update(running('a', { status: 'synth' }), 1000, wall + 1000);
      // The Core ended the take at 2500 on the view's clock; the view hears of it at 3000.
      const ended = t.update({ ...running('a', { status: 'synth' }), status, finishedAt: wall + 2500 }, 3000, wall + 3000);
      expect(ended.endedAt).toBe(2500);
      const rail = phaseList(ended);
      expect(phaseDurations(ended, rail, 60_000)).toEqual([
        { phase: 'plan', ms: 1000 },
        { phase: 'diffuse', ms: 1500 },
      ]);
      // Later snapshots of the same entry do not move the end.
      const later = t.update({ ...running('a', { status: 'synth' }), status, finishedAt: wall + 2500 }, 9000, wall + 9000);
      expect(phaseDurations(later, rail, 90_000)).toEqual(phaseDurations(ended, rail, 60_000));
    },
  );

  it('an ended take without an end time stops when the view saw it end, and never before its last phase', () => {
    const t = new TakeTracker();
    t.update(running('a', { status: 'synth' }), 500, 10_000);
    const unknown = t.update({ ...running('a', { status: 'synth' }), status: 'failed' }, 4000, 13_500);
    expect(unknown.endedAt).toBe(4000);

    const u = new TakeTracker();
    u.update(running('b', { status: 'synth' }), 500, 10_000);
    // An end time before the phase the view saw started (clocks apart) counts as that start.
    const early = u.update({ ...running('b', { status: 'synth' }), status: 'failed', finishedAt: 1 }, 4000, 13_500);
    expect(early.endedAt).toBe(500);
    expect(phaseDurations(early, phaseList(early), 50_000)).toEqual([{ phase: 'diffuse', ms: 0 }]);
  });

  it('the decode estimate of a take that failed while decoding stays where it ended', () => {
    const t = new TakeTracker();
    t.msPerFrame = 20;
    t.update(running('a', { status: 'synth', generationProgress: { phase: 'decode', latentFrames: 200 } }), 1000, 50_000);
    const failed = t.update(
      {
        ...running('a', { status: 'synth', generationProgress: { phase: 'decode', latentFrames: 200 } }),
        status: 'failed',
        finishedAt: 51_000,
      },
      2000,
      51_000,
    );
    expect(decodeEstimate(failed, t.msPerFrame, 30_000)).toEqual({ fraction: 0.25, remainingMs: 3000, totalMs: 4000 });
  });

  it.each([
    {
      status: 'cancelled',
      phase: 'codes',
      coarse: false,
      end: ['Take cancelled', 'stopped', 'Stopped while sketching the song'],
    },
    { status: 'failed', phase: 'decode', coarse: false, end: ['Take failed', 'failed', 'Failed while rendering audio'] },
    {
      status: 'interrupted',
      phase: 'diffuse',
      coarse: true,
      end: ['Take interrupted', 'interrupted', 'Interrupted while making the audio'],
    },
    { status: 'cancelled', phase: 'queued', coarse: true, end: ['Take cancelled', 'stopped', 'Stopped before it started'] },
    { status: 'running', phase: 'codes', coarse: false, end: null },
    { status: 'done', phase: 'done', coarse: false, end: null },
  ] as const)('a take that is $status in $phase reads as $end', ({ status, phase, coarse, end }) => {
    const got = takeEnd(status, { ...initialState(), phase, coarse });
    expect(got && [got.note, got.word, got.status]).toEqual(end);
  });

  it('a finished take brings its result track once', () => {
    const t = new TakeTracker();
    t.update(running('a', { status: 'lm' }), 0);
    const s = t.update({ ...running('a', { status: 'done', result: { trackId: 'tr1', format: 'wav' } }), status: 'done' }, 5);
    expect(s.phase).toBe('done');
    expect(s.trackId).toBe('tr1');
    expect(s.startedAt).toBe(0);
  });
});

describe('overall progress', () => {
  const at = (patch: Partial<GenState>): GenState => ({ ...initialState(), ...patch });
  it.each([
    { s: at({}), est: null, value: 0 },
    { s: at({ phase: 'plan' }), est: null, value: 0.03 },
    { s: at({ phase: 'codes', codes: 0 }), est: null, value: 0 },
    { s: at({ phase: 'codes', codes: 40 }), est: null, value: 0.08 },
    { s: at({ phase: 'diffuse', codes: 40, step: 4, steps: 8 }), est: null, value: 0.14 },
    {
      s: at({ phase: 'decode', codes: 40, step: 8, steps: 8 }),
      est: { fraction: 0.97, remainingMs: 0, totalMs: 1 },
      value: 0.9275,
    },
    { s: at({ phase: 'finish' }), est: null, value: 0.98 },
    { s: at({ phase: 'done' }), est: null, value: 1 },
    { s: at({ phase: 'diffuse', step: 1, steps: Infinity }), est: null, value: 0 },
  ])('$s.phase → $value', ({ s, est, value }) => {
    expect(overall(s, est)).toBeCloseTo(value, 10);
  });
});

describe('the rest of the view', () => {
  it('phases last until the next seen one, or done, or now', () => {
    let s = initialState();
    s = reduce(s, { kind: 'phase', phase: 'plan' }, 1000);
    s = reduce(s, { kind: 'phase', phase: 'diffuse' }, 3500);
    expect(phaseDurations(s, ['plan', 'diffuse', 'finish'], 5000)).toEqual([
      { phase: 'plan', ms: 2500 },
      { phase: 'diffuse', ms: 1500 },
    ]);
    s = reduce(s, { kind: 'phase', phase: 'done' }, 4000);
    expect(phaseDurations(s, ['plan', 'diffuse', 'finish'], 9000)[1]).toEqual({ phase: 'diffuse', ms: 500 });
  });

  it.each([
    { caption: 'Late night drive. Synths', prompt: 'x', title: 'Late night drive' },
    { caption: undefined, prompt: 'rain on tin, slow', title: 'rain on tin' },
    { caption: undefined, prompt: '', title: 'New take' },
  ])('title "$title"', ({ caption, prompt, title }) => {
    const s = { ...initialState(), plan: caption ? { caption } : {} };
    expect(takeTitle(s, prompt)).toBe(title);
  });

  it('the same prompt without a seed always gives the same picture seed', () => {
    expect(fnv1a('')).toBe(2166136261);
    expect(fnv1a('a')).toBe(0xe40c292c);
    expect(pictureSeed({ prompt: 'warm tape' })).toBe(pictureSeed({ prompt: 'warm tape', durationSec: 9 }));
    expect(pictureSeed({ prompt: 'warm tape', seed: 41 })).toBe(41);
    const a = mulberry32(pictureSeed({ prompt: 'warm tape' }));
    const b = mulberry32(pictureSeed({ prompt: 'warm tape' }));
    expect([a(), a(), a()]).toEqual([b(), b(), b()]);
    expect(mulberry32(1)()).toBeCloseTo(0.6270739405881613, 12);
    expect(mulberry32(0)()).toBe(mulberry32(1)());
  });

  it('"Queue a variation" takes the next seed, or the same request without one', () => {
    expect(variationOf({ prompt: 'p', seed: 41, config: { bpm: 90 } })).toEqual({ prompt: 'p', seed: 42, config: { bpm: 90 } });
    expect(variationOf({ prompt: 'p' })).toEqual({ prompt: 'p' });
    expect(variationOf({ prompt: 'p', seed: 4294967295 })).toEqual({ prompt: 'p', seed: 0 });
  });

  it('shows the running take, else the one started last since the view was made', () => {
    const e = (id: string, startedAt?: number): QueueEntry => ({ id, status: 'done', startedAt });
    expect(shownEntry([e('a', 5), e('b', 9)], 'a', 0)?.id).toBe('a');
    expect(shownEntry([e('a', 5), e('b', 9), e('c', 3)], null, 4)?.id).toBe('b');
    expect(shownEntry([e('a', 9), e('b', 9)], null, 4)?.id).toBe('b');
    expect(shownEntry([e('a', 3), e('b')], null, 4)).toBeNull();
  });

  it('buckets the finished waveform and scales it to its loudest part', () => {
    const min = Array.from({ length: 480 }, (_, i) => (i < 240 ? -0.25 : -0.1));
    const max = Array.from({ length: 480 }, (_, i) => (i < 240 ? 0.1 : 0.5));
    const b = peakBuckets(min, max);
    expect(b).toHaveLength(240);
    expect(b[0]).toBe(0.5);
    expect(b[239]).toBe(1);
    expect(peakBuckets([], [])).toEqual(new Array(240).fill(0));
  });

  it('palettes start with the skin and suit a light or a dark background', () => {
    const dark = palettes({}, () => 0.5);
    expect(dark[0]).toEqual({ bg: '#101014', accent: '#c0392b', highlight: '#9a9aa5' });
    expect(dark[1]).toEqual({ bg: 'hsl(180, 35%, 7%)', accent: 'hsl(205, 80%, 60%)', highlight: 'hsl(360, 60%, 70%)' });
    const light = palettes({ bg: '#f6f5f1', accent: '#111', highlight: '#222' }, () => 0);
    expect(light).toHaveLength(4);
    expect(light[3]).toEqual({ bg: 'hsl(0, 25%, 94%)', accent: 'hsl(25, 65%, 42%)', highlight: 'hsl(180, 50%, 55%)' });
  });

  it.each([
    { stored: 'bloom', dev: false, style: 'bloom' },
    { stored: 'stage', dev: false, style: 'ribbon' },
    { stored: 'stage', dev: true, style: 'stage' },
  ])('a stored style $stored (developer preview $dev) reads $style', ({ stored, dev, style }) => {
    expect(offeredStyle(stored, dev)).toBe(style);
  });
});
