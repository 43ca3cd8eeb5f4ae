import { describe, expect, it } from 'vitest';
import { flush, installFakeCore } from '../../test/fakes';
import type { Reply } from '../core/reply';
import type { QueueEntry, QueueSnapshot } from '../core/types';
import { queueDescription, queueLabel, queueTitle } from './labels';
import { QUEUE_CHANGE_TEXT, QUEUE_LOAD_TEXT, QueueStore } from './queue.svelte';
import { addedIds, foldedIds, groupEntries, TakeLanes } from './take_lanes.svelte';

const LOST = 'Quarn lost contact with its background service. Restart Quarn to reconnect.';

function entry(id: string, status: string, extra: Partial<QueueEntry> = {}): QueueEntry {
  return { id, status, request: { prompt: `p-${id}`, durationSec: 30 }, ...extra };
}
function snap(entries: QueueEntry[], extra: Partial<QueueSnapshot> = {}): QueueSnapshot {
  return {
    version: 1,
    paused: false,
    entries,
    pendingCount: entries.filter((e) => e.status === 'pending').length,
    ...extra,
  };
}
const okSnap = (s: QueueSnapshot): Reply<QueueSnapshot> => ({ ok: true, data: s });

describe('loading the queue', () => {
  it('takes a push that arrives before the first reply and ignores the late reply', async () => {
    let answer!: (r: unknown) => void;
    const core = installFakeCore({ 'queue:snapshot': () => new Promise((r) => (answer = r)) });
    const q = new QueueStore();
    const loading = q.initialize();
    await flush();
    core.push('queue:snapshot', snap([entry('pushed', 'pending')]));
    answer(okSnap(snap([entry('late', 'pending')])));
    await loading;
    expect(q.entries.map((e) => e.id)).toEqual(['pushed']);
    expect(q.loaded).toBe(true);
    expect(q.error).toBeNull();
  });

  it('shares one successful load among callers and never asks again', async () => {
    const core = installFakeCore({ 'queue:snapshot': okSnap(snap([entry('a', 'pending')])) });
    const q = new QueueStore();
    await Promise.all([q.initialize(), q.initialize()]);
    await q.initialize();
    expect(core.callsOf('queue:snapshot')).toHaveLength(1);
    expect(q.pending.map((e) => e.id)).toEqual(['a']);
  });

  it.each([
    { reply: { ok: false, error: 'queue store is corrupt at /home/x' }, text: QUEUE_LOAD_TEXT },
    { reply: { ok: false, error: 'Failed to fetch' }, text: QUEUE_LOAD_TEXT },
    { reply: { ok: false, error: 'The queue is busy. Try again.' }, text: QUEUE_LOAD_TEXT },
  ])('a failed load ($reply.error) shows the load text and the next call asks again', async ({ reply, text }) => {
    let n = 0;
    const core = installFakeCore({
      'queue:snapshot': () => (++n === 1 ? reply : okSnap(snap([entry('a', 'done')]))),
    });
    const q = new QueueStore();
    await q.initialize();
    expect(q.loaded).toBe(true);
    expect(q.error).toBe(text);
    expect(q.snapshot).toBeNull();
    await q.initialize();
    expect(core.callsOf('queue:snapshot')).toHaveLength(2);
    expect(q.error).toBeNull();
    expect(q.history.map((e) => e.id)).toEqual(['a']);
  });

  it('a load that throws shows the load text and marks the store loaded', async () => {
    installFakeCore({
      'queue:snapshot': () => {
        throw new Error('Failed to fetch');
      },
    });
    const q = new QueueStore();
    await q.initialize();
    expect(q.loaded).toBe(true);
    expect(q.error).toBe(QUEUE_LOAD_TEXT);
  });

  it('a push after a failed load clears the error', async () => {
    const core = installFakeCore({ 'queue:snapshot': { ok: false, error: 'not ready' } });
    const q = new QueueStore();
    await q.initialize();
    expect(q.error).toBe(QUEUE_LOAD_TEXT);
    core.push('queue:snapshot', snap([], { paused: true, pauseReason: 'Engine stopped.' }));
    expect(q.error).toBeNull();
    expect(q.paused).toBe(true);
    expect(q.pauseReason).toBe('Engine stopped.');
  });

  it('derives the active take, the waiting ones in order and the history newest first', async () => {
    installFakeCore({
      'queue:snapshot': okSnap(
        snap(
          [
            entry('d1', 'done'),
            entry('f1', 'failed'),
            entry('r', 'running'),
            entry('p1', 'pending'),
            entry('c1', 'cancelled'),
            entry('p2', 'pending'),
            entry('i1', 'interrupted'),
          ],
          { activeId: 'r' },
        ),
      ),
    });
    const q = new QueueStore();
    await q.initialize();
    expect(q.active?.id).toBe('r');
    expect(q.pending.map((e) => e.id)).toEqual(['p1', 'p2']);
    expect(q.history.map((e) => e.id)).toEqual(['i1', 'c1', 'f1', 'd1']);
    expect(q.pendingCount).toBe(2);
  });
});

describe('changing the queue', () => {
  const request = { prompt: 'rain on tin', durationSec: 30, seed: 7 };
  it.each([
    { op: (q: QueueStore) => q.enqueue(request), channel: 'queue:enqueue', args: [request], key: 'enqueue' },
    { op: (q: QueueStore) => q.enqueueTakes(request, 4), channel: 'queue:enqueue-takes', args: [request, 4], key: 'enqueue' },
    {
      op: (q: QueueStore) => q.compare(request, { profileId: 'x' }),
      channel: 'queue:compare',
      args: [request, { profileId: 'x' }],
      key: 'compare',
    },
    { op: (q: QueueStore) => q.edit('e1', request), channel: 'queue:edit', args: ['e1', request], key: 'edit:e1' },
    { op: (q: QueueStore) => q.move('e1', 2), channel: 'queue:move', args: ['e1', 2], key: 'move:e1' },
    { op: (q: QueueStore) => q.duplicate('e1'), channel: 'queue:duplicate', args: ['e1'], key: 'duplicate:e1' },
    { op: (q: QueueStore) => q.remove('e1'), channel: 'queue:remove', args: ['e1'], key: 'remove:e1' },
    { op: (q: QueueStore) => q.pause(), channel: 'queue:pause', args: [], key: 'pause' },
    { op: (q: QueueStore) => q.resume(), channel: 'queue:resume', args: [], key: 'resume' },
    { op: (q: QueueStore) => q.cancel(), channel: 'queue:cancel', args: [], key: 'cancel' },
    { op: (q: QueueStore) => q.clear(), channel: 'queue:clear', args: [], key: 'clear' },
    { op: (q: QueueStore) => q.reveal('g1'), channel: 'queue:reveal', args: ['g1'], key: 'reveal:g1' },
    { op: (q: QueueStore) => q.discardComparison('g1'), channel: 'queue:discard-comparison', args: ['g1'], key: 'discard:g1' },
  ])('$channel is sent with its arguments under "$key", one change at a time', async ({ op, channel, args, key }) => {
    let release!: () => void;
    const after = snap([entry('new', 'pending')]);
    const core = installFakeCore({
      [channel]: () => new Promise((r) => (release = () => r(okSnap(after)))),
    });
    const q = new QueueStore();
    const first = op(q);
    expect(q.pendingAction).toBe(key);
    // A second change while one is in flight is refused without a call and without an error.
    expect(await q.clear()).toBe(false);
    expect(await op(q)).toBe(false);
    expect(q.error).toBeNull();
    await flush();
    release();
    expect(await first).toBe(true);
    expect(core.calls.map((c) => c.channel)).toEqual([channel]);
    expect(core.calls[0].args).toEqual(args);
    expect(q.pendingAction).toBeNull();
    expect(q.entries.map((e) => e.id)).toEqual(['new']);
  });

  it("a change's reply does not set back a push that came while it was asked for", async () => {
    // Replies and pushes travel apart: the take the change queued may have run to its end, and
    // its pushes arrived, before the change's own reply.
    let release!: () => void;
    const core = installFakeCore({
      'queue:snapshot': okSnap(snap([])),
      'queue:enqueue': () => new Promise((r) => (release = () => r(okSnap(snap([entry('t', 'pending')]))))),
    });
    const q = new QueueStore();
    await q.initialize();
    const change = q.enqueue(request);
    await flush();
    core.push('queue:snapshot', snap([entry('t', 'pending')]));
    core.push('queue:snapshot', snap([entry('t', 'done')]));
    release();
    expect(await change).toBe(true);
    expect(q.entries.map((e) => `${e.id}:${e.status}`)).toEqual(['t:done']);
    expect(q.history.map((e) => e.id)).toEqual(['t']);

    // With no push meanwhile the reply is the newest there is, and a later push still wins.
    core.answers['queue:remove'] = okSnap(snap([entry('t', 'done'), entry('u', 'pending')]));
    expect(await q.remove('x')).toBe(true);
    expect(q.entries.map((e) => e.id)).toEqual(['t', 'u']);
    core.push('queue:snapshot', snap([entry('u', 'running')], { activeId: 'u' }));
    expect(q.active?.id).toBe('u');
  });

  it('an interrupted take is queued again once: a later store, as after a reload, does not offer it', async () => {
    const lost = (id: string) => entry(id, 'interrupted', { request: { prompt: `lost ${id}`, durationSec: 20 } });
    let state = snap([lost('i'), lost('j')]);
    const core = installFakeCore({
      'queue:snapshot': () => okSnap(state),
      'queue:enqueue': () => {
        state = snap([...state.entries, entry(`n${state.entries.length}`, 'pending')]);
        return okSnap(state);
      },
    });
    const q = new QueueStore();
    await q.initialize();
    expect(q.retryable.map((e) => e.id)).toEqual(['j', 'i']);
    expect(await q.retry('i')).toBe(true);
    expect(q.lastRetried?.id).toBe('i');
    expect(q.retryable.map((e) => e.id)).toEqual(['j']);
    expect(await q.retry('i')).toBe(false);
    // Any other change clears the note of what was queued again.
    expect(await q.enqueue({ prompt: 'other', durationSec: 10 })).toBe(true);
    expect(q.lastRetried).toBeNull();
    expect(core.callsOf('queue:enqueue')).toHaveLength(2);

    const later = new QueueStore();
    await later.initialize();
    expect(later.retryable.map((e) => e.id)).toEqual(['j']);
    expect(await later.retry('i')).toBe(false);
    expect(core.callsOf('queue:enqueue')).toHaveLength(2);
  });

  it.each([
    { answer: { ok: false, error: 'queue entry x is not pending' }, text: QUEUE_CHANGE_TEXT },
    { answer: { ok: false, error: 'ECONNREFUSED 127.0.0.1' }, text: LOST },
    { answer: { ok: true, data: 'not a snapshot' }, text: QUEUE_CHANGE_TEXT },
  ])('a failed change shows "$text" and answers false', async ({ answer, text }) => {
    installFakeCore({ 'queue:remove': answer });
    const q = new QueueStore();
    expect(await q.remove('x')).toBe(false);
    expect(q.error).toBe(text);
    expect(q.pendingAction).toBeNull();
  });

  it('retry queues an interrupted take\'s stored request through "queue:enqueue", one change at a time', async () => {
    const stored = { prompt: 'lost take', durationSec: 20, seed: 3 };
    let release!: () => void;
    const core = installFakeCore({
      'queue:snapshot': okSnap(
        snap([
          entry('i', 'interrupted', { request: stored }),
          entry('f', 'failed'),
          entry('c', 'interrupted', { comparison: { groupId: 'g', blindLabel: 'A', revealed: false } }),
          entry('d', 'interrupted', { request: { kind: 'derive', prompt: 'cover' } }),
        ]),
      ),
      'queue:enqueue': () => new Promise((r) => (release = () => r(okSnap(snap([entry('new', 'pending')]))))),
    });
    const q = new QueueStore();
    await q.initialize();
    // Only an interrupted take outside a blind pair, that is not a derived take, is queued again.
    for (const id of ['f', 'c', 'd', 'missing']) expect(await q.retry(id)).toBe(false);
    expect(core.callsOf('queue:enqueue')).toHaveLength(0);

    const first = q.retry('i');
    expect(q.pendingAction).toBe('retry:i');
    expect(await q.retry('i')).toBe(false);
    await flush();
    release();
    expect(await first).toBe(true);
    expect(core.callsOf('queue:enqueue').map((c) => c.args)).toEqual([[stored]]);
    expect(q.entries.map((e) => e.id)).toEqual(['new']);
  });

  it('sends requests as plain copies', async () => {
    const core = installFakeCore({ 'queue:enqueue': okSnap(snap([])) });
    const q = new QueueStore();
    const req = { prompt: 'x', durationSec: 10, config: { bpm: 90 } };
    await q.enqueue(req);
    req.config.bpm = 1;
    expect(core.calls[0].args).toEqual([{ prompt: 'x', durationSec: 10, config: { bpm: 90 } }]);
  });
});

describe('cancelling a group', () => {
  it('removes the waiting members, then stops the running one', async () => {
    let state = snap([entry('a', 'running'), entry('b', 'pending'), entry('x', 'pending'), entry('c', 'pending')], {
      activeId: 'a',
    });
    const core = installFakeCore({
      'queue:snapshot': () => okSnap(state),
      'queue:remove': (id: string) => {
        state = snap(
          state.entries.filter((e) => e.id !== id),
          { activeId: 'a' },
        );
        return okSnap(state);
      },
      'queue:cancel': () => {
        state = snap(state.entries.map((e) => (e.id === 'a' ? { ...e, status: 'cancelled' } : e)));
        return okSnap(state);
      },
    });
    const q = new QueueStore();
    expect(await q.cancelTakes(['a', 'b', 'c'])).toBe(true);
    expect(core.calls.map((c) => [c.channel, ...c.args])).toEqual([
      ['queue:snapshot'],
      ['queue:remove', 'b'],
      ['queue:remove', 'c'],
      ['queue:snapshot'],
      ['queue:cancel'],
    ]);
    expect(q.entries.map((e) => `${e.id}:${e.status}`)).toEqual(['a:cancelled', 'x:pending']);
  });

  it('skips a failed removal and answers the fresh snapshot when nothing of the group runs', async () => {
    let n = 0;
    const core = installFakeCore({
      'queue:snapshot': () =>
        ++n === 1
          ? okSnap(snap([entry('a', 'pending'), entry('b', 'pending')]))
          : okSnap(snap([entry('b', 'pending'), entry('o', 'running')], { activeId: 'o' })),
      'queue:remove': (id: string) => (id === 'a' ? okSnap(snap([entry('b', 'pending')])) : { ok: false, error: 'store error' }),
    });
    const q = new QueueStore();
    expect(await q.cancelTakes(['a', 'b'])).toBe(true);
    expect(core.callsOf('queue:cancel')).toHaveLength(0);
    expect(q.entries.map((e) => e.id)).toEqual(['b', 'o']);
  });

  it('when stopping the running member fails, the removals that went through still show, with the error', async () => {
    let n = 0;
    installFakeCore({
      'queue:snapshot': () =>
        ++n === 1
          ? okSnap(snap([entry('a', 'running'), entry('b', 'pending')], { activeId: 'a' }))
          : okSnap(snap([entry('a', 'running')], { activeId: 'a' })),
      'queue:remove': () => okSnap(snap([entry('a', 'running')], { activeId: 'a' })),
      'queue:cancel': { ok: false, error: 'engine busy' },
    });
    const q = new QueueStore();
    expect(await q.cancelTakes(['a', 'b'])).toBe(false);
    expect(q.error).toBe(QUEUE_CHANGE_TEXT);
    expect(q.entries.map((e) => `${e.id}:${e.status}`)).toEqual(['a:running']);
    expect(q.pendingAction).toBeNull();
  });

  it('the takes a removal took out are remembered as they were; another change clears the last one', async () => {
    let state = snap([entry('a', 'running'), entry('b', 'pending'), entry('c', 'pending')], { activeId: 'a' });
    installFakeCore({
      'queue:snapshot': () => okSnap(state),
      'queue:remove': (id: string) => {
        state = snap(
          state.entries.filter((e) => e.id !== id),
          { activeId: 'a' },
        );
        return okSnap(state);
      },
      'queue:cancel': () => {
        state = snap(state.entries.map((e) => (e.id === 'a' ? { ...e, status: 'cancelled' } : e)));
        return okSnap(state);
      },
      'queue:pause': () => okSnap({ ...state, paused: true }),
    });
    const q = new QueueStore();
    await q.initialize();
    expect(await q.remove('b')).toBe(true);
    expect(q.lastRemoved.map((e) => `${e.id}:${e.status}`)).toEqual(['b:pending']);
    // Cleared as soon as the next change is asked for: its push may come before its reply.
    const pausing = q.pause();
    expect(q.lastRemoved).toEqual([]);
    expect(await pausing).toBe(true);
    expect(q.lastRemoved).toEqual([]);
    // Stopping the running member keeps it in the queue: only the waiting one counts as removed.
    expect(await q.cancelTakes(['a', 'c'])).toBe(true);
    expect(q.lastRemoved.map((e) => e.id)).toEqual(['c']);
    expect(q.removed.map((e) => e.id)).toEqual(['c', 'b']);
  });

  it('a failing first snapshot is the result', async () => {
    installFakeCore({ 'queue:snapshot': { ok: false, error: 'not ready' } });
    const q = new QueueStore();
    expect(await q.cancelTakes(['a'])).toBe(false);
    expect(q.error).toBe(QUEUE_CHANGE_TEXT);
  });
});

describe('take groups', () => {
  function lanesCore(perCall: number) {
    let n = 0;
    let entries: QueueEntry[] = [entry('old', 'done')];
    const core = installFakeCore({
      'queue:snapshot': () => okSnap(snap(entries)),
      'queue:enqueue-takes': (_req: unknown, count: number) => {
        entries = [...entries, ...Array.from({ length: count }, () => entry(`t${++n}`, 'pending'))];
        return okSnap(snap(entries));
      },
      'queue:enqueue': () => {
        entries = [...entries, ...Array.from({ length: perCall }, () => entry(`s${++n}`, 'pending'))];
        return okSnap(snap(entries));
      },
    });
    return core;
  }

  it('with the switch on and four takes, one Generate remembers one group of four ids', async () => {
    localStorage.setItem('quarn.gate.takePairs', '1');
    localStorage.setItem('quarn.takes.count', '4');
    const core = lanesCore(1);
    const q = new QueueStore();
    await q.initialize();
    const lanes = new TakeLanes(q);
    expect(lanes.count).toBe(4);
    expect(await lanes.submit({ prompt: 'p', durationSec: 30 })).toBe(true);
    expect(core.callsOf('queue:enqueue-takes')[0].args).toEqual([{ prompt: 'p', durationSec: 30 }, 4]);
    expect(lanes.groups).toEqual([{ ids: ['t1', 't2', 't3', 't4'] }]);
    expect(JSON.parse(localStorage.getItem('quarn.takes.groups')!)).toEqual([{ ids: ['t1', 't2', 't3', 't4'] }]);
  });

  it('one take per Generate is not remembered as a group', async () => {
    localStorage.setItem('quarn.gate.takePairs', '1');
    localStorage.setItem('quarn.takes.count', '1');
    lanesCore(1);
    const q = new QueueStore();
    await q.initialize();
    const lanes = new TakeLanes(q);
    expect(await lanes.submit({ prompt: 'p', durationSec: 30 })).toBe(true);
    expect(lanes.groups).toEqual([]);
  });

  it('with the switch off Generate queues a single take whatever count is stored', async () => {
    localStorage.setItem('quarn.takes.count', '4');
    const core = lanesCore(1);
    const q = new QueueStore();
    const lanes = new TakeLanes(q);
    expect(lanes.enabled).toBe(false);
    expect(lanes.count).toBe(1);
    await lanes.submit({ prompt: 'p', durationSec: 30 });
    expect(core.callsOf('queue:enqueue')).toHaveLength(1);
    expect(core.callsOf('queue:enqueue-takes')).toHaveLength(0);
  });

  it('a ninth group drops the oldest; keeping toggles; dismissing forgets', () => {
    localStorage.setItem('quarn.gate.takePairs', '1');
    installFakeCore({});
    const lanes = new TakeLanes(new QueueStore());
    for (let i = 1; i <= 9; i++) lanes.remember({ ids: [`a${i}`, `b${i}`] });
    expect(lanes.groups).toHaveLength(8);
    expect(lanes.groups[0].ids).toEqual(['a9', 'b9']);
    expect(lanes.groups[7].ids).toEqual(['a2', 'b2']);

    const g = lanes.groups[0];
    lanes.keep(g, 'b9');
    expect(lanes.groups[0]).toEqual({ ids: ['a9', 'b9'], kept: 'b9' });
    expect(foldedIds(lanes.groups[0])).toEqual(['a9']);
    lanes.keep(lanes.groups[0], 'b9');
    expect(lanes.groups[0]).toEqual({ ids: ['a9', 'b9'] });
    expect(foldedIds(lanes.groups[0])).toEqual([]);

    lanes.dismiss(lanes.groups[0]);
    expect(lanes.groups[0].ids).toEqual(['a8', 'b8']);
    expect(JSON.parse(localStorage.getItem('quarn.takes.groups')!)).toHaveLength(7);
  });

  it('setCount stores the count as decimal text', () => {
    localStorage.setItem('quarn.gate.takePairs', '1');
    installFakeCore({});
    const lanes = new TakeLanes(new QueueStore());
    lanes.setCount(4);
    expect(localStorage.getItem('quarn.takes.count')).toBe('4');
    expect(new TakeLanes(new QueueStore()).count).toBe(4);
  });

  it('group entries follow the group order and skip takes that left the queue', () => {
    const entries = [entry('b', 'done'), entry('z', 'pending'), entry('a', 'running')];
    expect(groupEntries({ ids: ['a', 'gone', 'b'] }, entries).map((e) => e.id)).toEqual(['a', 'b']);
    expect(addedIds([entry('a', 'done')], [entry('a', 'done'), entry('n1', 'pending'), entry('n2', 'pending')])).toEqual([
      'n1',
      'n2',
    ]);
  });
});

describe('labels', () => {
  it.each([
    { status: 'pending', label: 'Pending' },
    { status: 'running', label: 'Running' },
    { status: 'done', label: 'Done' },
    { status: 'failed', label: 'Failed' },
    { status: 'cancelled', label: 'Stopped' },
    { status: 'interrupted', label: 'Interrupted' },
    { status: 'running', job: 'queued', label: 'Starting' },
    { status: 'running', job: 'lm', label: 'Composing' },
    { status: 'running', job: 'synth', label: 'Rendering' },
    { status: 'running', job: 'finishing', label: 'Finishing' },
    { status: 'running', job: 'done', label: 'Done' },
    { status: 'running', job: 'error', label: 'Failed' },
    { status: 'done', job: 'lm', label: 'Done' },
  ])('$status with job $job reads "$label"', ({ status, job, label }) => {
    expect(queueLabel({ status, job: job ? { status: job, progress: 0 } : undefined })).toBe(label);
  });

  it.each([
    { request: { prompt: 'x', durationSec: 30 }, text: '30s' },
    {
      request: {
        prompt: 'x',
        durationSec: 45,
        preset: 'turbo-validated',
        seed: 9,
        config: {
          steps: 8,
          guidance: 7,
          shift: 3,
          solver: 'euler',
          lmSeed: 4,
          synthModel: 'm1',
          adapter: 'dust-1a2b3c4d',
          adapterScale: 0.8,
        },
      },
      text: '45s · turbo-validated · 8 steps · seed 9 · CFG 7 · shift 3 · euler · LM seed 4 · m1 · style dust-1a2b3c4d @ 0.8',
    },
    { request: { prompt: 'x', seed: 0, config: { adapter: 'a-1' } }, text: 'seed 0 · style a-1' },
    { request: 'not an object', text: '' },
  ])('description $text', ({ request, text }) => {
    expect(queueDescription({ request })).toBe(text);
  });

  it('an unrevealed comparison hides its settings and is titled by its candidate', () => {
    const comparison = { groupId: 'g', blindLabel: 'B' as const, revealed: false };
    expect(queueDescription({ request: { durationSec: 30 }, comparison })).toBe('Controlled variant hidden');
    expect(queueDescription({ request: { durationSec: 30 }, comparison: { ...comparison, revealed: true } })).toBe('30s');
    expect(queueTitle({ comparison }, 'Next 1')).toBe('Candidate B · Next 1');
    expect(queueTitle({}, 'Next 1')).toBe('Next 1');
  });
});
