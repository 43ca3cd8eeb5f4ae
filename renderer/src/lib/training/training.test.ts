import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { beforeEach, describe, expect, it } from 'vitest';
import { flush, installFakeCore } from '../../test/fakes';
import JobHistory from './JobHistory.svelte';
import JobProgress from './JobProgress.svelte';
import PackGate from './PackGate.svelte';
import { LOAD_FAILURE, PLATFORM_NOTE, TRAINING_PACK_ID, jobMeta, type TrainingJobView } from './records';
import Training from './Training.svelte';
import { TrainingStore, training } from './training_store.svelte';

const job = (id: string, status: string, extra: Partial<TrainingJobView> = {}): TrainingJobView => ({
  id,
  name: `Style ${id}`,
  status,
  stages: [],
  categories: ['texture'],
  createdAt: Date.UTC(2026, 11, 1),
  artifacts: [],
  ...extra,
});

const listOk = { ok: true, data: [] };
const preflight = { ok: true, data: { ok: true, rows: [{ id: 'gpu', label: 'Graphics', status: 'pass', detail: '12 GB' }] } };

beforeEach(() => {
  training.jobs = [];
  training.progress = null;
  training.error = null;
});

describe('the training store', () => {
  it('keeps a job list pushed before the list reply, and ignores that reply', async () => {
    let answer!: (v: unknown) => void;
    const core = installFakeCore({
      'training:list': () => new Promise((r) => (answer = r)),
    });
    const store = new TrainingStore();
    const loading = store.initialize();
    await flush();
    core.push('training:jobs', [job('pushed', 'running')]);
    await flush();
    answer({ ok: true, data: [job('listed', 'saved')] });
    await loading;
    expect(store.jobs.map((j) => j.id)).toEqual(['pushed']);
    expect(store.active?.id).toBe('pushed');
    expect(store.loaded).toBe(true);
  });

  it('says the jobs could not be loaded when the list fails and nothing was pushed', async () => {
    installFakeCore({ 'training:list': { ok: false, error: 'training is not initialised' } });
    const store = new TrainingStore();
    await store.initialize();
    expect([store.error, store.loaded]).toEqual([LOAD_FAILURE, true]);
  });

  it('splits the active job from the history, and keeps an action failure as the Core said it', async () => {
    installFakeCore({ 'training:resume': { ok: false, error: 'job is not resumable' } });
    const store = new TrainingStore();
    store.jobs = [job('a', 'saved'), job('b', 'uploading'), job('c', 'running')];
    expect([store.active?.id, store.history.map((j) => j.id)]).toEqual(['b', ['a', 'c']]);
    await store.resume('a');
    expect(store.error).toBe('job is not resumable');
  });
});

describe('the Training screen', () => {
  it.each([
    [
      'the platform note where the machine cannot train',
      { ok: true, data: { installed: true, version: '1.0.0', platformSupported: false } },
      'note',
    ],
    [
      'the pack gate where the pack is missing',
      { ok: true, data: { installed: false, version: null, platformSupported: true } },
      'gate',
    ],
    ['the pack gate when the pack state cannot be read', { ok: false, error: 'plug-in store failed' }, 'gate'],
    [
      'the hardware check once the pack is installed',
      { ok: true, data: { installed: true, version: '1.0.0', platformSupported: true } },
      'work',
    ],
  ])('shows %s', async (_what, packState, shown) => {
    installFakeCore({
      'training:packState': packState,
      'training:list': listOk,
      'training:preflight': preflight,
      'resource:state': { ok: true, data: { state: 'idle', detail: null } },
      'catalog:list': { ok: true, data: { plugins: [] } },
      'plugins:install-queue': { ok: true, data: { entries: [], history: [] } },
    });
    render(Training);
    await waitFor(() =>
      expect(
        screen.queryByText('Training needs the training pack') ??
          screen.queryByText(PLATFORM_NOTE) ??
          screen.queryByText('Hardware check'),
      ).not.toBeNull(),
    );
    expect(screen.queryByText(PLATFORM_NOTE) !== null).toBe(shown === 'note');
    expect(screen.queryByText('Training needs the training pack') !== null).toBe(shown === 'gate');
    expect(screen.queryByText('Hardware check') !== null).toBe(shown === 'work');
    if (shown === 'work') await waitFor(() => expect(screen.getByText('Ready')).toBeTruthy());
  });
});

describe('the pack gate', () => {
  it('counts the installs ahead of a queued pack, and installs the catalog version', async () => {
    const core = installFakeCore({
      'catalog:list': {
        ok: true,
        data: { plugins: [{ manifest: { id: TRAINING_PACK_ID, name: 'Training', version: '2.1.0' } }] },
      },
      'plugins:install-queue': { ok: true, data: { entries: [], history: [] } },
      'plugins:install': { ok: true, data: null },
    });
    let installed = 0;
    render(PackGate, { onInstalled: () => (installed += 1) });
    const button = await screen.findByRole('button', { name: 'Install training pack 2.1.0' });
    await fireEvent.click(button);
    await waitFor(() => expect(installed).toBe(1));
    expect(core.callsOf('plugins:install').map((c) => c.args)).toEqual([[TRAINING_PACK_ID, '2.1.0']]);

    core.push('plugins:install-queue', {
      entries: [{ id: TRAINING_PACK_ID, version: '2.1.0', phase: 'queued', position: 3 }],
      history: [],
    });
    expect(await screen.findByText('Queued for download · 2 ahead')).toBeTruthy();
    core.push('plugins:install-queue', {
      entries: [{ id: TRAINING_PACK_ID, version: '2.1.0', phase: 'installing', position: 0 }],
      history: [],
    });
    core.push('plugins:install-progress', { id: TRAINING_PACK_ID, percent: 40 });
    expect(await screen.findByText('Installing 40%')).toBeTruthy();
  });

  it('says when the catalog has no training pack, and shows a failure as the Core said it', async () => {
    installFakeCore({
      'catalog:list': { ok: true, data: { plugins: [] } },
      'plugins:install-queue': { ok: true, data: { entries: [], history: [] } },
    });
    render(PackGate, { onInstalled: () => {} });
    expect(await screen.findByText('The training pack is not in the catalog yet. Check back after an update.')).toBeTruthy();
    installFakeCore({ 'catalog:list': { ok: false, error: 'catalog signature is invalid' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Check again' }));
    expect(await screen.findByText('catalog signature is invalid')).toBeTruthy();
  });
});

describe('the training job views', () => {
  it('shows the live percent only for the stage that is still active', async () => {
    installFakeCore({ 'training:cancel': { ok: true, data: null } });
    const running = job('r', 'running', {
      stages: [
        { name: 'scan', status: 'done', percent: 100 },
        { name: 'stems', status: 'active', percent: 10, detail: 'song 1 of 4' },
        { name: 'tag', status: 'queued', percent: 0 },
      ],
    });
    training.progress = { jobId: 'r', stage: 'stems', percent: 62.4, detail: 'song 3 of 4' };
    const view = render(JobProgress, { job: running });
    expect(screen.getByText('Training "Style r"')).toBeTruthy();
    const badges = [...view.container.querySelectorAll('li')].map((li) => li.querySelector('.badge')?.textContent?.trim());
    expect(badges).toEqual(['Done', '62%', 'Queued']);
    expect(screen.getByText('song 3 of 4')).toBeTruthy();
    // The event names a stage whose record is no longer active: the record's own percent.
    training.progress = { jobId: 'r', stage: 'scan', percent: 5, detail: 'stale' };
    await flush();
    expect(screen.queryByText('stale')).toBeNull();
    await fireEvent.click(screen.getByRole('button', { name: 'Cancel training' }));
    const stopping = screen.getByRole('button', { name: 'Stopping after this step…' }) as HTMLButtonElement;
    expect(stopping.disabled).toBe(true);
  });

  it.each([
    ['interrupted', 'Interrupted', ['Resume', 'Delete']],
    ['failed', 'Failed', ['Resume', 'Delete']],
    ['awaiting-upload', 'Awaiting upload', ['Retry upload', 'Delete']],
    ['saved', 'Private', ['Delete']],
    ['live', 'Live', ['Delete']],
    ['cancelled', 'Cancelled', ['Delete']],
  ])('a %s job reads %s and offers %j', (status, chip, actions) => {
    const view = render(JobHistory, { jobs: [job('h', status)] });
    expect(screen.getByText(chip)).toBeTruthy();
    expect([...view.container.querySelectorAll('.actions button')].map((b) => b.textContent?.trim())).toEqual(actions);
  });

  it('writes the size in whole megabytes and the first profile, and no size without artifacts', () => {
    const made = job('m', 'saved', {
      categories: ['texture', 'groove'],
      artifacts: [{ bytes: 3 * 1_048_576 }, { bytes: 1_048_576 / 2 }],
      profiles: { texture: { tier: 'balanced', rank: 16, optimizer: 'adamw' } },
    });
    const date = new Date(made.createdAt).toLocaleDateString('en-GB');
    expect(jobMeta(made, 'en-GB')).toBe(`texture + groove / ${date} / 4 MB / balanced tier / rank 16 / adamw`);
    expect(jobMeta(job('n', 'saved'), 'en-GB')).toBe(`texture / ${date}`);
  });
});
