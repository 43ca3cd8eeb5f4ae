import { fireEvent, render, screen, waitFor, within } from '@testing-library/svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeCore } from '../../../test/fakes';
import { engineDoctorSlot } from '../../features/engine_modules';
import EngineActionsProbe from './EngineActionsProbe.svelte';
import EngineDoctorPanel from './EngineDoctorPanel.svelte';
import { ago, doctorLines } from './doctor';
import PerfPanel from './PerfPanel.svelte';
import { clampThreads, initialCustomThreads, type PerfInfo } from './perf';
import ProbeAudioPlayer from './ProbeAudioPlayer.svelte';
import { boundaryStart, clockText } from './probe';
import { STALL_FAILED } from '../../playback/stall_watchdog';

const MIN = 60_000;
const NOW = Date.UTC(2026, 11, 20, 12);

const info = (profile: string, customThreads?: number): PerfInfo =>
  ({
    logicalCores: 8,
    threads: { safe: 2, balanced: 6, max: 8 },
    settings: { profile, ...(customThreads === undefined ? {} : { customThreads }) },
  }) as PerfInfo;

afterEach(() => {
  engineDoctorSlot.set(null);
  vi.restoreAllMocks();
});

describe('the thread count and the doctor lines', () => {
  it.each([
    [0, 1],
    ['', 1],
    ['abc', 1],
    [-4, 1],
    [3.7, 3],
    ['5', 5],
    [8, 8],
    [99, 8],
  ])('a typed %j becomes %j on an 8-thread machine', (typed, kept) => {
    expect(clampThreads(typed, 8)).toBe(kept);
  });

  it('starts the custom count from the saved one, or the balanced count when it is 0 or absent', () => {
    expect([info('custom', 4), info('custom', 0), info('safe')].map(initialCustomThreads)).toEqual([4, 6, 6]);
  });

  it.each([
    [NOW + 5 * MIN, 'just now'],
    [NOW - 30_000, 'just now'],
    [NOW - MIN, '1 minute ago'],
    [NOW - 59 * MIN, '59 minutes ago'],
    [NOW - 90 * MIN, '1 hour ago'],
    [NOW - 23 * 60 * MIN, '23 hours ago'],
    [NOW - 24 * 60 * MIN, '1 day ago'],
    [NOW - 72 * 60 * MIN, '3 days ago'],
  ])('an owner since %j reads %j', (since, text) => {
    expect(ago(since, NOW)).toBe(text);
  });

  it.each([
    [
      'nobody, no engine, an empty queue',
      { gpuOwner: null, engine: null, queue: { pending: 0, running: 0, paused: false } },
      ['Using the GPU: Nobody', 'Engine: none selected', 'Queue: 0 waiting, 0 running'],
    ],
    [
      'a local model with an id held for 90 minutes, an engine unloading after 1 minute',
      {
        gpuOwner: { kind: 'llm', id: 'qwen-7b' },
        since: NOW - 90 * MIN,
        engine: { id: 'vx.engine', loaded: true, idleUnloadMinutes: 1 },
        queue: { pending: 2, running: 1, paused: true },
      },
      [
        'Using the GPU: Local model (qwen-7b), since 1 hour ago',
        'Engine: vx.engine, loaded, unloads after 1 minute idle',
        'Queue: 2 waiting, 1 running (paused)',
      ],
    ],
    [
      'an engine owner without an id or a time, an engine that never unloads',
      {
        gpuOwner: { kind: 'derive' },
        engine: { id: 'vx.engine', loaded: false, idleUnloadMinutes: 0 },
        queue: { pending: 1, running: 0, paused: false },
      },
      ['Using the GPU: Edit', 'Engine: vx.engine, not loaded, unloads when idle: Never', 'Queue: 1 waiting, 0 running'],
    ],
    [
      'idle minutes absent, several minutes elsewhere',
      { gpuOwner: { kind: 'processor', id: 'job-1' }, since: NOW - 3 * MIN, engine: { id: 'e', loaded: true }, queue: {} },
      [
        'Using the GPU: Analysis (job-1), since 3 minutes ago',
        'Engine: e, loaded, unloads when idle: Never',
        'Queue: 0 waiting, 0 running',
      ],
    ],
    [
      'a machine without a graphics device, its engine holding the slot',
      {
        gpuOwner: { kind: 'engine', id: 'vx.engine' },
        engine: { id: 'vx.engine', loaded: true, idleUnloadMinutes: 10 },
        queue: { pending: 0, running: 0, paused: false },
        computeDevice: 'cpu',
      },
      [
        'Using the CPU: Engine (vx.engine)',
        'Engine: vx.engine, loaded, unloads after 10 minutes idle',
        'Queue: 0 waiting, 0 running',
      ],
    ],
    [
      'a machine without a graphics device, nobody holding the slot',
      { queue: { pending: 0, running: 0, paused: false }, computeDevice: 'cpu' },
      ['Using the CPU: nothing', 'Engine: none selected', 'Queue: 0 waiting, 0 running'],
    ],
  ])('%s', (_, answer, lines) => {
    expect(doctorLines(answer, NOW)).toEqual(lines);
  });

  it('unloads after several minutes in the plural', () => {
    expect(doctorLines({ engine: { id: 'e', loaded: true, idleUnloadMinutes: 15 } }, NOW)[1]).toBe(
      'Engine: e, loaded, unloads after 15 minutes idle',
    );
  });
});

describe('the performance card', () => {
  const card = () => screen.getByRole('region', { name: 'Engine performance' });
  const profile = (name: string) => within(card()).getByRole('button', { name: new RegExp(`^${name}`) });

  it('shows the counts once read, saves a pressed profile and asks for a restart', async () => {
    const core = installFakeCore({
      'perf:info': { ok: true, data: info('balanced') },
      'perf:set': (arg: { profile: string; customThreads: number }) => ({ ok: true, data: info(arg.profile, arg.customThreads) }),
      'perf:restartEngine': { ok: true, data: null },
    });
    render(PerfPanel);
    await screen.findByText(/This PC has 8 CPU threads\./);
    expect(profile('Balanced').getAttribute('aria-pressed')).toBe('true');
    expect(profile('Safe').textContent).toContain('2 threads');
    expect(profile('Maximum').textContent).toContain('8 threads');
    expect(profile('Custom').textContent).not.toContain('threads.');
    expect(screen.queryByText('Restart the engine to apply the new thread limit.')).toBeNull();

    await fireEvent.click(profile('Custom'));
    const field = await screen.findByLabelText('CPU threads (1–8)');
    expect(core.callsOf('perf:set').map((c) => c.args)).toEqual([[{ profile: 'custom', customThreads: 6 }]]);
    await screen.findByText('Restart the engine to apply the new thread limit.');
    await fireEvent.change(field, { target: { value: '3.7' } });
    await waitFor(() => expect(core.callsOf('perf:set')).toHaveLength(2));
    expect(core.callsOf('perf:set')[1].args).toEqual([{ profile: 'custom', customThreads: 3 }]);
    await fireEvent.change(field, { target: { value: '40' } });
    await waitFor(() => expect(core.callsOf('perf:set')[2]?.args).toEqual([{ profile: 'custom', customThreads: 8 }]));

    await fireEvent.click(screen.getByRole('button', { name: 'Apply & restart engine' }));
    await waitFor(() => expect(screen.queryByText('Restart the engine to apply the new thread limit.')).toBeNull());
    expect(core.callsOf('perf:restartEngine')).toHaveLength(1);
  });

  it('keeps the pressed profile and asks for no restart when the save fails', async () => {
    const core = installFakeCore({
      'perf:info': { ok: true, data: info('safe') },
      'perf:set': { ok: false, error: 'could not save the performance settings' },
    });
    render(PerfPanel);
    await screen.findByText(/This PC has 8 CPU threads\./);
    await fireEvent.click(profile('Maximum'));
    await waitFor(() => expect(core.callsOf('perf:set')).toHaveLength(1));
    expect(profile('Safe').getAttribute('aria-pressed')).toBe('true');
    expect(profile('Maximum').getAttribute('aria-pressed')).toBe('false');
    expect(screen.queryByText('Restart the engine to apply the new thread limit.')).toBeNull();
  });

  it('shows the profiles without counts when the answer cannot be read, and a failed restart', async () => {
    installFakeCore({
      'perf:info': { ok: false, error: 'nope' },
      'perf:set': { ok: true, data: info('max') },
      'perf:restartEngine': { ok: false, error: 'no engine is running' },
    });
    render(PerfPanel);
    await waitFor(() => expect(profile('Safe')).toBeTruthy());
    expect(card().textContent).not.toMatch(/This PC has|threads\b(?! the)/);
    await fireEvent.click(profile('Maximum'));
    await fireEvent.click(await screen.findByRole('button', { name: 'Apply & restart engine' }));
    expect((await within(card()).findByRole('alert')).textContent).toBe("Couldn't restart: no engine is running");
    expect(screen.getByText('Restart the engine to apply the new thread limit.')).toBeTruthy();
  });

  it('holds the doctor only when the doctor API exists', async () => {
    installFakeCore({ 'perf:info': { ok: true, data: info('balanced') } });
    const without = render(PerfPanel);
    await screen.findByText(/This PC has/);
    expect(screen.queryByRole('region', { name: 'Engine doctor' })).toBeNull();
    without.unmount();
    engineDoctorSlot.set({ doctor: async () => ({ ok: true, data: { queue: { pending: 0, running: 0, paused: false } } }) });
    render(PerfPanel);
    await within(screen.getByRole('region', { name: 'Engine doctor' })).findByText('Queue: 0 waiting, 0 running');
  });
});

describe('the engine doctor', () => {
  it('reads on creation and on Refresh, and says why a read failed', async () => {
    const answers: (() => Promise<unknown>)[] = [
      async () => ({ ok: true, data: { gpuOwner: { kind: 'training', id: 'job-7' }, since: NOW - 2 * MIN, queue: {} } }),
      async () => ({ ok: false, error: 'resource coordinator is not running' }),
      async () => {
        throw new Error('socket closed');
      },
    ];
    let read = 0;
    engineDoctorSlot.set({ doctor: (() => answers[read++]()) as never });
    render(EngineDoctorPanel, { now: () => NOW });
    await screen.findByText('Using the GPU: Training (job-7), since 2 minutes ago');
    expect(screen.getAllByRole('listitem')).toHaveLength(3);
    const refresh = screen.getByRole('button', { name: 'Refresh' });
    await fireEvent.click(refresh);
    await screen.findByText('Could not read the engine doctor: resource coordinator is not running');
    expect(screen.getAllByRole('listitem')).toHaveLength(1);
    await fireEvent.click(refresh);
    await screen.findByText('Could not read the engine doctor.');
    expect(read).toBe(3);
  });

  it('reads again after each engine chosen, once more when chosen during a read', async () => {
    const pending: ((v: unknown) => void)[] = [];
    engineDoctorSlot.set({ doctor: (() => new Promise((r) => pending.push(r))) as never });
    const engine = (id: string) => ({ ok: true, data: { engine: { id, loaded: false }, queue: {} } });
    const view = render(EngineDoctorPanel, { engineChoices: 0 });
    await waitFor(() => expect(pending).toHaveLength(1));
    pending[0](engine('vx.old'));
    await screen.findByText('Engine: vx.old, not loaded, unloads when idle: Never');
    await view.rerender({ engineChoices: 1 });
    await waitFor(() => expect(pending).toHaveLength(2));
    // A second choice while that read runs is read when it is over, not dropped.
    await view.rerender({ engineChoices: 2 });
    pending[1](engine('vx.mid'));
    await waitFor(() => expect(pending).toHaveLength(3));
    pending[2](engine('vx.new'));
    await screen.findByText('Engine: vx.new, not loaded, unloads when idle: Never');
    expect(pending).toHaveLength(3);
  });

  it('ignores Refresh while a read runs', async () => {
    let answer!: (v: unknown) => void;
    let reads = 0;
    engineDoctorSlot.set({
      doctor: (() => {
        reads++;
        return new Promise((r) => (answer = r));
      }) as never,
    });
    render(EngineDoctorPanel);
    const refresh = screen.getByRole('button', { name: 'Refresh' });
    await waitFor(() => expect((refresh as HTMLButtonElement).disabled).toBe(true));
    await fireEvent.click(refresh);
    expect(reads).toBe(1);
    answer({ ok: true, data: {} });
    await screen.findByText('Using the GPU: Nobody');
    expect((refresh as HTMLButtonElement).disabled).toBe(false);
  });
});

const evidence = (ranAt: number, extra: Record<string, unknown> = {}) => ({
  passed: true,
  engineVersion: '0.1.4',
  ranAt,
  note: 'The returned take is 4 s longer than the source.',
  sourceSec: 6,
  requestedExtendSec: 4,
  outputSec: 10,
  elapsedMs: 2345,
  mediaAvailable: true,
  ...extra,
});

describe('the creation-actions probe', () => {
  const sources = () => [...document.querySelectorAll('audio')].map((a) => a.getAttribute('src'));

  it('shows the kept evidence with both players, and a new run replaces them', async () => {
    const core = installFakeCore({
      'engine:actions-evidence': { ok: true, data: evidence(1000) },
      'engine:actions-probe': { ok: true, data: evidence(2000, { passed: false, outputSec: 8.4, engineVersion: undefined }) },
    });
    render(EngineActionsProbe);
    await screen.findByText('Duration check passed');
    expect(screen.getByText(/^engine 0\.1\.4 — /)).toBeTruthy();
    expect(screen.getByText('6s source + 4s requested extension returned 10.00s in 2.3s.')).toBeTruthy();
    expect(screen.getByText(/extension begins at 6s\.$/)).toBeTruthy();
    expect(sources()).toEqual(['quarn-probe://source?run=1000', 'quarn-probe://result?run=1000']);
    expect(screen.getByRole('group', { name: 'Original probe source' })).toBeTruthy();
    const result = screen.getByRole('group', { name: 'Returned extended result' });
    expect(within(result).getByRole('button', { name: 'Play around 6s boundary' })).toBeTruthy();
    const before = document.querySelector('audio');

    await fireEvent.click(screen.getByRole('button', { name: 'Run probe again' }));
    await screen.findByText('Duration check failed');
    expect(screen.getByText(/^engine unknown — /)).toBeTruthy();
    expect(screen.getByText('6s source + 4s requested extension returned 8.40s in 2.3s.')).toBeTruthy();
    expect(sources()).toEqual(['quarn-probe://source?run=2000', 'quarn-probe://result?run=2000']);
    expect(document.querySelector('audio')).not.toBe(before);
    expect(core.callsOf('engine:actions-probe')).toHaveLength(1);
  });

  it('warns about evidence without media and shows no players', async () => {
    installFakeCore({ 'engine:actions-evidence': { ok: true, data: evidence(1000, { mediaAvailable: false }) } });
    render(EngineActionsProbe);
    await screen.findByText(
      'This result predates playable probe evidence. Run the probe again to create the source and returned audio.',
    );
    expect(document.querySelectorAll('audio')).toHaveLength(0);
  });

  it('runs from nothing, shows the busy label, and keeps a failure as an alert', async () => {
    let answer!: (v: unknown) => void;
    const core = installFakeCore({
      'engine:actions-evidence': { ok: true, data: null },
      'engine:actions-probe': () => new Promise((r) => (answer = r)),
    });
    render(EngineActionsProbe);
    const run = await screen.findByRole('button', { name: 'Run probe' });
    await fireEvent.click(run);
    const busy = await screen.findByRole('button', { name: 'Probing the engine…' });
    expect((busy as HTMLButtonElement).disabled).toBe(true);
    await fireEvent.click(busy);
    answer({ ok: false, error: 'repaint probe timed out' });
    expect((await screen.findByRole('alert')).textContent).toBe('repaint probe timed out');
    expect(screen.getByRole('button', { name: 'Run probe' })).toBeTruthy();
    expect(core.callsOf('engine:actions-probe')).toHaveLength(1);
  });
});

describe('the probe player', () => {
  it.each([
    [1, 0],
    [1.5, 0],
    [6, 4.5],
  ])('a seam at %js plays the boundary from %js', (seam, start) => {
    expect(boundaryStart(seam)).toBe(start);
  });

  it.each([
    [Number.NaN, '0.0s'],
    [Infinity, '0.0s'],
    [9.96, '10.0s'],
    [1.23, '1.2s'],
  ])('a clock of %j reads %j', (t, text) => {
    expect(clockText(t)).toBe(text);
  });

  it('plays around the seam, pauses, and says when playback or the audio fails', async () => {
    const play = vi.spyOn(HTMLMediaElement.prototype, 'play').mockImplementation(function (this: HTMLMediaElement) {
      this.dispatchEvent(new Event('play'));
      return Promise.resolve();
    });
    vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(function (this: HTMLMediaElement) {
      this.dispatchEvent(new Event('pause'));
    });
    render(ProbeAudioPlayer, { label: 'Returned extended result', src: 'quarn-probe://result?run=1', seam: 1 });
    const audio = document.querySelector('audio')!;
    expect(audio.getAttribute('preload')).toBe('metadata');
    expect(screen.getByText('0.0s / 0.0s')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Play around 1s boundary' }));
    expect(audio.currentTime).toBe(0);
    expect(play).toHaveBeenCalledTimes(1);
    const pause = await screen.findByRole('button', { name: 'Pause' });
    await fireEvent.click(pause);
    await screen.findByRole('button', { name: 'Play from start' });

    play.mockImplementation(() => Promise.reject(new DOMException('not allowed', 'NotAllowedError')));
    await fireEvent.click(screen.getByRole('button', { name: 'Play from start' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Playback could not start.');
    audio.dispatchEvent(new Event('error'));
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('Probe audio is unavailable. Run the probe again.'));
  });

  describe('a clip that stops with its whole file at hand', () => {
    afterEach(() => vi.useRealTimers());

    /** A clip playing 2.5 s in that then stands still, as WebKit leaves it, and its reloads. */
    async function stalledClip() {
      vi.useFakeTimers();
      vi.spyOn(HTMLMediaElement.prototype, 'play').mockImplementation(function (this: HTMLMediaElement) {
        this.dispatchEvent(new Event('play'));
        return Promise.resolve();
      });
      vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(function (this: HTMLMediaElement) {
        this.dispatchEvent(new Event('pause'));
      });
      render(ProbeAudioPlayer, { label: 'Source', src: 'quarn-probe://source?run=1' });
      const audio = document.querySelector('audio')!;
      let time = 0;
      Object.defineProperty(audio, 'currentTime', { get: () => time, set: (t: number) => (time = t), configurable: true });
      Object.defineProperty(audio, 'duration', { value: 6, configurable: true });
      Object.defineProperty(audio, 'buffered', { value: { length: 1, start: () => 0, end: () => 6 }, configurable: true });
      Object.defineProperty(audio, 'paused', { value: false, configurable: true });
      Object.defineProperty(audio, 'readyState', { value: 2, configurable: true });
      const load = vi.spyOn(audio, 'load').mockImplementation(() => (time = 0));
      await fireEvent.click(screen.getByRole('button', { name: 'Play from start' }));
      time = 2.5;
      return { audio, load, at: () => time };
    }

    it('is loaded again at its spot and goes on', async () => {
      const { audio, load, at } = await stalledClip();
      vi.advanceTimersByTime(3000);
      expect(load).not.toHaveBeenCalled();
      vi.advanceTimersByTime(1000);
      expect(load).toHaveBeenCalledTimes(1);
      await fireEvent(audio, new Event('loadedmetadata'));
      expect(at()).toBe(2.5);
      Object.defineProperty(audio, 'readyState', { value: 4, configurable: true });
      vi.advanceTimersByTime(20_000);
      expect(load).toHaveBeenCalledTimes(1);
      expect(screen.queryByRole('alert')).toBeNull();
    });

    it('is stopped with the error once reloads do not help', async () => {
      const { audio, load } = await stalledClip();
      for (let i = 0; i < 8; i++) {
        vi.advanceTimersByTime(4000);
        await fireEvent(audio, new Event('loadedmetadata'));
      }
      expect(load).toHaveBeenCalledTimes(3);
      expect(screen.getByRole('alert').textContent).toBe(STALL_FAILED);
      expect(screen.getByRole('button', { name: 'Play from start' })).toBeTruthy();
    });

    it('is left alone once the user pauses it', async () => {
      const { load } = await stalledClip();
      await fireEvent.click(screen.getByRole('button', { name: 'Pause' }));
      vi.advanceTimersByTime(20_000);
      expect(load).not.toHaveBeenCalled();
    });
  });
});
