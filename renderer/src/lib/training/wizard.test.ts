import { fireEvent, render, screen, waitFor, within } from '@testing-library/svelte';
import { beforeEach, describe, expect, it } from 'vitest';
import { fakeHost, flush, installFakeCore, type Answer } from '../../test/fakes';
import { createWevoNative } from '../core/wevo';
import AdvancedSettings from './AdvancedSettings.svelte';
import { START_FAILURE, asScanResult, type TrainingJobView, type TrainingScanResult } from './records';
import Training from './Training.svelte';
import TrainingWizard from './TrainingWizard.svelte';
import { training } from './training_store.svelte';
import {
  advancedSummary,
  autoTier,
  numericInput,
  planItems,
  reservationLine,
  startInput,
  stepLabels,
  toggleCategory,
} from './wizard';

const readyReport = { ok: true, rows: [{ id: 'gpu', label: 'Graphics', status: 'pass', detail: '12 GB' }] };
const scanned = (extra: Partial<TrainingScanResult> = {}): TrainingScanResult => ({
  folderToken: 'f-1',
  folderName: 'demos',
  trackCount: 12,
  totalDurationSec: 2700,
  skipped: [],
  preflight: readyReport,
  vramTotalMb: 12288,
  ...extra,
});
const jobView = (id: string): TrainingJobView => ({
  id,
  name: 'my-style',
  status: 'running',
  stages: [{ name: 'scan', status: 'active', percent: 0 }],
  categories: ['texture'],
  createdAt: Date.UTC(2026, 11, 20),
  artifacts: [],
});

/** The Core answers `answers`; the shell answers the folder scan with `scan` (a reply envelope,
 * or a function giving one). */
function wizardCore(scan: Answer, answers: Record<string, Answer> = {}) {
  const host = fakeHost({
    core_gesture: (a: { channel: string; args: unknown[] }) =>
      a.channel === 'training:scanFolder' ? (typeof scan === 'function' ? scan() : scan) : { ok: false, error: 'unexpected' },
  });
  const core = installFakeCore({ 'training:visibility': { ok: true, data: 'community' }, ...answers }, createWevoNative(host));
  return { host, core };
}

const button = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement;
const currentStep = () => document.querySelector('[aria-current="step"]')?.textContent?.trim();
const nameField = () => screen.getByRole('textbox', { name: 'Training name' }) as HTMLInputElement;

async function toNameStep() {
  await fireEvent.click(button('Choose folder…'));
  await screen.findByText('demos');
  await fireEvent.click(button('Continue'));
}

async function reserveName(name: string) {
  await fireEvent.input(nameField(), { target: { value: name } });
  await fireEvent.click(button('Check availability'));
  await screen.findByRole('status');
}

beforeEach(() => {
  training.jobs = [];
  training.progress = null;
  training.error = null;
});

describe('the wizard rules', () => {
  it.each([
    [undefined, '8gb', 16, 'adafactor', true],
    ['12288', '8gb', 16, 'adafactor', true],
    [-100, '8gb', 16, 'adafactor', true],
    [0, '8gb', 16, 'adafactor', true],
    [10239, '8gb', 16, 'adafactor', true],
    [10240, '12gb', 32, 'adamw', true],
    [16383, '12gb', 32, 'adamw', true],
    [16384, '16gb', 64, 'adamw', false],
    [24575, '16gb', 64, 'adamw', false],
    [24576, '24gb', 128, 'adamw', false],
    [81920, '24gb', 128, 'adamw', false],
  ])('%j MB of VRAM picks the %s tier', (vram, tier, rank, optimizer, offload) => {
    expect(autoTier(vram)).toMatchObject({ tier, rank, optimizer, offloadEncoder: offload });
  });

  it.each([
    ['rank', '0', { kind: 'set', value: 1 }],
    ['rank', '300', { kind: 'set', value: 256 }],
    ['rank', '24', { kind: 'set', value: 24 }],
    ['batchSize', '2.6', { kind: 'set', value: 3 }],
    ['batchSize', '2.5', { kind: 'set', value: 3 }],
    ['batchSize', '2.4', { kind: 'set', value: 2 }],
    ['epochs', '5000.4', { kind: 'set', value: 5000 }],
    ['epochs', '9000', { kind: 'set', value: 5000 }],
    ['gradientAccumulation', '-3', { kind: 'set', value: 1 }],
    ['gradientAccumulation', '65', { kind: 'set', value: 64 }],
    ['rank', 'abc', { kind: 'ignore' }],
    ['rank', '1e999', { kind: 'ignore' }],
    ['rank', '', { kind: 'clear' }],
    ['epochs', '   ', { kind: 'clear' }],
  ] as const)('%s typed as %j', (setting, text, outcome) => {
    expect(numericInput(text, setting)).toEqual(outcome);
  });

  it.each([
    [{ available: true, visibility: 'private', trainingId: 'local-1', version: 1 }, 'Available', 'lofi is free on this machine.'],
    [{ available: true, visibility: 'community', trainingId: 'tr-1', version: 1 }, 'Reserved', 'lofi is yours.'],
    [{ available: true, visibility: 'community', trainingId: 'tr-1' }, 'Reserved', 'lofi is yours.'],
    [
      { available: true, visibility: 'community', trainingId: 'tr-1', version: 3 },
      'Reserved',
      'lofi is yours — this will publish version 3.',
    ],
    [
      { available: false, visibility: 'private', message: 'One of your trainings or styles already uses this name.' },
      'Unavailable',
      'One of your trainings or styles already uses this name.',
    ],
  ] as const)('the reservation %j reads %s', (reserve, badge, text) => {
    expect(reservationLine(reserve, 'lofi')).toEqual({ badge, text });
  });

  it('summarises the tier and counts the overrides', () => {
    const tier = autoTier(undefined);
    expect([0, 1, 2].map((n) => advancedSummary(tier, n))).toEqual([
      'Auto: 8 GB tier — rank 16, adafactor',
      'Auto: 8 GB tier — rank 16, adafactor · 1 override',
      'Auto: 8 GB tier — rank 16, adafactor · 2 overrides',
    ]);
  });

  it('labels the steps by visibility and keeps Texture before Groove', () => {
    expect(stepLabels(true)).toEqual(['Songs', 'Readiness', 'Name', 'Rights', 'Start']);
    expect(stepLabels(false)[3]).toBe('Sharing');
    expect(toggleCategory(['groove'], 'texture')).toEqual(['texture', 'groove']);
    expect(toggleCategory(['texture', 'groove'], 'texture')).toEqual(['groove']);
    expect(toggleCategory(['texture'], 'texture')).toEqual([]);
  });

  it('plans only the chosen categories, and says where the style goes', () => {
    expect(planItems(4, ['groove'], true)).toEqual([
      '4 songs are prepared into stems and tagged locally.',
      'A Groove style trains on the full mixes.',
      'Texture and Groove train one after the other, never at the same time.',
      'Generation stays paused for the whole run; the engine is stopped to free its memory.',
      'The finished style is added to your Styles, marked Private.',
      'On an 8 GB GPU a run takes hours rather than minutes; exact estimates arrive once the first run calibrates them.',
    ]);
    const community = planItems(4, ['texture', 'groove'], false);
    expect(community.slice(1, 3)).toEqual([
      'A Texture style trains on the isolated stems.',
      'A Groove style trains on the full mixes.',
    ]);
    expect(community).toContain('The finished style uploads to the community library, then appears in your Styles.');
  });

  it('writes the start input in member order, version 1 when absent, advanced only when set', () => {
    const reserve = { available: true, visibility: 'community' as const, trainingId: 'tr-0123456789abcdef' };
    const plain = startInput(scanned(), '  lofi  ', reserve, ['texture'], true, true, {});
    expect(Object.keys(plain)).toEqual([
      'folderToken',
      'name',
      'trainingId',
      'version',
      'categories',
      'publicUploadAcknowledged',
      'rightsAttested',
    ]);
    expect(plain).toMatchObject({ name: 'lofi', version: 1 });
    const tuned = startInput(scanned(), 'lofi', { ...reserve, version: 2 }, ['groove'], false, true, { rank: 8 });
    expect(tuned).toMatchObject({ version: 2, advanced: { rank: 8 } });
    expect(Object.keys(tuned).at(-1)).toBe('advanced');
  });

  it('reads a scan reply: nothing for a cancelled picker, undefined for a reply that is not a scan', () => {
    expect(asScanResult(null)).toBeNull();
    expect(asScanResult({ folderName: 'x' })).toBeUndefined();
    expect(asScanResult('f-1')).toBeUndefined();
    const odd = asScanResult({ folderToken: 't', trackCount: 'many', preflight: 'ok', skipped: [{}] });
    expect(odd).toMatchObject({ trackCount: 0, preflight: { ok: false }, skipped: [{ name: 'unknown', reason: 'unsupported' }] });
  });
});

describe('the New training wizard', () => {
  it('takes a community training from a folder to a started job', async () => {
    const { host, core } = wizardCore(
      {
        ok: true,
        data: scanned({
          skipped: [
            { name: 'a.ogg', reason: 'unsupported' },
            { name: 'b.wav', reason: 'too short' },
          ],
        }),
      },
      {
        'training:reserveName': {
          ok: true,
          data: { available: true, visibility: 'community', trainingId: 'tr-0123456789abcdef', version: 3 },
        },
        'training:start': { ok: true, data: jobView('tj-1') },
      },
    );
    let started = 0;
    render(TrainingWizard, { onStarted: () => (started += 1) });
    await waitFor(() => expect(core.callsOf('training:visibility')).toHaveLength(1));
    expect([...document.querySelectorAll('.steps li')].map((li) => li.textContent?.trim())).toEqual([
      'Songs',
      'Readiness',
      'Name',
      'Sharing',
      'Start',
    ]);
    expect(currentStep()).toBe('Songs');

    await fireEvent.click(button('Choose folder…'));
    expect(await screen.findByText('12 tracks / 45 min')).toBeTruthy();
    expect(host.commands.filter((c) => c.cmd === 'core_gesture')).toEqual([
      { cmd: 'core_gesture', args: { channel: 'training:scanFolder', args: [] } },
    ]);
    expect(currentStep()).toBe('Readiness');
    expect(document.querySelector('.steps .done')?.textContent?.trim()).toBe('Songs');
    expect(screen.getByText('Skipped: a.ogg (unsupported), b.wav (too short)')).toBeTruthy();
    expect(screen.getByText('Ready')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Re-check' })).toBeNull();
    await fireEvent.click(button('Continue'));

    expect(screen.getByText(/The name is public and permanent/)).toBeTruthy();
    expect(button('Continue').disabled).toBe(true);
    await fireEvent.click(button('Groove (rhythm and flow)'));
    await reserveName('  my-style ');
    expect(core.callsOf('training:reserveName').map((c) => c.args)).toEqual([['my-style', ['texture', 'groove']]]);
    expect(screen.getByRole('status').textContent?.replace(/\s+/g, ' ').trim()).toBe(
      'Reserved my-style is yours — this will publish version 3.',
    );
    await fireEvent.click(button('Continue'));

    expect(screen.getByText('Sharing and rights')).toBeTruthy();
    const rights = screen.getByRole('switch', { name: /I hold the rights to every song in this folder/ });
    const upload = screen.getByRole('switch', { name: /I understand my finished training uploads publicly/ });
    await fireEvent.click(rights);
    expect(button('Continue').disabled).toBe(true);
    await fireEvent.click(upload);
    await fireEvent.click(button('Continue'));

    expect(screen.getByText('Plan')).toBeTruthy();
    expect(screen.getByText('12 songs are prepared into stems and tagged locally.')).toBeTruthy();
    expect(screen.getByText('The finished style uploads to the community library, then appears in your Styles.')).toBeTruthy();
    await fireEvent.click(button('Start training "my-style"'));
    await waitFor(() => expect(started).toBe(1));
    const [sent] = core.callsOf('training:start').map((c) => c.args[0] as Record<string, unknown>);
    expect(sent).toEqual({
      folderToken: 'f-1',
      name: 'my-style',
      trainingId: 'tr-0123456789abcdef',
      version: 3,
      categories: ['texture', 'groove'],
      publicUploadAcknowledged: true,
      rightsAttested: true,
    });
    expect(Object.keys(sent)).toEqual(
      Object.keys(startInput(scanned(), 'x', { available: true, visibility: 'community', trainingId: 't' }, [], true, true, {})),
    );
    expect(training.jobs.map((j) => j.id)).toEqual(['tj-1']);
  });

  it('asks a private training only for the rights, and keeps every input when going back', async () => {
    const { core } = wizardCore(
      { ok: true, data: scanned() },
      {
        'training:visibility': { ok: true, data: 'private' },
        'training:reserveName': {
          ok: true,
          data: { available: true, visibility: 'private', trainingId: 'local-00ff00ff00ff00ff', version: 1 },
        },
      },
    );
    render(TrainingWizard, { onStarted: () => {} });
    await waitFor(() => expect(document.querySelectorAll('.steps li')[3].textContent?.trim()).toBe('Rights'));
    await toNameStep();
    expect(screen.getByText(/This training stays on this machine/)).toBeTruthy();
    await reserveName('lofi-keys');
    expect(screen.getByRole('status').textContent).toContain('lofi-keys is free on this machine.');
    await fireEvent.click(button('Continue'));
    expect(screen.getByRole('heading', { name: 'Rights' })).toBeTruthy();
    expect(screen.queryByRole('switch', { name: /uploads publicly/ })).toBeNull();
    await fireEvent.click(screen.getByRole('switch', { name: /I hold the rights/ }));
    await fireEvent.click(button('Continue'));
    expect(button('Start training "lofi-keys"').disabled).toBe(false);

    // All the way back to the folder and forward again: the name, its reservation and the consent stay.
    for (const _ of [5, 4, 3, 2]) await fireEvent.click(button('Back'));
    expect(currentStep()).toBe('Songs');
    await toNameStep();
    expect(nameField().value).toBe('lofi-keys');
    expect(button('Continue').disabled).toBe(false);
    await fireEvent.click(button('Continue'));
    expect(screen.getByRole('switch', { name: /I hold the rights/ }).getAttribute('aria-checked')).toBe('true');
    expect(core.callsOf('training:reserveName')).toHaveLength(1);
  });

  it('stays on the folder step for a cancelled picker, and shows a scan failure as the shell said it', async () => {
    const replies: unknown[] = [
      { ok: true, data: null },
      { ok: false, error: 'training is not initialized' },
    ];
    wizardCore(() => replies.shift());
    render(TrainingWizard, { onStarted: () => {} });
    await fireEvent.click(button('Choose folder…'));
    await waitFor(() => expect(button('Choose folder…').disabled).toBe(false));
    expect([currentStep(), screen.queryByRole('alert')]).toEqual(['Songs', null]);
    await fireEvent.click(button('Choose folder…'));
    expect((await screen.findByRole('alert')).textContent).toBe('training is not initialized');
    expect(currentStep()).toBe('Songs');
  });

  it('shows a folder without usable songs as not ready, with the check saying why', async () => {
    const report = {
      ok: false,
      rows: [
        { id: 'gpu', label: 'Graphics', status: 'pass', detail: '12 GB' },
        { id: 'dataset', label: 'Songs', status: 'fail', detail: 'No usable songs in this folder.' },
      ],
    };
    wizardCore({ ok: true, data: scanned({ trackCount: 0, totalDurationSec: 0, preflight: report }) });
    render(TrainingWizard, { onStarted: () => {} });
    await fireEvent.click(button('Choose folder…'));
    const badge = await screen.findByText('0 tracks / 0 min');
    expect(badge.className).toContain('tone-danger');
    expect(screen.getByText('No usable songs in this folder.')).toBeTruthy();
    expect(screen.getByText('Blocked')).toBeTruthy();
    expect(button('Continue').disabled).toBe(true);
  });

  it('shows a taken name and a failed check without losing the name, and checks nothing without a category', async () => {
    const replies: unknown[] = [
      {
        ok: true,
        data: { available: false, visibility: 'private', message: 'One of your trainings or styles already uses this name.' },
      },
      { ok: false, error: 'the trainings service returned an invalid reservation' },
    ];
    const { core } = wizardCore({ ok: true, data: scanned() }, { 'training:reserveName': () => replies.shift() });
    render(TrainingWizard, { onStarted: () => {} });
    await toNameStep();
    expect(button('Check availability').disabled).toBe(true);
    await fireEvent.input(nameField(), { target: { value: 'ab' } });
    expect(button('Check availability').disabled).toBe(true);
    await reserveName('taken');
    const status = screen.getByRole('status');
    expect(status.textContent).toContain('One of your trainings or styles already uses this name.');
    expect(within(status).getByText('Unavailable').className).toContain('tone-danger');
    expect([nameField().value, button('Continue').disabled]).toEqual(['taken', true]);

    await fireEvent.click(button('Check availability'));
    expect((await screen.findByRole('alert')).textContent).toBe('the trainings service returned an invalid reservation');
    expect(nameField().value).toBe('taken');

    await fireEvent.click(button('Texture (sound and timbre)'));
    expect(button('Texture (sound and timbre)').getAttribute('aria-pressed')).toBe('false');
    expect(button('Check availability').disabled).toBe(true);
    expect(core.callsOf('training:reserveName')).toHaveLength(2);
  });

  it('drops a reservation when the name or categories change, even one that answers late', async () => {
    let answer!: (v: unknown) => void;
    const reserved = {
      ok: true,
      data: { available: true, visibility: 'community', trainingId: 'tr-0000000000000001', version: 1 },
    };
    const replies: (() => unknown)[] = [() => reserved, () => reserved, () => new Promise((r) => (answer = r))];
    wizardCore({ ok: true, data: scanned() }, { 'training:reserveName': () => replies.shift()!() });
    render(TrainingWizard, { onStarted: () => {} });
    await toNameStep();
    await reserveName('first');
    expect(button('Continue').disabled).toBe(false);
    await fireEvent.input(nameField(), { target: { value: 'firsts' } });
    expect([screen.queryByRole('status'), button('Continue').disabled]).toEqual([null, true]);
    await reserveName('first');
    await fireEvent.click(button('Groove (rhythm and flow)'));
    expect([screen.queryByRole('status'), button('Continue').disabled]).toEqual([null, true]);

    await fireEvent.click(button('Check availability'));
    expect(button('Checking…').disabled).toBe(true);
    await fireEvent.input(nameField(), { target: { value: 'second' } });
    answer({ ok: true, data: { available: true, visibility: 'community', trainingId: 'tr-0000000000000002', version: 1 } });
    await waitFor(() => expect(screen.queryByRole('button', { name: 'Checking…' })).toBeNull());
    expect([screen.queryByRole('status'), button('Continue').disabled]).toEqual([null, true]);
  });

  it('shows a refused start as the Core said it and keeps everything for another try', async () => {
    const replies: unknown[] = [
      { ok: false, error: 'Reserve the training name again — the claim expired.' },
      { ok: false, error: 'a training is already running' },
      { ok: true, data: jobView('tj-2') },
    ];
    const { core } = wizardCore(
      { ok: true, data: scanned() },
      {
        'training:visibility': { ok: true, data: 'private' },
        'training:reserveName': {
          ok: true,
          data: { available: true, visibility: 'private', trainingId: 'local-0000000000000001', version: 1 },
        },
        'training:start': () => replies.shift(),
      },
    );
    let started = 0;
    render(TrainingWizard, { onStarted: () => (started += 1) });
    await waitFor(() => expect(document.querySelectorAll('.steps li')[3].textContent?.trim()).toBe('Rights'));
    await toNameStep();
    await reserveName('keys');
    await fireEvent.click(button('Continue'));
    await fireEvent.click(screen.getByRole('switch', { name: /I hold the rights/ }));
    await fireEvent.click(button('Continue'));
    await fireEvent.click(button('Advanced settings Auto: 12 GB tier — rank 32, adamw'));
    await fireEvent.input(screen.getByLabelText('Epochs'), { target: { value: '40' } });

    await fireEvent.click(button('Start training "keys"'));
    expect((await screen.findByRole('alert')).textContent).toBe('Reserve the training name again — the claim expired.');
    expect([currentStep(), (screen.getByLabelText('Epochs') as HTMLInputElement).value]).toEqual(['Start', '40']);
    await fireEvent.click(button('Start training "keys"'));
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('a training is already running'));
    await fireEvent.click(button('Start training "keys"'));
    await waitFor(() => expect(started).toBe(1));
    const sent = core.callsOf('training:start').map((c) => c.args[0]);
    expect(sent).toHaveLength(3);
    expect(sent[2]).toEqual({
      folderToken: 'f-1',
      name: 'keys',
      trainingId: 'local-0000000000000001',
      version: 1,
      categories: ['texture'],
      publicUploadAcknowledged: false,
      rightsAttested: true,
      advanced: { epochs: 40 },
    });
  });
});

describe("the store's start", () => {
  it('says the training could not start when the failure carries no text', async () => {
    window.quarn = { training: { start: () => Promise.reject(42) } } as unknown as typeof window.quarn;
    expect(await training.start({})).toEqual({ ok: false, error: START_FAILURE });
    expect(training.jobs).toEqual([]);
  });
});

describe('the advanced settings', () => {
  it('picks the 8 GB tier without a VRAM figure and keeps overrides in bounds', async () => {
    const view = render(AdvancedSettings, { settings: {}, vramTotalMb: null });
    const header = button(/^Advanced settings/);
    expect(header.textContent).toContain('Auto: 8 GB tier — rank 16, adafactor');
    expect(screen.queryByLabelText('Rank')).toBeNull();
    await fireEvent.click(header);
    expect(header.getAttribute('aria-expanded')).toBe('true');
    expect(screen.getByText(/tuned for your 8 GB card/)).toBeTruthy();
    const rank = screen.getByLabelText('Rank') as HTMLInputElement;
    expect([rank.placeholder, rank.min, rank.max]).toEqual(['auto (16)', '1', '256']);
    expect((screen.getByLabelText('Epochs') as HTMLInputElement).placeholder).toBe('auto (500)');
    const optimizer = screen.getByLabelText('Optimizer') as HTMLSelectElement;
    expect([...optimizer.options].map((o) => o.text)).toEqual(['Auto (adafactor)', 'AdamW', 'Adafactor (low memory)']);
    const offload = screen.getByLabelText('Encoder offload') as HTMLSelectElement;
    expect(offload.options[0].text).toBe('Auto (on)');
    expect(screen.queryByRole('button', { name: 'Reset to auto' })).toBeNull();

    await fireEvent.input(rank, { target: { value: '0' } });
    expect(rank.value).toBe('1');
    await fireEvent.input(rank, { target: { value: '300' } });
    expect(rank.value).toBe('256');
    const batch = screen.getByLabelText('Batch size') as HTMLInputElement;
    await fireEvent.input(batch, { target: { value: '2.6' } });
    expect(batch.value).toBe('3');
    const accumulation = screen.getByLabelText('Grad. accumulation') as HTMLInputElement;
    await fireEvent.input(accumulation, { target: { value: 'abc' } });
    expect(header.textContent).toContain('· 2 overrides');

    await fireEvent.change(optimizer, { target: { value: 'adamw' } });
    await fireEvent.change(screen.getByLabelText('Grad. checkpointing'), { target: { value: 'off' } });
    await fireEvent.change(offload, { target: { value: 'on' } });
    await fireEvent.change(screen.getByLabelText('Precision'), { target: { value: 'bf16' } });
    expect(header.textContent).toContain('· 6 overrides');
    await fireEvent.input(batch, { target: { value: '' } });
    expect(header.textContent).toContain('· 5 overrides');
    await fireEvent.change(optimizer, { target: { value: 'auto' } });
    expect(header.textContent).toContain('· 4 overrides');

    await fireEvent.click(button('Reset to auto'));
    await flush();
    expect(header.textContent?.trim()).toMatch(/Auto: 8 GB tier — rank 16, adafactor$/);
    expect(rank.value).toBe('');
    view.unmount();
  });

  it('sends the overrides it holds with the start', async () => {
    const { core } = wizardCore(
      { ok: true, data: scanned({ vramTotalMb: 16384 }) },
      {
        'training:visibility': { ok: true, data: 'private' },
        'training:reserveName': {
          ok: true,
          data: { available: true, visibility: 'private', trainingId: 'local-0000000000000003', version: 1 },
        },
        'training:start': { ok: true, data: jobView('tj-3') },
      },
    );
    render(TrainingWizard, { onStarted: () => {} });
    await waitFor(() => expect(document.querySelectorAll('.steps li')[3].textContent?.trim()).toBe('Rights'));
    await toNameStep();
    await reserveName('big-card');
    await fireEvent.click(button('Continue'));
    await fireEvent.click(screen.getByRole('switch', { name: /I hold the rights/ }));
    await fireEvent.click(button('Continue'));
    await fireEvent.click(button(/^Advanced settings Auto: 16 GB tier — rank 64, adamw/));
    expect((screen.getByLabelText('Encoder offload') as HTMLSelectElement).options[0].text).toBe('Auto (off)');
    await fireEvent.input(screen.getByLabelText('Rank'), { target: { value: '96' } });
    await fireEvent.change(screen.getByLabelText('Precision'), { target: { value: 'fp16' } });
    await fireEvent.change(screen.getByLabelText('Grad. checkpointing'), { target: { value: 'on' } });
    await fireEvent.click(button('Start training "big-card"'));
    await waitFor(() => expect(core.callsOf('training:start')).toHaveLength(1));
    expect((core.callsOf('training:start')[0].args[0] as { advanced: unknown }).advanced).toEqual({
      rank: 96,
      precision: 'fp16',
      gradientCheckpointing: true,
    });
  });
});

describe('the New training button', () => {
  it('opens the wizard in place of the hardware check, which closes once the training runs', async () => {
    wizardCore(
      { ok: true, data: scanned() },
      {
        'training:visibility': { ok: true, data: 'private' },
        'training:packState': { ok: true, data: { installed: true, version: '1.0.0', platformSupported: true } },
        'training:list': { ok: true, data: [] },
        'training:preflight': { ok: true, data: readyReport },
        'resource:state': { ok: true, data: { state: 'idle', detail: null } },
        'training:reserveName': {
          ok: true,
          data: { available: true, visibility: 'private', trainingId: 'local-0000000000000004', version: 1 },
        },
        'training:start': { ok: true, data: jobView('tj-4') },
      },
    );
    render(Training);
    await fireEvent.click(await screen.findByRole('button', { name: 'New training…' }));
    expect(screen.getByRole('article', { name: 'New training' })).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Re-check' })).toBeNull();
    await toNameStep();
    await reserveName('my-style');
    await fireEvent.click(button('Continue'));
    await fireEvent.click(screen.getByRole('switch', { name: /I hold the rights/ }));
    await fireEvent.click(button('Continue'));
    await fireEvent.click(button('Start training "my-style"'));
    expect(await screen.findByText('Training "my-style"')).toBeTruthy();
    expect(screen.queryByRole('article', { name: 'New training' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'New training…' })).toBeNull();
  });
});
