// The generation queue as the create screens and the transport bar see it.
import { quarn } from '../core/bridge';
import { SnapshotStore } from '../core/snapshot_store.svelte';
import type { QueueEntry, QueueSnapshot } from '../core/types';

function readSnapshot(raw: unknown): QueueSnapshot | null {
  if (typeof raw !== 'object' || raw === null) return null;
  const s = raw as Partial<QueueSnapshot>;
  if (!Array.isArray(s.entries)) return null;
  return {
    ...s,
    entries: s.entries,
    pendingCount: typeof s.pendingCount === 'number' ? s.pendingCount : 0,
  } as QueueSnapshot;
}

class QueueStore {
  private readonly store = new SnapshotStore<QueueSnapshot>(
    'queue:snapshot',
    () => quarn().queue.snapshot(),
    readSnapshot,
  );

  initialize(): Promise<void> {
    return this.store.initialize();
  }
  get entries(): QueueEntry[] {
    return this.store.value?.entries ?? [];
  }
  get active(): QueueEntry | null {
    const id = this.store.value?.activeId;
    return id ? (this.entries.find((e) => e.id === id) ?? null) : null;
  }
  get pendingCount(): number {
    return this.store.value?.pendingCount ?? 0;
  }
  get error(): string | null {
    return this.store.error;
  }
}

export const queue = new QueueStore();
