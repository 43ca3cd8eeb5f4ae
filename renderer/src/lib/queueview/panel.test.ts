import { fireEvent, render, screen, waitFor, within } from '@testing-library/svelte';
import { describe, expect, it } from 'vitest';
import { flush, installFakeCore } from '../../test/fakes';
import type { LibraryTrack, QueueEntry, QueueSnapshot } from '../core/types';
import { library } from '../library/library.svelte';
import { checkEdit } from '../queue/edit';
import { QueueStore } from '../queue/queue.svelte';
import { TakeLanes } from '../queue/take_lanes.svelte';
import QueuePanel from './QueuePanel.svelte';

function entry(id: string, status: string, extra: Partial<QueueEntry> = {}): QueueEntry {
  return { id, status, request: { prompt: `prompt ${id}`, durationSec: 30, seed: 5 }, ...extra };
}
function snap(entries: QueueEntry[], extra: Partial<QueueSnapshot> = {}): QueueSnapshot {
  return { version: 1, paused: false, entries, pendingCount: entries.filter((e) => e.status === 'pending').length, ...extra };
}

async function showPanel(s: QueueSnapshot, answers: Record<string, unknown> = {}) {
  const core = installFakeCore({
    'queue:snapshot': { ok: true, data: s },
    'library:list': { ok: true, data: [] },
    'library:folders': { ok: true, data: [] },
    ...answers,
  });
  const queue = new QueueStore();
  render(QueuePanel, { queue, lanes: new TakeLanes(queue) });
  await waitFor(() => expect(queue.loaded).toBe(true));
  return core;
}

describe('the edit form checks', () => {
  const req = { prompt: 'old', durationSec: 30, seed: 3, preset: 'p', config: { bpm: 90 } };
  it.each([
    { v: { prompt: '  ', length: 30, seed: '' }, field: 'prompt', message: 'Enter a prompt.' },
    { v: { prompt: 'x', length: 3.9, seed: '' }, field: 'length', message: 'Length must be between 4 and 240 seconds.' },
    { v: { prompt: 'x', length: 240.5, seed: '' }, field: 'length', message: 'Length must be between 4 and 240 seconds.' },
    { v: { prompt: 'x', length: null, seed: '' }, field: 'length', message: 'Length must be between 4 and 240 seconds.' },
    { v: { prompt: 'x', length: NaN, seed: '' }, field: 'length', message: 'Length must be between 4 and 240 seconds.' },
    { v: { prompt: 'x', length: 30, seed: '-1' }, field: 'seed', message: 'Seed must be a whole number from 0 to 4294967295.' },
    {
      v: { prompt: 'x', length: 30, seed: '4294967296' },
      field: 'seed',
      message: 'Seed must be a whole number from 0 to 4294967295.',
    },
    { v: { prompt: 'x', length: 30, seed: '1.5' }, field: 'seed', message: 'Seed must be a whole number from 0 to 4294967295.' },
    { v: { prompt: 'x', length: 30, seed: 'abc' }, field: 'seed', message: 'Seed must be a whole number from 0 to 4294967295.' },
  ])('refuses $v with "$message"', ({ v, field, message }) => {
    expect(checkEdit(req, v)).toEqual({ ok: false, field, message });
  });

  it.each([
    { v: { prompt: ' new ', length: 4, seed: '' }, out: { prompt: 'new', durationSec: 4, preset: 'p', config: { bpm: 90 } } },
    {
      v: { prompt: 'n', length: 240, seed: ' 4294967295 ' },
      out: { prompt: 'n', durationSec: 240, seed: 4294967295, preset: 'p', config: { bpm: 90 } },
    },
    {
      v: { prompt: 'n', length: 12.5, seed: '0' },
      out: { prompt: 'n', durationSec: 12.5, seed: 0, preset: 'p', config: { bpm: 90 } },
    },
  ])('keeps the rest of the request: $v', ({ v, out }) => {
    expect(checkEdit(req, v)).toEqual({ ok: true, request: out });
  });
});

describe('the queue panel', () => {
  it('offers editing only while paused, and Resume is locked while a take is edited', async () => {
    const core = await showPanel(snap([entry('a', 'pending'), entry('b', 'pending')]));
    const edit = screen.getByRole('button', { name: 'Edit queued take 1' });
    expect((edit as HTMLButtonElement).disabled).toBe(true);
    expect(edit.getAttribute('title')).toBe('Pause queue to edit');
    expect((screen.getByRole('button', { name: 'Move queued take 1 earlier' }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'Move queued take 2 later' }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText('2 pending')).toBeTruthy();

    core.push(
      'queue:snapshot',
      snap([entry('a', 'pending'), entry('b', 'pending')], { paused: true, pauseReason: 'Paused after a failed take.' }),
    );
    await flush();
    expect(screen.getByText('Paused')).toBeTruthy();
    expect(screen.getByText('Paused after a failed take.')).toBeTruthy();
    const edit2 = screen.getByRole('button', { name: 'Edit queued take 2' });
    expect(edit2.getAttribute('title')).toBe('Edit');
    await fireEvent.click(edit2);
    const resume = screen.getByRole('button', { name: 'Resume' });
    expect((resume as HTMLButtonElement).disabled).toBe(true);
    expect(resume.getAttribute('title')).toBe('Save or cancel the queued edit before resuming');
    const promptField = screen.getByLabelText('Prompt') as HTMLTextAreaElement;
    expect(document.activeElement).toBe(promptField);

    // An invalid field is marked, described and focused.
    await fireEvent.input(promptField, { target: { value: '   ' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    expect(screen.getByRole('alert').textContent).toBe('Enter a prompt.');
    expect(promptField.getAttribute('aria-invalid')).toBe('true');
    expect(document.activeElement).toBe(promptField);

    // Cancel gives the focus back to the take's edit button.
    await fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Edit queued take 2' })));
    expect((screen.getByRole('button', { name: 'Resume' }) as HTMLButtonElement).disabled).toBe(false);
    expect(core.callsOf('queue:edit')).toHaveLength(0);
  });

  it('saves an edit with the trimmed prompt, the length and without a cleared seed', async () => {
    const paused = snap([entry('a', 'pending')], { paused: true });
    const core = await showPanel(paused, {
      'queue:edit': (_id: string, r: unknown) => ({
        ok: true,
        data: snap([{ ...entry('a', 'pending'), request: r }], { paused: true }),
      }),
    });
    await fireEvent.click(screen.getByRole('button', { name: 'Edit queued take 1' }));
    await fireEvent.input(screen.getByLabelText('Prompt'), { target: { value: '  slow dub  ' } });
    await fireEvent.input(screen.getByLabelText('Length'), { target: { value: '45' } });
    await fireEvent.input(screen.getByLabelText('Seed'), { target: { value: '' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(screen.queryByRole('form', { name: 'Edit queued take' })).toBeNull());
    expect(core.callsOf('queue:edit')[0].args).toEqual(['a', { prompt: 'slow dub', durationSec: 45 }]);
    expect(screen.getByText('slow dub')).toBeTruthy();
  });

  it('locks a comparison pair: only the first waiting member offers "Abandon unfinished", and no reveal until both finish', async () => {
    const cmp = (label: 'A' | 'B') => ({ groupId: 'g1', blindLabel: label, revealed: false });
    const core = await showPanel(
      snap([
        entry('d', 'done', { comparison: cmp('A') }),
        entry('w', 'pending', { comparison: cmp('B') }),
        entry('n', 'pending'),
      ]),
      { 'queue:discard-comparison': { ok: true, data: snap([]) } },
    );
    const list = screen.getByRole('list', { name: 'Pending generations' });
    expect(within(list).getByText('Candidate B · Next 1')).toBeTruthy();
    expect(within(list).getByText('Controlled variant hidden')).toBeTruthy();
    expect(within(list).getByText('Controlled pair: individual queue actions are locked.')).toBeTruthy();
    expect(within(list).getAllByRole('button', { name: 'Abandon unfinished' })).toHaveLength(1);
    expect(within(list).queryByRole('button', { name: 'Edit queued take 1' })).toBeNull();
    expect(screen.queryByRole('button', { name: /Reveal finished A\/B/ })).toBeNull();

    core.push(
      'queue:snapshot',
      snap([entry('d', 'done', { comparison: cmp('A') }), entry('w', 'failed', { comparison: cmp('B') })]),
    );
    await flush();
    const reveal = screen.getByRole('button', { name: 'Reveal finished A/B 1: prompt d' });
    expect(reveal.getAttribute('title')).toBe('prompt d');
    expect(screen.getByText('No generations queued.')).toBeTruthy();
    expect(screen.getByText('2 recent results')).toBeTruthy();
  });

  it('shows a load failure with "Report this" and the browser note when the feedback page cannot open', async () => {
    const core = installFakeCore({
      'queue:snapshot': { ok: false, error: 'raw core text' },
      'feedback:open': { ok: false, error: 'no browser' },
    });
    const queue = new QueueStore();
    render(QueuePanel, { queue, lanes: new TakeLanes(queue) });
    expect(screen.getByText('Loading queue…')).toBeTruthy();
    await waitFor(() =>
      expect(screen.getByRole('alert').textContent).toBe("The queue couldn't be loaded. Restart Quarn to try again."),
    );
    await fireEvent.click(screen.getByRole('button', { name: 'Report this' }));
    await waitFor(() => expect(screen.getByText('(could not open the browser; use Settings, Feedback)')).toBeTruthy());
    expect(core.callsOf('feedback:open')[0].args).toEqual(['bug', false]);
  });
});

describe('after an interrupted take', () => {
  const RECOVERED = 'Interrupted work was recovered; review it before resuming.';
  const WAITING = 'The queue is paused: waiting takes start when you press Resume.';
  const stored = { prompt: 'prompt i', durationSec: 30, seed: 5, preset: 'turbo-validated', config: { steps: 8 } };
  const interrupted = entry('i', 'interrupted', {
    request: stored,
    startedAt: 10,
    finishedAt: 20,
    error: { code: 'interrupted', message: 'Quarn closed before this take finished' },
  });

  it('"Try again" queues the stored request as a new take, keeps the interrupted one and says the new one waits for Resume', async () => {
    const core = await showPanel(snap([interrupted], { paused: true, pauseReason: RECOVERED }), {
      'queue:enqueue': (r: unknown) => ({
        ok: true,
        data: snap([interrupted, { id: 'n', status: 'pending', request: r }], { paused: true, pauseReason: RECOVERED }),
      }),
    });
    expect(screen.getByText(RECOVERED)).toBeTruthy();
    expect(screen.queryByText(WAITING)).toBeNull();
    // Offered in the panel itself, not only inside the recent results' fold.
    const lost = screen.getByRole('list', { name: 'Interrupted takes' });
    expect(lost.closest('details')).toBeNull();
    const retry = within(lost).getByRole('button', { name: 'Try again' });
    expect(retry.getAttribute('title')).toBe('prompt i');
    expect(within(screen.getByRole('list', { name: 'Recent results' })).queryByRole('button', { name: 'Try again' })).toBeNull();
    await fireEvent.click(retry);
    await waitFor(() => expect(core.callsOf('queue:enqueue').map((c) => c.args)).toEqual([[stored]]));

    const list = await screen.findByRole('list', { name: 'Pending generations' });
    expect(within(list).getByText('Next 1')).toBeTruthy();
    expect(within(list).getByText('prompt i')).toBeTruthy();
    expect(screen.getByText(WAITING)).toBeTruthy();
    expect(screen.getByRole('status').textContent).toBe('Queued “prompt i” again as a new take.');
    // Used once, it is offered no more, here or after a reload.
    expect(screen.queryByRole('button', { name: 'Try again' })).toBeNull();
    expect(JSON.parse(localStorage.getItem('quarn.queue.retried') ?? '[]')).toEqual(['i']);
    expect(screen.getByText('1 recent result')).toBeTruthy();
    expect(within(screen.getByRole('list', { name: 'Recent results' })).getByText('Interrupted')).toBeTruthy();
  });

  it('a retry the Core refuses shows the usual change text and adds nothing', async () => {
    const core = await showPanel(snap([interrupted], { paused: true, pauseReason: RECOVERED }), {
      'queue:enqueue': { ok: false, error: 'the engine no longer accepts this request' },
    });
    await fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe("That queue change didn't go through. Try again."));
    expect(core.callsOf('queue:enqueue')).toHaveLength(1);
    expect(screen.queryByRole('list', { name: 'Pending generations' })).toBeNull();
  });

  it('offers "Try again" only on interrupted takes outside a blind pair', async () => {
    const cmp = { groupId: 'g1', blindLabel: 'A' as const, revealed: false };
    const core = await showPanel(
      snap([
        entry('d', 'done'),
        entry('f', 'failed', { error: { code: 'boom', message: 'engine broke' } }),
        entry('c', 'cancelled'),
        entry('p', 'interrupted', { comparison: cmp }),
        entry('q', 'interrupted', { comparison: { ...cmp, blindLabel: 'B' } }),
        interrupted,
      ]),
    );
    expect(screen.getByText('6 recent results')).toBeTruthy();
    expect(screen.getAllByRole('button', { name: 'Try again' })).toHaveLength(1);
    await fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    await waitFor(() => expect(core.callsOf('queue:enqueue').map((c) => c.args)).toEqual([[stored]]));
  });

  it('waiting takes say that the paused queue waits for Resume, and stop saying so once it runs', async () => {
    const core = await showPanel(snap([entry('a', 'pending')]));
    expect(screen.queryByText(WAITING)).toBeNull();
    core.push('queue:snapshot', snap([entry('a', 'pending')], { paused: true, pauseReason: 'Queue paused.' }));
    await flush();
    expect(screen.getByText('Queue paused.')).toBeTruthy();
    expect(screen.getByText(WAITING)).toBeTruthy();
    // A pause without a reason still says why the takes wait.
    core.push('queue:snapshot', snap([entry('a', 'pending'), entry('b', 'pending')], { paused: true }));
    await flush();
    expect(screen.getByText(WAITING)).toBeTruthy();
    core.push('queue:snapshot', snap([entry('a', 'running'), entry('b', 'pending')], { activeId: 'a' }));
    await flush();
    expect(screen.queryByText(WAITING)).toBeNull();
  });

  it.each([
    { request: { prompt: 'tin roof', durationSec: 30 }, note: 'Removed “tin roof” from the queue.' },
    { request: { durationSec: 30 }, note: 'Removed a waiting take from the queue.' },
  ])('a removed take is named ($note) until the next change', async ({ request, note }) => {
    const removedSnap = snap([entry('a', 'running')], { activeId: 'a' });
    await showPanel(snap([entry('a', 'running'), { ...entry('b', 'pending'), request }], { activeId: 'a' }), {
      'queue:remove': { ok: true, data: removedSnap },
      'queue:pause': { ok: true, data: { ...removedSnap, paused: true } },
    });
    await fireEvent.click(screen.getByRole('button', { name: 'Remove' }));
    await waitFor(() => expect(screen.getByRole('status').textContent).toBe(note));
    await fireEvent.click(screen.getByRole('button', { name: 'Pause after current' }));
    await waitFor(() => expect(screen.queryByRole('status')).toBeNull());
  });
});

describe('the take group view', () => {
  it('shows the newest group, folds the others when one is kept, and cancels or dismisses it', async () => {
    localStorage.setItem('quarn.gate.takePairs', '1');
    localStorage.setItem('quarn.takes.groups', JSON.stringify([{ ids: ['t1', 't2', 't3'] }, { ids: ['old1', 'old2'] }]));
    const done = (id: string, seed: number) => ({
      ...entry(id, 'done'),
      request: { prompt: 'night bus', durationSec: 20, seed },
      job: { status: 'done', progress: 1, result: { trackId: `tr-${id}`, format: 'wav' } },
    });
    const tracks = ['t1', 't2'].map((id) => ({
      id: `tr-${id}`,
      name: id,
      prompt: '',
      createdAt: 0,
      rating: 0,
      format: 'wav',
      tags: [],
    }));
    let state = snap([done('t1', 1), done('t2', 2), entry('t3', 'pending')]);
    const core = await showPanel(state, {
      'queue:snapshot': () => ({ ok: true, data: state }),
      'library:list': { ok: true, data: tracks },
      'queue:remove': () => {
        state = snap([done('t1', 1), done('t2', 2)]);
        return { ok: true, data: state };
      },
    });
    const takes = screen.getByRole('region', { name: 'Takes' });
    expect(within(takes).getByText('3 takes · night bus')).toBeTruthy();
    expect(within(takes).getByText('seed 5 · 30s · seed 5')).toBeTruthy();
    await waitFor(() => expect(within(takes).getByRole('button', { name: 'Keep Take 2' })).toBeTruthy());

    await fireEvent.click(within(takes).getByRole('button', { name: 'Keep Take 2' }));
    expect(JSON.parse(localStorage.getItem('quarn.takes.groups')!)[0]).toEqual({ ids: ['t1', 't2', 't3'], kept: 't2' });
    expect(within(takes).getByText('2 more takes')).toBeTruthy();

    await fireEvent.click(within(takes).getByRole('button', { name: 'Cancel takes' }));
    await waitFor(() => expect(within(takes).getByRole('button', { name: 'Dismiss takes' })).toBeTruthy());
    expect(core.callsOf('queue:remove')[0].args).toEqual(['t3']);
    await fireEvent.click(within(takes).getByRole('button', { name: 'Dismiss takes' }));
    expect(screen.queryByRole('region', { name: 'Takes' })).toBeNull();
    expect(JSON.parse(localStorage.getItem('quarn.takes.groups')!)).toEqual([{ ids: ['old1', 'old2'] }]);
  });
});

describe('a take moved to the trash', () => {
  it('loses its play, keep and like controls in the takes and the recent results at once and is not fetched back into the library', async () => {
    localStorage.setItem('quarn.gate.takePairs', '1');
    localStorage.setItem('quarn.takes.groups', JSON.stringify([{ ids: ['t1', 't2'] }]));
    const done = (id: string) => ({
      ...entry(id, 'done'),
      job: { status: 'done', progress: 1, result: { trackId: `tr-${id}`, format: 'wav' } },
    });
    const track = (id: string, over: Partial<LibraryTrack> = {}): LibraryTrack => ({
      id: `tr-${id}`,
      name: `Night bus — ${id}`,
      prompt: 'night bus',
      createdAt: 0,
      rating: 0,
      format: 'wav',
      tags: [],
      ...over,
    });
    // Both takes are in the library when the panel opens, whatever an earlier test left in it.
    installFakeCore({
      'library:list': { ok: true, data: [track('t1'), track('t2')] },
      'library:folders': { ok: true, data: [] },
    });
    await library.refresh();
    const core = await showPanel(snap([done('t1'), done('t2')]), {
      'library:list': { ok: true, data: [track('t1'), track('t2')] },
      // The Core still answers the detail of a trashed take, marked as trashed.
      'library:detail': (id: string) => ({ ok: true, data: { track: track(id.slice(3), { trashedAt: 9 }) } }),
    });
    await library.refresh();
    const takes = screen.getByRole('region', { name: 'Takes' });
    await waitFor(() => expect(within(takes).getByRole('button', { name: 'Keep Take 2' })).toBeTruthy());
    expect(screen.getByRole('button', { name: 'Play Night bus — t2' })).toBeTruthy();

    // The Library trashed it and loaded again: the Core lists only live takes.
    core.answers['library:list'] = { ok: true, data: [track('t1')] };
    await library.refresh();
    await waitFor(() => expect(within(takes).queryByRole('button', { name: 'Keep Take 2' })).toBeNull());
    expect(screen.queryByRole('button', { name: 'Play Night bus — t2' })).toBeNull();
    // It stays out: past the panel's second try, the library still lacks it.
    await new Promise((r) => setTimeout(r, 1800));
    expect(library.tracks.map((t) => t.id)).toEqual(['tr-t1']);
    expect(within(takes).queryByRole('button', { name: 'Keep Take 2' })).toBeNull();
    expect(core.callsOf('library:detail').length).toBeLessThanOrEqual(1);
    expect(within(takes).getByRole('button', { name: 'Keep Take 1' })).toBeTruthy();
  });
});

describe('recent results and the library', () => {
  it('a finished take whose track is not in the library makes the library load again, twice at most', async () => {
    const done = {
      ...entry('d', 'done'),
      job: { status: 'done', progress: 1, result: { trackId: 'tr-late', format: 'wav' } },
    };
    const core = await showPanel(snap([done]), { 'library:list': { ok: true, data: [] } });
    await waitFor(() => expect(core.callsOf('library:list')).toHaveLength(1));
    // The second try follows a moment later; then the panel stops asking for that take.
    await waitFor(() => expect(core.callsOf('library:list')).toHaveLength(2), { timeout: 3000 });
    await new Promise((r) => setTimeout(r, 1800));
    expect(core.callsOf('library:list')).toHaveLength(2);
    expect(screen.getByText('1 recent result')).toBeTruthy();
    expect(screen.queryByRole('button', { name: /^Play / })).toBeNull();
  });

  it('takes of one prompt tell apart by the kind of a derived take and the time each ended', async () => {
    const at = (m: number) => new Date(2026, 2, 4, 14, m).getTime();
    const original = { ...entry('o', 'done'), finishedAt: at(31) };
    const cover = {
      ...entry('c', 'done'),
      request: { kind: 'derive', operation: 'cover', prompt: 'prompt o', durationSec: 30 },
      finishedAt: at(47),
    };
    await showPanel(snap([original, cover]));
    const rows = within(screen.getByRole('list', { name: 'Recent results' })).getAllByRole('listitem');
    // Newest first; the status titles stay as they are.
    expect(rows.map((r) => r.querySelector('.status')?.textContent)).toEqual(['Done', 'Done']);
    expect(rows[0].querySelector('.when')?.textContent).toMatch(/^Cover · \d{1,2}:47\b/);
    expect(rows[1].querySelector('.when')?.textContent).toMatch(/^\d{1,2}:31\b/);
  });

  it('a take whose track is in the library can be played and rated; liking a liked take clears it', async () => {
    const done = {
      ...entry('d', 'done'),
      job: { status: 'done', progress: 1, result: { trackId: 'tr-1', format: 'wav' } },
    };
    const track = { id: 'tr-1', name: 'Night bus', prompt: '', createdAt: 0, rating: 1, format: 'wav', tags: [] };
    const core = await showPanel(snap([done]), {
      'library:list': { ok: true, data: [track] },
      'library:rate': (id: string, rating: number) => ({ ok: true, data: { ...track, id, rating } }),
    });
    const like = await screen.findByRole('button', { name: 'Like' });
    expect(like.getAttribute('aria-pressed')).toBe('true');
    await fireEvent.click(like);
    await waitFor(() => expect(core.callsOf('library:rate').map((c) => c.args)).toEqual([['tr-1', 0]]));
    await waitFor(() => expect(screen.getByRole('button', { name: 'Like' }).getAttribute('aria-pressed')).toBe('false'));
    expect(screen.getByRole('button', { name: 'Play Night bus' }).getAttribute('title')).toBe('Play');
  });
});
