// The generation queue as the create screens and the transport bar see it: the last snapshot the
// Core sent, and the one place that sends changes to it (one change at a time).
import { quarn } from '../core/bridge';
import { onCorePush } from '../core/push';
import type { Reply } from '../core/reply';
import type { QueueEntry, QueueSnapshot } from '../core/types';
import { userMessage } from '../core/user_message';
import { readRetried, writeRetried } from '../prefs/storage';
import { canTryAgain, isTerminal, type GenerateRequest } from './labels';
import type { Channel } from '../core/channels';

export const QUEUE_LOAD_TEXT = "The queue couldn't be loaded. Restart Quarn to try again.";
export const QUEUE_CHANGE_TEXT = "That queue change didn't go through. Try again.";
/** How many removed takes the store remembers for the screens. */
const MAX_REMOVED = 16;

export function readSnapshot(raw: unknown): QueueSnapshot | null {
  if (typeof raw !== 'object' || raw === null || Array.isArray(raw)) return null;
  const s = raw as Partial<QueueSnapshot>;
  if (!Array.isArray(s.entries)) return null;
  return {
    ...s,
    entries: s.entries,
    pendingCount: typeof s.pendingCount === 'number' ? s.pendingCount : 0,
  } as QueueSnapshot;
}

/** A plain deep copy: requests may come from reactive state, which must not cross the wire. */
function plain<T>(v: T): T {
  return v === undefined ? v : (JSON.parse(JSON.stringify(v)) as T);
}

type Api = ReturnType<typeof quarn>['queue'];

export interface ComparisonVariant {
  profileId: string;
  steps?: number;
  guidance?: number;
}

export class QueueStore {
  snapshot = $state<QueueSnapshot | null>(null);
  loaded = $state(false);
  error = $state<string | null>(null);
  pendingAction = $state<string | null>(null);
  /**
   * Waiting takes this window took out of the queue, newest first, as they were: the queue forgets
   * a removed take at once, so this is what lets the screens say what became of it.
   */
  removed = $state<QueueEntry[]>([]);
  /** The takes the last change removed; empty again after any other change. */
  lastRemoved = $state<QueueEntry[]>([]);
  /**
   * Interrupted takes already queued again: the Core keeps the interrupted entry as it was, so
   * this is what keeps a take from being offered (and queued) twice, across reloads too.
   */
  retried = $state<string[]>(readRetried());
  /** The interrupted take the last change queued again; null again after any other change. */
  lastRetried = $state<QueueEntry | null>(null);
  private subscribed = false;
  /** Pushed snapshots taken so far: a reply is older than a push that came after it was asked for. */
  private pushes = 0;
  private get pushed(): boolean {
    return this.pushes > 0;
  }
  private loading: Promise<boolean> | null = null;

  get entries(): QueueEntry[] {
    return this.snapshot?.entries ?? [];
  }
  get active(): QueueEntry | null {
    const id = this.snapshot?.activeId;
    return id ? (this.entries.find((e) => e.id === id) ?? null) : null;
  }
  get pending(): QueueEntry[] {
    return this.entries.filter((e) => e.status === 'pending');
  }
  /** Finished takes, newest first. */
  get history(): QueueEntry[] {
    return this.entries.filter(isTerminal).reverse();
  }
  /** Interrupted takes that may still be queued again, newest first. */
  get retryable(): QueueEntry[] {
    return this.history.filter((e) => canTryAgain(e) && !this.retried.includes(e.id));
  }
  get pendingCount(): number {
    return this.snapshot?.pendingCount ?? 0;
  }
  get paused(): boolean {
    return this.snapshot?.paused ?? false;
  }
  get pauseReason(): string | null {
    return this.snapshot?.pauseReason ?? null;
  }

  private take(s: QueueSnapshot): void {
    this.snapshot = s;
    this.error = null;
    this.loaded = true;
  }

  /**
   * One load shared by every caller. A load that ended without a snapshot is forgotten, so the
   * next call asks again; a successful one is kept, so views that call this whenever they show
   * do not ask in a loop before the first push.
   */
  initialize(): Promise<void> {
    if (!this.subscribed) {
      this.subscribed = true;
      onCorePush('queue:snapshot', (payload) => {
        const s = readSnapshot(payload);
        if (!s) return;
        this.pushes++;
        this.take(s);
      });
    }
    if (!this.loading) {
      const run = this.load();
      this.loading = run;
      void run.then((ok) => {
        if (!ok && this.loading === run) this.loading = null;
      });
    }
    return this.loading.then(() => undefined);
  }

  private async load(): Promise<boolean> {
    try {
      const r = await quarn().queue.snapshot();
      if (r.ok) {
        const s = readSnapshot(r.data);
        if (!this.pushed && s) this.take(s);
        return true;
      }
      // A failed first load always reads the same: whatever the cause, restarting is the way out.
      if (!this.pushed) {
        this.error = QUEUE_LOAD_TEXT;
        this.loaded = true;
      }
      return this.pushed;
    } catch {
      if (!this.pushed) this.error = QUEUE_LOAD_TEXT;
      this.loaded = true;
      return this.pushed;
    }
  }

  /**
   * Notes the waiting takes of `before` that `after` no longer holds: only a removal takes a
   * waiting take out of the queue (starting, stopping and abandoning keep it, in another state).
   */
  private noteRemoved(before: readonly QueueEntry[], after: QueueSnapshot): void {
    const still = new Set(after.entries.map((e) => e.id));
    const gone = before.filter((e) => e.status === 'pending' && !still.has(e.id));
    this.lastRemoved = gone;
    if (gone.length > 0) this.removed = [...gone.reverse(), ...this.removed].slice(0, MAX_REMOVED);
  }

  /** Takes a snapshot replied to a change unless a push came while the change was asked for. */
  private takeReplied(s: QueueSnapshot, pushesBefore: number): void {
    // Replies and pushes travel apart. A push that came meanwhile may already be of a later
    // change (the take the change queued started, or ended): the reply would set the queue back
    // to before that, until the next change. The push of this very change comes in any case.
    if (this.pushes === pushesBefore) this.take(s);
    else this.error = null;
  }

  /**
   * Runs one change unless another is in flight; its reply's snapshot becomes the state unless a
   * pushed one came meanwhile.
   */
  async mutate(key: string, call: (api: Api) => Promise<Reply<unknown>>): Promise<boolean> {
    if (this.pendingAction !== null) return false;
    this.pendingAction = key;
    // What the last change did goes with the next one, as soon as it is asked for: its push may
    // come before its reply.
    this.lastRetried = null;
    this.lastRemoved = [];
    // Taken now: the pushed snapshot of this very change may arrive before its reply.
    const before = this.entries;
    const pushesBefore = this.pushes;
    try {
      const r = await call(quarn().queue);
      const s = r.ok ? readSnapshot(r.data) : null;
      if (!r.ok || !s) {
        this.error = userMessage(r, QUEUE_CHANGE_TEXT);
        return false;
      }
      this.takeReplied(s, pushesBefore);
      this.noteRemoved(before, s);
      return true;
    } catch (e) {
      this.error = userMessage(e, QUEUE_CHANGE_TEXT);
      return false;
    } finally {
      this.pendingAction = null;
    }
  }

  enqueue(request: GenerateRequest): Promise<boolean> {
    const copy = plain(request);
    return this.mutate('enqueue', (q) => q.enqueue(copy));
  }
  enqueueTakes(request: GenerateRequest, count: number): Promise<boolean> {
    const copy = plain(request);
    return this.mutate('enqueue', (q) => q.enqueueTakes(copy, count));
  }
  async cancelTakes(ids: readonly string[]): Promise<boolean> {
    const group = [...ids];
    const before = this.entries;
    const pushesBefore = this.pushes;
    let lastGood: QueueSnapshot | null = null;
    const ok = await this.mutate('cancel', (q) => cancelGroup(q, group, (s) => (lastGood = s)));
    // Removals that went through before a later step failed are real: show them, with the error.
    if (!ok && lastGood) {
      if (this.pushes === pushesBefore) this.snapshot = lastGood;
      this.noteRemoved(before, lastGood);
    }
    return ok;
  }
  /**
   * Queues an interrupted take's stored request again, through the same channel and checks as a
   * new take; the interrupted entry stays in the history as it is.
   */
  async retry(id: string): Promise<boolean> {
    const entry = this.entries.find((e) => e.id === id);
    if (!entry || !canTryAgain(entry) || this.retried.includes(id)) return false;
    const copy = plain(entry.request) as GenerateRequest;
    const ok = await this.mutate(`retry:${id}`, (q) => q.enqueue(copy));
    if (ok) {
      // Ids the queue no longer holds (cleared from the history) are dropped as the list grows.
      const held = new Set(this.entries.map((e) => e.id));
      this.retried = [...this.retried.filter((r) => held.has(r)), id];
      writeRetried(this.retried);
      this.lastRetried = entry;
    }
    return ok;
  }
  compare(request: GenerateRequest, variant: ComparisonVariant): Promise<boolean> {
    const r = plain(request);
    const v = plain(variant);
    return this.mutate('compare', (q) => q.compare(r, v));
  }
  edit(id: string, request: GenerateRequest): Promise<boolean> {
    const copy = plain(request);
    return this.mutate(`edit:${id}`, (q) => q.edit(id, copy));
  }
  move(id: string, position: number): Promise<boolean> {
    return this.mutate(`move:${id}`, (q) => q.move(id, position));
  }
  duplicate(id: string): Promise<boolean> {
    return this.mutate(`duplicate:${id}`, (q) => q.duplicate(id));
  }
  remove(id: string): Promise<boolean> {
    return this.mutate(`remove:${id}`, (q) => q.remove(id));
  }
  pause(): Promise<boolean> {
    return this.mutate('pause', (q) => q.pause());
  }
  resume(): Promise<boolean> {
    return this.mutate('resume', (q) => q.resume());
  }
  cancel(): Promise<boolean> {
    return this.mutate('cancel', (q) => q.cancel());
  }
  clear(): Promise<boolean> {
    return this.mutate('clear', (q) => q.clear());
  }
  reveal(groupId: string): Promise<boolean> {
    return this.mutate(`reveal:${groupId}`, (q) => q.reveal(groupId));
  }
  discardComparison(groupId: string): Promise<boolean> {
    return this.mutate(`discard:${groupId}`, (q) => q.discardComparison(groupId));
  }
}

/**
 * Stops a group of takes: removes its waiting members one by one (a failed removal is skipped),
 * then stops the running take when it belongs to the group. Answers the last snapshot reply.
 */
export async function cancelGroup(
  q: Api,
  ids: readonly string[],
  seen: (snapshot: QueueSnapshot) => void = () => {},
): Promise<Reply<unknown>> {
  const members = new Set(ids);
  const note = (r: Reply<unknown>) => {
    const s = r.ok ? readSnapshot(r.data) : null;
    if (s) seen(s);
  };
  const first = await q.snapshot();
  if (!first.ok) return first;
  note(first);
  let result: Reply<unknown> = first;
  const before = readSnapshot(first.data);
  for (const entry of before?.entries ?? []) {
    if (!members.has(entry.id) || entry.status !== 'pending') continue;
    const r = await q.remove(entry.id);
    if (r.ok) {
      result = r;
      note(r);
    }
  }
  const fresh = await q.snapshot();
  if (fresh.ok) {
    note(fresh);
    const active = readSnapshot(fresh.data)?.activeId;
    if (active && members.has(active)) return q.cancel();
    return fresh;
  }
  return result;
}

export const queue = new QueueStore();

// The channels that take a generation request.
declare module '../core/channels' {
  interface Channels {
    'queue:enqueue': Channel<[request: GenerateRequest], QueueSnapshot>;
    'queue:compare': Channel<[request: GenerateRequest, variant: ComparisonVariant], QueueSnapshot>;
    'queue:enqueue-takes': Channel<[request: GenerateRequest, count: number], QueueSnapshot>;
    'queue:edit': Channel<[id: string, request: GenerateRequest], QueueSnapshot>;
  }
}
