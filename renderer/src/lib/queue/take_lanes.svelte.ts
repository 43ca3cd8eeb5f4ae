// Take groups: several takes of one draft queued as one batch and shown side by side, so the
// user can keep the best. Remembered in local storage across restarts.
import type { QueueEntry } from '../core/types';
import {
  gateOn,
  localStore,
  MAX_TAKE_GROUPS,
  readTakeGroups,
  readTakesCount,
  writeTakeGroups,
  writeTakesCount,
  type KeyValueStorage,
  type TakeGroup,
  type TakesCount,
} from '../prefs/storage';
import type { GenerateRequest } from './labels';
import { queue as sharedQueue, type QueueStore } from './queue.svelte';

export type { TakeGroup, TakesCount };

/** Ids of `after` that `before` lacks, in `after`'s order. */
export function addedIds(before: readonly QueueEntry[], after: readonly QueueEntry[]): string[] {
  const known = new Set(before.map((e) => e.id));
  return after.filter((e) => !known.has(e.id)).map((e) => e.id);
}

/** The group's entries still in the queue, in the group's order. */
export function groupEntries(group: TakeGroup, entries: readonly QueueEntry[]): QueueEntry[] {
  const byId = new Map(entries.map((e) => [e.id, e]));
  return group.ids.map((id) => byId.get(id)).filter((e): e is QueueEntry => e !== undefined);
}

/** With a kept take, every other take is folded away. */
export function foldedIds(group: TakeGroup): string[] {
  return group.kept === undefined ? [] : group.ids.filter((id) => id !== group.kept);
}

export class TakeLanes {
  readonly enabled: boolean;
  count = $state<TakesCount>(1);
  groups = $state<TakeGroup[]>([]);

  constructor(
    private readonly queue: QueueStore = sharedQueue,
    private readonly storage: KeyValueStorage | null = localStore(),
  ) {
    this.enabled = gateOn('takePairs', storage);
    this.count = readTakesCount(storage);
    this.groups = readTakeGroups(storage);
  }

  // The gate and the count are read when the take is asked for, so a change made in another
  // window of the page holds at once.
  async submit(request: GenerateRequest): Promise<boolean> {
    if (!gateOn('takePairs', this.storage)) return this.queue.enqueue(request);
    const before = this.queue.entries;
    const ok = await this.queue.enqueueTakes(request, readTakesCount(this.storage));
    if (ok) {
      const ids = addedIds(before, this.queue.entries);
      if (ids.length > 1) this.remember({ ids });
    }
    return ok;
  }

  setCount(n: TakesCount): void {
    this.count = n;
    writeTakesCount(n, this.storage);
  }

  private store(groups: TakeGroup[]): void {
    this.groups = groups.slice(0, MAX_TAKE_GROUPS);
    writeTakeGroups(this.groups, this.storage);
  }

  remember(group: TakeGroup): void {
    this.store([group, ...this.groups]);
  }

  private same(a: TakeGroup, b: TakeGroup): boolean {
    return a === b || (a.ids.length === b.ids.length && a.ids.every((id, i) => id === b.ids[i]));
  }

  keep(group: TakeGroup, id: string): void {
    this.store(
      this.groups.map((g) => {
        if (!this.same(g, group)) return g;
        if (g.kept === id) return { ids: g.ids };
        return { ids: g.ids, kept: id };
      }),
    );
  }

  dismiss(group: TakeGroup): void {
    this.store(this.groups.filter((g) => !this.same(g, group)));
  }

  cancel(group: TakeGroup): Promise<boolean> {
    return this.queue.cancelTakes(group.ids);
  }
}

export const takeLanes = new TakeLanes();
