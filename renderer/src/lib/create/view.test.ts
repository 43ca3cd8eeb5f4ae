import { fireEvent, render, screen, waitFor, within } from '@testing-library/svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { flush, installFakeCore } from '../../test/fakes';
import BlindCheck from './BlindCheck.svelte';
import { blindChoose, blindInitial, blindReady } from './blind_check';
import { lengthBounds, profileLabel, profileNote, readControlNumber, tuningLocks, vocalsOptions } from './controls_logic';
import DescriptorControls from './DescriptorControls.svelte';
import { modelsText, readinessText, sizeText, takesText } from './engine_card';
import EnginePicker from './EnginePicker.svelte';
import type { AdvancedControl, EngineProfile, InstalledEngineSummary } from '../core/types';
import OptionsRow from './OptionsRow.svelte';
import { ResourceStore } from './resource.svelte';
import SteeringControls from './SteeringControls.svelte';
import { CreateDraft, Steering } from './draft.svelte';
import { actionLabel, canGenerate, generateBlocked, runtimeReady } from './view_state';

afterEach(() => vi.useRealTimers());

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
  guidance: { min: 1, max: 7, default: 1 },
  shift: 3,
  solver: 'euler',
};
const SFT: EngineProfile = {
  id: 'sft-experiment',
  name: 'SFT',
  kind: 'expert',
  synthModel: 'sft',
  steps: { min: 50, max: 50, default: 50 },
  guidance: { min: 3, max: 9, default: 7 },
  shift: 1,
  solver: 'euler',
  fixedRecipe: true,
};

describe('view state', () => {
  it.each([
    [null, false],
    [{ id: 'e', running: true }, false],
    [{ id: 'e', running: true, runtime: {} }, true],
    [{ id: 'e', running: false, startsOnDemand: true, runtime: {} }, true],
    [{ id: 'e', running: false, runtime: {} }, false],
    [{ id: 'e', running: true, runtime: {}, runtimeError: 'dead' }, false],
  ])('runtime ready for %j: %s', (info, want) => {
    expect(runtimeReady(info)).toBe(want);
  });

  it('can generate needs readiness, a prompt and no training', () => {
    const ready = { id: 'e', running: true, runtime: {} };
    expect(canGenerate(ready, 'x', false)).toBe(true);
    expect(canGenerate(ready, '   ', false)).toBe(false);
    expect(canGenerate(ready, 'x', true)).toBe(false);
    expect(canGenerate({ id: 'e', running: false }, 'x', false)).toBe(false);
  });

  const READY = { id: 'e', running: true, runtime: {} };
  it.each([
    [READY, 'x', false, ''],
    [READY, '  ', false, 'Enter a prompt first.'],
    [READY, 'x', true, 'Training holds the GPU.'],
    [{ id: 'e', running: false, startsOnDemand: true, runtime: {} }, '', false, 'Enter a prompt first.'],
    [{ id: 'e', running: false, runtime: {} }, '', false, 'The engine is not ready yet.'],
    [{ ...READY, runtimeError: 'dead' }, 'x', false, "The engine isn't responding."],
    [{ id: null, running: false }, '', false, 'No engine is installed yet.'],
    [null, 'x', false, 'Reading the engine…'],
  ])('Generate with %j, prompt %j and training %s says why it is disabled: %j', (info, prompt, training, why) => {
    expect(generateBlocked(info, prompt, training, 'Training holds the GPU.')).toBe(why);
  });

  it.each([
    [null, 0, 'Generate'],
    [{ id: 'a', status: 'running' }, 2, 'Add to queue'],
    [null, 1, 'Add to queue'],
  ])('action label with %j and %d pending: %s', (active, pending, want) => {
    expect(actionLabel(active, pending)).toBe(want);
  });
});

describe('engine cards', () => {
  it.each([
    [1610612736, '1.5 GB on disk'],
    [1073741824, '1.0 GB on disk'],
    [524288000, '500 MB on disk'],
    [0, 'size unknown'],
    [-5, 'size unknown'],
    [undefined, 'size unknown'],
  ])('%s bytes: %s', (bytes, want) => {
    expect(sizeText(bytes)).toBe(want);
  });

  it('readiness, takes and models texts', () => {
    expect(['running', 'busy', 'ready', 'stopped'].map(readinessText)).toEqual([
      'Running',
      'Busy',
      'Ready, starts on demand',
      'Installed, not running',
    ]);
    const e = {
      id: 'x',
      name: 'X',
      version: '1',
      selected: true,
      readiness: 'ready',
      lyrics: true,
      styles: false,
      duration: { minSec: 10, maxSec: 240 },
      models: ['a', 'b'],
    };
    expect(takesText(e)).toBe('Takes: lyrics, no styles, 10 to 240 s');
    expect(takesText({ ...e, lyrics: false, styles: true, duration: undefined })).toBe('Takes: instrumental only, styles');
    expect(modelsText(e)).toBe('Models: a, b');
    expect(modelsText({ ...e, models: [] })).toBeNull();
  });

  const ENGINES: InstalledEngineSummary[] = [
    { id: 'a', name: 'Alpha', version: '1', selected: true, readiness: 'running', installBytes: 1 },
    { id: 'b', name: 'Beta', version: '2', selected: false, readiness: 'stopped', installBytes: 0 },
  ];

  it('refreshes every 4000 ms; a failure keeps the shown list; choosing the selected one does nothing', async () => {
    vi.useFakeTimers();
    let list: unknown = { ok: true, data: ENGINES };
    const core = installFakeCore({
      'engine:list': () => list,
      'engine:select': { ok: true, data: ENGINES.map((e) => ({ ...e, selected: e.id === 'b' })) },
    });
    const changed = vi.fn();
    render(EnginePicker, { onchanged: changed });
    await vi.advanceTimersByTimeAsync(10);
    const group = screen.getByRole('radiogroup', { name: 'Engine' });
    expect(within(group).getAllByRole('radio')).toHaveLength(2);
    list = { ok: false, error: 'boom' };
    await vi.advanceTimersByTimeAsync(4000);
    expect(core.callsOf('engine:list')).toHaveLength(2);
    expect(within(group).getAllByRole('radio')).toHaveLength(2);
    await fireEvent.click(within(group).getByRole('radio', { name: /Alpha/ }));
    await vi.advanceTimersByTimeAsync(10);
    expect(core.callsOf('engine:select')).toHaveLength(0);
    expect(changed).not.toHaveBeenCalled();
    await fireEvent.click(within(group).getByRole('radio', { name: /Beta/ }));
    await vi.advanceTimersByTimeAsync(10);
    expect(core.callsOf('engine:select')[0].args).toEqual(['b']);
    expect(changed).toHaveBeenCalledTimes(1);
    expect(within(group).getByRole('radio', { name: /Beta/ }).getAttribute('aria-checked')).toBe('true');
  });

  it('a single engine is a static card; an empty list hides the picker', async () => {
    installFakeCore({ 'engine:list': { ok: true, data: [ENGINES[0]] } });
    const one = render(EnginePicker, { heading: 'Engine' });
    await waitFor(() => expect(screen.getByText('Alpha')).toBeTruthy());
    expect(screen.queryByRole('radiogroup')).toBeNull();
    expect(screen.getByText('Alpha').closest('[aria-disabled="true"]')).toBeTruthy();
    one.unmount();
    installFakeCore({ 'engine:list': { ok: true, data: [] } });
    render(EnginePicker);
    await flush();
    expect(screen.queryByRole('heading', { name: 'Engine' })).toBeNull();
  });
});

describe('blind quality check', () => {
  it('starts on turbo-expert at 12 steps and guidance 1, else the first candidate with its defaults', () => {
    expect(blindInitial([EXPERT, SFT])).toEqual({ profileId: 'turbo-expert', steps: 12, guidance: 1 });
    expect(blindInitial([SFT])).toEqual({ profileId: 'sft-experiment', steps: 50, guidance: 7 });
    expect(blindChoose(EXPERT)).toEqual({ steps: 12, guidance: 1 });
    expect(blindChoose({ ...EXPERT, steps: { min: 1, max: 20, default: 10 } })).toEqual({ steps: 10, guidance: 1 });
  });

  it.each([
    [EXPERT, 12, 1, true],
    [EXPERT, 8, 1, false],
    [EXPERT, 8, 1.5, true],
    [EXPERT, 12.5, 1, false],
    [EXPERT, 21, 1, false],
    [EXPERT, 12, 8, false],
    [EXPERT, null, 1, false],
    [null, 12, 1, false],
  ])('%o at %s steps and guidance %s is ready: %s', (p, steps, guidance, want) => {
    expect(blindReady(p, steps, guidance)).toBe(want);
  });

  it('is absent without turbo-validated; 8 steps with guidance 1 disables the button', async () => {
    const oncompare = vi.fn();
    const none = render(BlindCheck, { profiles: [EXPERT], oncompare });
    expect(screen.queryByText('Blind quality check')).toBeNull();
    none.unmount();
    render(BlindCheck, { profiles: [VALIDATED, EXPERT, SFT], oncompare });
    const steps = screen.getByRole('spinbutton', { name: 'Steps' }) as HTMLInputElement;
    expect(steps.value).toBe('12');
    const button = screen.getByRole('button', { name: 'Queue blind A/B' });
    await fireEvent.input(steps, { target: { value: '8' } });
    expect((button as HTMLButtonElement).disabled).toBe(true);
    await fireEvent.input(steps, { target: { value: '9' } });
    await fireEvent.click(button);
    expect(oncompare).toHaveBeenCalledWith({ profileId: 'turbo-expert', steps: 9, guidance: 1 });
  });
});

describe('option and steering controls', () => {
  it.each([
    [VALIDATED, 'Turbo — validated'],
    [EXPERT, 'Turbo expert — expert'],
    [SFT, 'SFT — sft'],
  ])('profile label of %s', (p, want) => {
    expect(profileLabel(p)).toBe(want);
  });

  it('profile notes', () => {
    expect(profileNote(VALIDATED)).toBe('Validated recipe: turbo at 8 steps with guidance 1.');
    expect(profileNote(SFT)).toBe(
      'SFT experiment: 50 fixed steps with guidance from 3 to 9. This is an experimental installed model, not a quality tier.',
    );
    expect(profileNote(EXPERT)).toBe(
      'Expert experiment: turbo steps from 1 to 20, with advanced shift and solver controls. More steps are not a different quality model.',
    );
    expect(profileNote({ ...EXPERT, id: 'xl-turbo-experiment' })).toBe(
      'XL turbo experiment: the 4B DiT at 8 fixed steps with guidance 1, so it differs from Turbo / 8 by model only. An installed bakeoff candidate, not a quality tier.',
    );
  });

  it.each([
    [VALIDATED, false, { expert: true, steps: true, guidance: true, guidanceFixed: true }],
    [
      { ...VALIDATED, guidance: { min: 1, max: 3, default: 1 } },
      false,
      { expert: true, steps: true, guidance: false, guidanceFixed: false },
    ],
    [EXPERT, false, { expert: false, steps: false, guidance: false, guidanceFixed: false }],
    // Not ready yet: everything is held, but guidance is not called fixed by the profile.
    [EXPERT, true, { expert: true, steps: true, guidance: true, guidanceFixed: false }],
    // Without a profile guidance keeps its own 1 to 7 range and stays editable.
    [null, false, { expert: true, steps: true, guidance: false, guidanceFixed: false }],
    [null, true, { expert: true, steps: true, guidance: true, guidanceFixed: false }],
  ])('locks of %o (disabled %s)', (p, disabled, want) => {
    expect(tuningLocks(p, disabled)).toEqual(want);
  });

  it.each([
    ['7.6', 8],
    ['abc', 4],
    ['', 4],
    ['99', 16],
    ['-3', 1],
  ])('an integer control 1 to 16 given %j stores %d', (text, want) => {
    expect(readControlNumber(text, { id: 'bars', kind: 'integer', min: 1, max: 16, default: 4 })).toBe(want);
  });

  it('a number control keeps fractions', () => {
    expect(readControlNumber('0.37', { id: 't', kind: 'number', min: 0, max: 1, default: 0.5 })).toBe(0.37);
  });

  it('without capabilities every option shows, vocals with three choices, length 4 to 240', () => {
    expect(lengthBounds(null)).toEqual({ min: 4, max: 240 });
    expect(vocalsOptions(null).map((o) => o.label)).toEqual(['Instrumental', 'My lyrics', 'Engine writes lyrics']);
    expect(vocalsOptions({ autoLyrics: false })).toHaveLength(2);
    const draft = new CreateDraft();
    render(OptionsRow, {
      info: { id: 'e', running: true, profiles: [VALIDATED, EXPERT], runtime: {} },
      draft,
      ready: true,
      onselectprofile: () => {},
    });
    expect(screen.getByRole('combobox', { name: 'Profile' })).toBeTruthy();
    expect(screen.getAllByRole('radio').map((r) => r.textContent)).toEqual(['Instrumental', 'My lyrics', 'Engine writes lyrics']);
    expect(screen.getByRole('spinbutton', { name: 'Length (sec, 4 to 240)' })).toBeTruthy();
    expect(screen.getByRole('textbox', { name: 'Synthesis seed (optional)' })).toBeTruthy();
    expect(screen.queryByText('Takes per Create')).toBeNull();
  });

  it.each([
    [{ commonControls: [] }, true],
    [{ seed: true }, true],
    [{ seed: false }, false],
  ])('the seed field with capabilities %o shows: %s (only an engine that takes no seed hides it)', (caps, shown) => {
    const draft = new CreateDraft();
    render(OptionsRow, { info: { id: 'e', running: true, capabilities: caps }, draft, ready: true, onselectprofile: () => {} });
    expect(screen.queryByRole('textbox', { name: 'Synthesis seed (optional)' }) !== null).toBe(shown);
  });

  it('lyrics "none" hides the vocals control and the lyrics field even with vocals on lyrics', () => {
    const draft = new CreateDraft();
    draft.steering.vocals = 'lyrics';
    const caps = { lyrics: 'none', commonControls: [] };
    render(OptionsRow, { info: { id: 'e', running: true, capabilities: caps }, draft, ready: true, onselectprofile: () => {} });
    render(SteeringControls, { steering: draft.steering, profile: null, runtime: null, capabilities: caps });
    expect(screen.queryByText('Vocals')).toBeNull();
    expect(screen.queryByRole('textbox', { name: 'Lyrics' })).toBeNull();
  });

  it('a validated profile locks steps, shift and solver; every option row control is disabled while not ready', () => {
    const steering = new Steering();
    render(SteeringControls, { steering, profile: VALIDATED, runtime: { solvers: ['euler'] }, capabilities: null });
    expect((screen.getByRole('spinbutton', { name: 'Steps' }) as HTMLInputElement).disabled).toBe(true);
    expect((screen.getByRole('spinbutton', { name: 'Shift' }) as HTMLInputElement).disabled).toBe(true);
    expect((screen.getByRole('combobox', { name: 'Solver' }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByRole('spinbutton', { name: 'Guidance (profile fixed)' })).toBeTruthy();
    const draft = new CreateDraft();
    const row = render(OptionsRow, {
      info: { id: 'e', running: true, profiles: [VALIDATED] },
      draft,
      ready: false,
      onselectprofile: () => {},
    });
    const controls = row.container.querySelectorAll('input, button');
    expect(controls.length).toBeGreaterThan(3);
    for (const c of controls) expect((c as HTMLInputElement).disabled).toBe(true);
  });

  it('an engine without native tuning shows its declared controls bound to the advanced map', async () => {
    const steering = new Steering();
    const controls: AdvancedControl[] = [
      { id: 'sharp', kind: 'boolean', label: 'Sharp', help: 'Crisper', default: false },
      { id: 'bars', kind: 'integer', label: 'Bars', min: 1, max: 16, default: 4 },
    ];
    steering.advanced = { sharp: false, bars: 4 };
    render(SteeringControls, {
      steering,
      profile: null,
      runtime: null,
      capabilities: { nativeTuning: false, commonControls: ['negativePrompt'], advancedControls: controls },
    });
    expect(screen.queryByRole('spinbutton', { name: 'BPM' })).toBeNull();
    expect(screen.queryByRole('switch', { name: /Rewrite prompt/ })).toBeNull();
    await fireEvent.click(screen.getByRole('switch', { name: /Sharp/ }));
    expect(steering.advanced.sharp).toBe(true);
    const bars = screen.getByRole('spinbutton', { name: 'Bars (1 to 16)' }) as HTMLInputElement;
    bars.value = '7.6';
    await fireEvent.change(bars);
    expect(steering.advanced.bars).toBe(8);
    expect(bars.value).toBe('8');
  });

  it('an enum control shows the default and stores a choice', async () => {
    const values: Record<string, string> = {};
    render(DescriptorControls, {
      controls: [{ id: 'mode', kind: 'enum', label: 'Mode', values: ['soft', 'hard'], default: 'soft', help: 'How hard' }],
      values,
    });
    const box = screen.getByRole('combobox', { name: 'Mode' });
    expect(box.textContent?.trim()).toBe('soft');
    await fireEvent.click(box);
    await fireEvent.click(screen.getByRole('option', { name: 'hard' }));
    expect(values.mode).toBe('hard');
    expect(screen.getByText('How hard')).toBeTruthy();
  });
});

describe('resource store', () => {
  it('a push before the reply wins; failures are ignored', async () => {
    let release: (v: unknown) => void = () => {};
    const core = installFakeCore({ 'resource:state': () => new Promise((r) => (release = r)) });
    const store = new ResourceStore();
    const done = store.initialize();
    await flush();
    core.push('resource:state', { state: 'training', detail: 'Generation is paused while a training runs.', since: 2 });
    release({ ok: true, data: { state: 'idle', detail: null, since: 1 } });
    await done;
    expect([store.training, store.detail]).toEqual([true, 'Generation is paused while a training runs.']);
    await store.initialize();
    expect(core.callsOf('resource:state')).toHaveLength(1);
  });

  it('takes the reply when no push came', async () => {
    installFakeCore({ 'resource:state': { ok: true, data: { state: 'generating', detail: null, since: 1 } } });
    const store = new ResourceStore();
    await store.initialize();
    expect([store.state?.state, store.training, store.detail]).toEqual(['generating', false, null]);
  });
});
