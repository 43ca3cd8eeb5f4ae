import { fireEvent, render, screen, waitFor, within } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import type { Reply } from '../core/reply';
import { CORE_FAILURE_COPY } from '../core/reply';
import { nav } from '../features/nav.svelte';
import { fakeMixerEnv, stem, stemJob, stemSet } from '../../test/stems';
import StemsSection from './StemsSection.svelte';
import StemSetPanel from './StemSetPanel.svelte';
import type { StemProviderView, TrackStemsView } from './stem_text';
import {
  controlsBlock,
  elapsedText,
  initialChoice,
  percentOf,
  POLL_MS,
  stageText,
  StemsSectionState,
  STEMS_FAILED,
  stepMarks,
  type SectionTimers,
  type StemsApi,
} from './stems_section.svelte';

const provider = (id: string, extra: Partial<StemProviderView> = {}): StemProviderView => ({
  id,
  name: id,
  version: '1.0.0',
  label: `Separator ${id}`,
  description: `The ${id} separator.`,
  model: 'other',
  stems: ['stem.vocals', 'stem.drums', 'stem.bass', 'stem.other'],
  ready: true,
  ...extra,
});

/** Timers the test runs by hand, and a clock it sets. */
function manualTimers() {
  let now = 10_000;
  const timeouts = new Map<number, { fn: () => void; ms: number }>();
  const intervals = new Map<number, () => void>();
  let next = 1;
  const timers: SectionTimers = {
    setTimeout: (fn, ms) => (timeouts.set(next, { fn, ms }), next++),
    clearTimeout: (h) => void timeouts.delete(h as number),
    setInterval: (fn) => (intervals.set(next, fn), next++),
    clearInterval: (h) => void intervals.delete(h as number),
    now: () => now,
  };
  return {
    timers,
    pending: () => [...timeouts.values()].map((t) => t.ms),
    intervals: () => intervals.size,
    /** Fires the pending timeouts. */
    fire() {
      const due = [...timeouts.values()];
      timeouts.clear();
      for (const t of due) t.fn();
    },
    tick(ms: number) {
      now += ms;
      for (const fn of intervals.values()) fn();
    },
  };
}

type Handler = (...args: any[]) => unknown;

/** A scripted stems API: each method answers from its handler and every call is recorded. */
function scriptedApi(handlers: Partial<Record<keyof StemsApi, Handler>>) {
  const calls: { method: keyof StemsApi; args: unknown[] }[] = [];
  const defaults: Record<keyof StemsApi, Handler> = {
    track: () => ({ ok: true, data: { sets: [] } }),
    snapshot: () => ({ ok: true, data: { settings: { backend: 'auto' }, providers: [provider('sep')] } }),
    split: () => ({ ok: true, data: { sets: [], job: stemJob({ status: 'queued', stage: 'queued' }) } }),
    cancel: () => ({ ok: true, data: { sets: [] } }),
    remove: () => ({ ok: true, data: { sets: [] } }),
    exportSet: () => ({ ok: true, data: null }),
    reveal: () => ({ ok: true, data: null }),
    dragOut: () => ({ ok: true, data: null }),
    catalogList: () => ({ ok: true, data: { plugins: [] } }),
  };
  const api = {} as StemsApi;
  for (const method of Object.keys(defaults) as (keyof StemsApi)[]) {
    (api as unknown as Record<string, Handler>)[method] = async (...args: unknown[]) => {
      calls.push({ method, args });
      return (await (handlers[method] ?? defaults[method])(...args)) as Reply<unknown>;
    };
  }
  return { api, calls, of: (m: keyof StemsApi) => calls.filter((c) => c.method === m).map((c) => c.args) };
}

const view = (v: Partial<TrackStemsView>): Reply<unknown> => ({ ok: true, data: { sets: [], ...v } });
const flush = () => new Promise((r) => setTimeout(r, 0));

describe('stems section state', () => {
  it('polls every 800 ms only while a job is active and selects the first set when it finishes', async () => {
    const t = manualTimers();
    const replies = [
      view({ job: stemJob({ status: 'queued', stage: 'queued' }) }),
      view({ job: stemJob({ stage: 'separating', progress: 0.4 }) }),
      view({ sets: [stemSet([], { id: 'new' }), stemSet([], { id: 'old' })], job: stemJob({ status: 'done' }) }),
    ];
    const { api, of } = scriptedApi({ track: () => replies.shift()! });
    const s = new StemsSectionState('t1', 'wav', api, t.timers);
    await s.open();
    expect(s.loaded).toBe(true);
    s.selectedSet = 'old';
    expect(t.pending()).toEqual([POLL_MS]);
    t.fire();
    await flush();
    expect(s.view.job?.stage).toBe('separating');
    expect(t.pending()).toEqual([POLL_MS]);
    t.fire();
    await flush();
    expect(of('track')).toEqual([['t1'], ['t1'], ['t1']]);
    expect(t.pending()).toEqual([]);
    expect(s.currentSet?.id).toBe('new');
  });

  it('asks for the view at once on a job event of its own track, and stops listening when it closes', async () => {
    const t = manualTimers();
    const listeners = new Set<(job: unknown) => void>();
    const jobEvents = (listener: (job: unknown) => void) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    };
    const send = (job: unknown) => [...listeners].forEach((l) => l(job));
    const replies = [
      view({ job: stemJob({ stage: 'separating', progress: 0.4 }) }),
      view({ job: stemJob({ stage: 'verifying', progress: 0.96 }) }),
    ];
    const { api, of } = scriptedApi({ track: () => replies.shift() ?? view({ job: stemJob() }) });
    const s = new StemsSectionState('t1', 'wav', api, t.timers, jobEvents);
    await s.open();
    expect(listeners.size).toBe(1);
    send({ trackId: 't2', stage: 'verifying' });
    send(null);
    await flush();
    expect(of('track')).toEqual([['t1']]);
    send({ trackId: 't1', stage: 'verifying' });
    await flush();
    // Before the poll's timer fired.
    expect(of('track')).toEqual([['t1'], ['t1']]);
    expect(s.view.job?.stage).toBe('verifying');
    expect(t.pending()).toEqual([POLL_MS]);
    s.dispose();
    expect(listeners.size).toBe(0);
  });

  it('keeps the picked set across replies while no job finishes', async () => {
    const sets = [stemSet([], { id: 'a' }), stemSet([], { id: 'b' })];
    const { api } = scriptedApi({ track: () => view({ sets }) });
    const s = new StemsSectionState('t1', 'wav', api, manualTimers().timers);
    await s.open();
    expect(s.currentSet?.id).toBe('a');
    s.selectedSet = 'b';
    await s.refresh();
    expect(s.currentSet?.id).toBe('b');
  });

  it('ends polling at the first failed reply and shows the user text', async () => {
    const t = manualTimers();
    const replies: Reply<unknown>[] = [view({ job: stemJob() }), { ok: false, error: CORE_FAILURE_COPY.unreachable }];
    const { api } = scriptedApi({ track: () => replies.shift()! });
    const s = new StemsSectionState('t1', 'wav', api, t.timers);
    await s.open();
    t.fire();
    await flush();
    expect(s.error).toBe(CORE_FAILURE_COPY.unreachable);
    expect(s.view.job?.status).toBe('running');
    expect(t.pending()).toEqual([]);
  });

  it.each([
    ['a Core refusal', 'No stem separator is installed. Install one from Plugins.', STEMS_FAILED],
    ['a lost connection', 'TypeError: Failed to fetch', CORE_FAILURE_COPY.unreachable],
    ['a link failure', CORE_FAILURE_COPY['bad-response'], CORE_FAILURE_COPY['bad-response']],
  ])('shows %s by the user-message rule', async (_name, error, shown) => {
    const { api } = scriptedApi({ split: () => ({ ok: false, error }) });
    const s = new StemsSectionState('t1', 'wav', api, manualTimers().timers);
    await s.open();
    await s.split();
    expect(s.error).toBe(shown);
    expect(s.busy).toBe(false);
  });

  it('drops a reply to an older request and every reply after it closed', async () => {
    let answerPoll!: (r: Reply<unknown>) => void;
    const t = manualTimers();
    let polls = 0;
    const { api } = scriptedApi({
      track: () => (++polls === 1 ? view({ job: stemJob() }) : new Promise((r) => (answerPoll = r))),
      cancel: () => view({ job: stemJob({ status: 'cancelled' }) }),
    });
    const s = new StemsSectionState('t1', 'wav', api, t.timers);
    await s.open();
    t.fire();
    await s.cancel();
    expect(s.view.job?.status).toBe('cancelled');
    answerPoll(view({ job: stemJob({ progress: 0.5 }) }));
    await flush();
    expect(s.view.job?.status).toBe('cancelled');
    expect(t.pending()).toEqual([]);

    const late = manualTimers();
    let answer!: (r: Reply<unknown>) => void;
    const closing = new StemsSectionState(
      't1',
      'wav',
      scriptedApi({ track: () => new Promise((r) => (answer = r)) }).api,
      late.timers,
    );
    const opened = closing.open();
    expect(late.intervals()).toBe(1);
    closing.dispose();
    expect(late.intervals()).toBe(0);
    answer(view({ job: stemJob() }));
    await opened;
    expect(closing.view.job ?? null).toBeNull();
    expect(late.pending()).toEqual([]);
  });

  it('runs one split, cancel or delete at a time and sends the chosen separator only when set', async () => {
    let answer!: (r: Reply<unknown>) => void;
    const { api, of } = scriptedApi({ split: () => new Promise((r) => (answer = r)) });
    const s = new StemsSectionState('t1', 'wav', api, manualTimers().timers);
    await s.open();
    expect(s.chosen).toBe('sep');
    const first = s.split();
    expect(s.busy).toBe(true);
    await s.cancel();
    await s.removeSet('x');
    expect([of('cancel'), of('remove')]).toEqual([[], []]);
    answer(view({}));
    await first;
    s.chosen = '';
    answer = () => {};
    const second = s.split();
    answer(view({}));
    await second;
    expect(of('split')).toEqual([
      ['t1', 'sep'],
      ['t1', ''],
    ]);
  });

  it('shows gesture failures without touching the view or busy', async () => {
    const { api, of } = scriptedApi({ exportSet: () => ({ ok: false, error: 'stems:export needs the native app' }) });
    const s = new StemsSectionState('t1', 'wav', api, manualTimers().timers);
    await s.open();
    await s.reveal('set-1', 'stem.bass');
    expect(s.error).toBeNull();
    await s.exportSet('set-1');
    expect(s.error).toBe(STEMS_FAILED);
    expect(of('reveal')).toEqual([['t1', 'set-1', 'stem.bass']]);
    expect(s.busy).toBe(false);
  });

  it('says where an export of the set wrote, and nothing for a cancelled dialog', async () => {
    const replies: Reply<unknown>[] = [
      { ok: true, data: { stems: 4, into: '/home/u/Stems' } },
      { ok: true, data: 0 },
    ];
    const { api } = scriptedApi({ exportSet: () => replies.shift()! });
    const s = new StemsSectionState('t1', 'wav', api, manualTimers().timers);
    await s.open();
    await s.exportSet('set-1');
    expect([s.exported, s.error]).toEqual(['4 stems written to /home/u/Stems', null]);
    await s.exportSet('set-1');
    expect(s.exported).toBe('');
  });

  it('asks the catalog only when no separator is installed', async () => {
    const offering = {
      ok: true,
      data: { plugins: [{ manifest: { kind: 'processor', capabilities: ['bpm-detect', 'stem-split'] } }] },
    };
    const cases: [Handler | undefined, Reply<unknown> | undefined, boolean | null][] = [
      [undefined, undefined, null],
      [() => ({ ok: true, data: { settings: { backend: 'auto' }, providers: [] } }), offering as Reply<unknown>, true],
      [() => ({ ok: true, data: { settings: { backend: 'auto' }, providers: [] } }), { ok: false, error: 'offline' }, false],
      [
        () => ({ ok: true, data: { settings: { backend: 'auto' }, providers: [] } }),
        { ok: true, data: { plugins: [{ manifest: { kind: 'engine', capabilities: ['stem-split'] } }] } },
        false,
      ],
    ];
    for (const [snapshot, catalog, offered] of cases) {
      const { api, of } = scriptedApi({ snapshot, catalogList: catalog ? () => catalog : undefined });
      const s = new StemsSectionState('t1', 'wav', api, manualTimers().timers);
      await s.open();
      await flush();
      expect(s.offered).toBe(offered);
      expect(of('catalogList').length).toBe(offered === null ? 0 : 1);
    }
  });
});

describe('what the section shows', () => {
  it('prefers the configured default, then a ready htdemucs, then the first ready separator', () => {
    const providers = [provider('a', { ready: false, model: 'htdemucs' }), provider('b'), provider('c', { model: 'htdemucs' })];
    expect(initialChoice({ settings: { backend: 'auto', defaultProvider: 'b' }, providers })).toBe('b');
    expect(initialChoice({ settings: { backend: 'auto', defaultProvider: 'a' }, providers })).toBe('c');
    expect(initialChoice({ settings: { backend: 'auto' }, providers: providers.slice(0, 2) })).toBe('b');
    expect(initialChoice({ settings: { backend: 'auto' }, providers: providers.slice(0, 1) })).toBe('');
  });

  it('reads stage, percent, elapsed time and steps from the job', () => {
    expect(stageText(stemJob({ stage: 'verifying' }))).toBe('Checking stems and measuring BPM and key');
    expect(stageText(stemJob({ stage: undefined, status: 'queued' }))).toBe('Waiting for the GPU to be free');
    expect(stageText(stemJob({ stage: 'warming' }))).toBe('Working');
    expect(percentOf(stemJob({ status: 'queued', progress: 0.5 }))).toBeNull();
    expect(percentOf(stemJob({ progress: 0.426 }))).toBe(43);
    expect(elapsedText(stemJob({ createdAt: 1_000 }), 126_500)).toBe('2:05');
    expect(elapsedText(stemJob({ createdAt: 9_000 }), 1_000)).toBe('0:00');
    expect(stepMarks(stemJob({ stage: 'separating' })).map((s) => s.state)).toEqual(['done', 'done', 'current', 'todo', 'todo']);
    expect(stepMarks(stemJob({ stage: 'queued' })).map((s) => s.state)).toEqual(['todo', 'todo', 'todo', 'todo', 'todo']);
  });

  it('picks the controls by the first rule that fits', () => {
    const base = { active: false, loaded: true, supported: true, format: 'wav', providers: [provider('a')], offered: null };
    expect(controlsBlock({ ...base, active: true })).toBeNull();
    expect(controlsBlock({ ...base, loaded: false })).toBeNull();
    expect(controlsBlock({ ...base, supported: false, format: 'flac', providers: [] })).toEqual({
      kind: 'unsupported',
      format: 'FLAC',
    });
    expect(controlsBlock({ ...base, providers: [provider('a', { ready: false })] })).toEqual({ kind: 'starting' });
    expect(controlsBlock({ ...base, providers: [], offered: false })).toEqual({ kind: 'none-installed', offered: false });
    expect(controlsBlock(base)).toEqual({ kind: 'split' });
  });
});

describe('stems section component', () => {
  function mount(handlers: Partial<Record<keyof StemsApi, Handler>>, format = 'wav', mix?: Handler) {
    const t = manualTimers();
    const scripted = scriptedApi(handlers);
    const f = fakeMixerEnv();
    const mixApi = { mix: mix ? async (r: unknown) => (await mix(r)) as Reply<unknown> : undefined, refreshLibrary: vi.fn() };
    const r = render(StemsSection, { props: { trackId: 't1', format, api: scripted.api, timers: t.timers, env: f.env, mixApi } });
    return { ...r, ...scripted, ...f, t };
  }

  it('shows the WAV notice with the format in capitals, under the sets, and no split button', async () => {
    mount({ track: () => view({ sets: [stemSet([stem('stem.vocals')])] }) }, 'Flac');
    await screen.findByText('Stem splitting works on WAV tracks. This track is FLAC.');
    expect(screen.getByRole('button', { name: 'Play stems' })).toBeTruthy();
    expect(screen.queryByRole('button', { name: /Split/ })).toBeNull();
  });

  it('says the separator is starting while none is ready', async () => {
    mount({
      snapshot: () => ({ ok: true, data: { settings: { backend: 'auto' }, providers: [provider('a', { ready: false })] } }),
    });
    expect((await screen.findByRole('status')).textContent).toBe('The stem separator is starting. Try again in a moment.');
    expect(screen.queryByRole('button', { name: 'Split stems' })).toBeNull();
  });

  it('offers the plug-ins view when no separator is installed, unless the catalog lists none', async () => {
    const empty = () => ({ ok: true, data: { settings: { backend: 'auto' }, providers: [] } });
    const first = mount({ snapshot: empty, catalogList: () => ({ ok: false, error: 'offline' }) });
    await screen.findByText(/Stem separators are in final testing/);
    expect(screen.queryByRole('button', { name: 'Browse separators' })).toBeNull();
    first.unmount();

    mount({ snapshot: empty, catalogList: () => new Promise(() => {}) });
    await screen.findByText('Install a stem separator from Plugins to get started. It runs locally; nothing is uploaded.');
    const go = vi.spyOn(nav, 'go');
    await fireEvent.click(screen.getByRole('button', { name: 'Browse separators' }));
    expect(go).toHaveBeenCalledWith('plugins');
  });

  it('splits with the chosen separator and shows the queued job until it is done', async () => {
    const replies = [
      view({ job: stemJob({ stage: 'separating', progress: 0.5, runningOn: 'gpu', notice: 'Running on the GPU.' }) }),
      view({ sets: [stemSet([stem('stem.vocals'), stem('stem.drums')])], job: stemJob({ status: 'done' }) }),
    ];
    const m = mount({
      snapshot: () => ({
        ok: true,
        data: {
          settings: { backend: 'auto' },
          providers: [provider('a'), provider('b', { label: 'Demucs', license: { code: 'MIT', model: 'CC BY-NC 4.0' } })],
        },
      }),
      split: () => view({ job: stemJob({ status: 'queued', stage: 'queued', createdAt: 10_000 }) }),
      track: (() => {
        let first = true;
        return () => (first ? ((first = false), view({})) : replies.shift()!);
      })(),
    });
    await screen.findByText('Split this track into separate instrument stems.');
    const select = screen.getByRole('combobox', { name: 'Stem separator' }) as HTMLSelectElement;
    expect([...select.options].map((o) => o.textContent)).toEqual(['Separator a: 4 stems', 'Demucs: 4 stems']);
    await fireEvent.change(select, { target: { selectedIndex: 1 } });
    expect(screen.getByText('Code terms: MIT. Model terms: CC BY-NC 4.0')).toBeTruthy();
    expect(screen.getByText('The b separator. Uses the GPU when available.')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Split stems' }));
    expect(m.of('split')).toEqual([['t1', 'b']]);

    const card = await screen.findByRole('status');
    expect(within(card).getByRole('heading').textContent).toBe('Waiting for the GPU to be free');
    expect(within(card).getByText('--')).toBeTruthy();
    const bar = within(card).getByRole('progressbar');
    expect(bar.classList.contains('indeterminate')).toBe(true);
    expect(bar.getAttribute('aria-valuenow')).toBeNull();
    expect((bar.firstElementChild as HTMLElement).style.width).toBe('3%');
    expect(screen.queryByRole('button', { name: /Split/ })).toBeNull();
    m.t.tick(65_000);
    await waitFor(() => expect(within(card).getByText('Demucs · 1:05 elapsed')).toBeTruthy());

    m.t.fire();
    await waitFor(() => expect(within(card).getByText('Separating stems')).toBeTruthy());
    expect(within(card).getByText('50%')).toBeTruthy();
    expect(within(card).getByText(/Demucs on GPU ·/)).toBeTruthy();
    expect(within(card).getByText('Running on the GPU.')).toBeTruthy();
    expect(within(card).getByText('Separating').getAttribute('aria-current')).toBe('step');
    await fireEvent.click(within(card).getByRole('button', { name: 'Cancel' }));
    expect(m.of('cancel')).toEqual([['t1']]);
  });

  it('retries a failed job with only the track when nothing is chosen', async () => {
    const m = mount({
      snapshot: () => ({ ok: true, data: { settings: { backend: 'auto' }, providers: [] } }),
      track: () => view({ job: stemJob({ status: 'error', error: undefined }) }),
    });
    const alert = await screen.findByRole('alert');
    expect(within(alert).getByText('Separation did not finish')).toBeTruthy();
    expect(within(alert).getByText('The separator reported an error.')).toBeTruthy();
    await fireEvent.click(within(alert).getByRole('button', { name: 'Try again' }));
    expect(m.of('split')).toEqual([['t1', '']]);
  });

  it('rebuilds the set player for a set picked in the Split picker and runs its requests for that set', async () => {
    const sets = [
      stemSet([stem('stem.vocals'), stem('stem.drums')], { id: 'a', createdAt: Date.UTC(2026, 0, 2, 3, 4), modelLabel: 'Fast' }),
      stemSet([stem('stem.bass')], { id: 'b', createdAt: Date.UTC(2026, 0, 3), modelLabel: 'Fine' }),
    ];
    const m = mount({ track: () => view({ sets }) });
    const picker = (await screen.findByRole('combobox', { name: 'Split' })) as HTMLSelectElement;
    expect(picker.options[0].textContent).toBe(`${new Date(sets[0].createdAt).toLocaleString()} (Fast)`);
    expect(screen.getByRole('button', { name: 'Split again' })).toBeTruthy();
    const firstAudios = m.audios.slice();
    expect(firstAudios.map((a) => a.src)).toEqual(['quarn-stem://t1/a/stem.vocals', 'quarn-stem://t1/a/stem.drums']);
    await fireEvent.change(picker, { target: { selectedIndex: 1 } });
    await screen.findByRole('button', { name: 'Solo Bass' });
    expect(firstAudios.every((a) => a.src === '' && a.loads === 1)).toBe(true);
    expect(m.audios.at(-1)!.src).toBe('quarn-stem://t1/b/stem.bass');

    await fireEvent.click(screen.getByRole('button', { name: 'Show Bass in folder' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Export' }));
    await fireEvent.dragStart(screen.getByRole('button', { name: 'Drag Bass stem out' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Delete stems' }));
    expect(screen.getByText('Delete these stems? The original track stays.')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    await flush();
    expect([m.of('reveal'), m.of('exportSet'), m.of('dragOut'), m.of('remove')]).toEqual([
      [['t1', 'b', 'stem.bass']],
      [['t1', 'b']],
      [['t1', 'b', 'stem.bass']],
      [['t1', 'b']],
    ]);
  });
});

describe('set panel', () => {
  function mountPanel(mix?: Handler) {
    const f = fakeMixerEnv();
    const set = stemSet([
      stem('stem.vocals', { peaks: { min: [-0.5, -0.25], max: [0.25, 0.5] }, silent: true, peakDb: -12.34 }),
      stem('stem.drums', { peaks: { min: [-1], max: [1, 1] } }),
    ]);
    const mixApi = { mix: mix ? async (r: unknown) => (await mix(r)) as Reply<unknown> : undefined, refreshLibrary: vi.fn() };
    const requests = { drag: vi.fn(), reveal: vi.fn(), export: vi.fn(), remove: vi.fn() };
    const r = render(StemSetPanel, {
      props: {
        trackId: 't1',
        set,
        env: f.env,
        mixApi,
        ondrag: requests.drag,
        onreveal: requests.reveal,
        onexport: requests.export,
        onremove: requests.remove,
      },
    });
    return { ...r, ...f, mixApi, requests };
  }

  it('plays once every stem can play through and dims the lanes that are not heard', async () => {
    const p = mountPanel();
    const play = screen.getByRole('button', { name: 'Play stems' }) as HTMLButtonElement;
    expect([play.disabled, play.title]).toEqual([true, 'Loading stems']);
    p.audios.forEach((a) => a.fire('canplaythrough'));
    await waitFor(() => expect(play.disabled).toBe(false));
    expect(play.title).toBe('Play all stems in sync');
    await fireEvent.click(play);
    await screen.findByRole('button', { name: 'Pause stems' });
    expect(p.audios.every((a) => !a.paused)).toBe(true);

    await fireEvent.click(screen.getByRole('button', { name: 'Solo Drums' }));
    const lanes = p.container.querySelectorAll('.lane');
    expect([...lanes].map((l) => l.classList.contains('dimmed'))).toEqual([true, false]);
    expect(p.audios.map((a) => a.volume)).toEqual([0, 1]);
    expect(screen.getByRole('button', { name: 'Solo Drums' }).getAttribute('aria-pressed')).toBe('true');
  });

  it('draws the lane facts and the outline only from matching peaks', () => {
    const p = mountPanel();
    expect(screen.getByText('near silent')).toBeTruthy();
    expect(screen.getByText('-12.3 dB peak')).toBeTruthy();
    const paths = [...p.container.querySelectorAll('.lane')].map((l) => l.querySelector('path')?.getAttribute('d') ?? null);
    // Each column is mirrored at its larger magnitude, 0.5: top 2 + 0.5 × 36 / 2 = 11, bottom 29.
    expect(paths).toEqual(['M40,11V29M120,11V29', null]);
    expect(screen.getByText('Hybrid Transformer model (htdemucs), Demucs 4.0.1')).toBeTruthy();
    expect(screen.getByText('GPU, 42 s')).toBeTruthy();
    expect(screen.getByText('clean re-sum (-31.3 dB)').getAttribute('title')).toBe(
      'How closely the stems add back up to the original (-31.3 dB error)',
    );
  });

  it('seeks from the position slider and the lane strip', async () => {
    const p = mountPanel();
    const strip = screen.getByRole('slider', { name: 'Vocals position' });
    await fireEvent.keyDown(strip, { key: 'ArrowRight' });
    expect(p.audios[0].currentTime).toBeCloseTo(0.2, 10);
    expect(strip.getAttribute('aria-valuenow')).toBe('2');
    const position = screen.getByRole('slider', { name: 'Stem playback position' });
    await fireEvent.keyDown(position, { key: 'End' });
    expect(p.audios.map((a) => a.currentTime)).toEqual([10, 10]);
    expect(screen.getByText('0:10 / 0:10')).toBeTruthy();
  });

  it('renders the faders to a new take and offers it', async () => {
    const mix = vi.fn(() => ({ ok: true, data: { trackId: 'mixed', path: '/t/mixed/audio.wav', peakDb: -1.04 } }));
    const p = mountPanel(mix);
    expect(screen.getByText('Pan and gain above 0 dB are heard in the rendered mix only.')).toBeTruthy();
    await fireEvent.keyDown(screen.getByRole('slider', { name: 'Drums pan' }), { key: 'PageDown' });
    await fireEvent.keyDown(screen.getByRole('slider', { name: 'Vocals gain' }), { key: 'PageUp' });
    await fireEvent.click(screen.getByRole('button', { name: 'Mute Vocals' }));
    expect(p.audios[0].volume).toBe(0);
    await fireEvent.click(screen.getByRole('button', { name: 'Render mix' }));
    expect(mix).toHaveBeenCalledWith({
      trackId: 't1',
      setId: 'set-1',
      channels: [
        { role: 'stem.vocals', gainDb: 6, pan: 0, mute: true, solo: false },
        { role: 'stem.drums', gainDb: 0, pan: -0.25, mute: false, solo: false },
      ],
    });
    const toast = await screen.findByRole('status');
    expect(toast.textContent).toContain('Mix saved as a new take, -1.0 dBFS peak.');
    expect(p.mixApi.refreshLibrary).toHaveBeenCalledTimes(1);
    await fireEvent.click(within(toast).getByRole('button', { name: 'Dismiss' }));
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('shows a failed render and hides rendering when the Core does not offer it', async () => {
    const replies: Reply<unknown>[] = [
      { ok: false, error: 'stems differ in sample rate' },
      { ok: false, error: 'stems:mix unavailable' },
    ];
    mountPanel(() => replies.shift()!);
    await fireEvent.click(screen.getByRole('button', { name: 'Render mix' }));
    expect((await screen.findByRole('alert')).textContent).toBe('The mix could not be rendered: stems differ in sample rate');
    await fireEvent.click(screen.getByRole('button', { name: 'Render mix' }));
    await waitFor(() => expect(screen.queryByRole('button', { name: 'Render mix' })).toBeNull());
    expect(screen.queryByText('Pan and gain above 0 dB are heard in the rendered mix only.')).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('asks before deleting and can keep the stems', async () => {
    const p = mountPanel();
    await fireEvent.click(screen.getByRole('button', { name: 'Delete stems' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Keep' }));
    expect(screen.getByRole('button', { name: 'Delete stems' })).toBeTruthy();
    expect(p.requests.remove).not.toHaveBeenCalled();
  });
});
