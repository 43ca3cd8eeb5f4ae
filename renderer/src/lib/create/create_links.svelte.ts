// What the Generate view needs of the queue store and of the library's remix hand-off, behind
// one small seam: the view asks these two objects only, so the stores that own the queue and
// the library can be swapped in without touching the view.
import type { QueueEntry } from '../core/types';
import { queue } from '../queue/queue.svelte';
import { takeLanes } from '../queue/take_lanes.svelte';
import { library, type RemixPrefill as LibraryRemix } from '../library/library.svelte';
import type { GenerateRequest } from '../queue/labels';
import type { RemixPrefill } from './engine_records';

export interface CompareVariant {
  profileId: string;
  steps: number;
  guidance: number;
}

export interface CreateQueue {
  readonly active: QueueEntry | null;
  readonly pendingCount: number;
  readonly pendingAction: string | null;
  readonly error: string | null;
  initialize(): Promise<void>;
  /** One take, or a batch of takes when take groups are on; false when refused or failed. */
  submit(request: GenerateRequest): Promise<boolean>;
  compare(request: GenerateRequest, variant: CompareVariant): Promise<boolean>;
}

// The Create page changes the queue through the one queue store, so a change in flight from
// the queue panel holds the Generate button too, and take groups are remembered where the panel
// shows them. A failure of the page's own change is shown by the page, not again by the panel.
class QueueLink implements CreateQueue {
  error = $state<string | null>(null);

  get active(): QueueEntry | null {
    return queue.active;
  }
  get pendingCount(): number {
    return queue.pendingCount;
  }
  get pendingAction(): string | null {
    return queue.pendingAction;
  }
  initialize(): Promise<void> {
    return queue.initialize();
  }

  private async own(change: () => Promise<boolean>): Promise<boolean> {
    const before = queue.error;
    const ok = await change();
    if (ok) {
      this.error = null;
      return ok;
    }
    // A refused change (another one in flight) or a failure whose text the panel already shows
    // leaves the store's error as it was; the page still owes the user its own message.
    const mine = queue.error !== before ? queue.error : null;
    if (queue.error !== before) queue.error = before;
    this.error = mine;
    return ok;
  }

  submit(request: GenerateRequest): Promise<boolean> {
    const plain = structuredClone($state.snapshot(request));
    return this.own(() => takeLanes.submit(plain));
  }
  compare(request: GenerateRequest, variant: CompareVariant): Promise<boolean> {
    const plain = structuredClone($state.snapshot(request));
    return this.own(() => queue.compare(plain, { ...variant }));
  }
}

export const createQueue: CreateQueue = new QueueLink();

/** A take or recipe waiting to be loaded into Create; the library store keeps it, each is
 * handed out once. */
export const remixHandOff = {
  setRemix(prefill: RemixPrefill): void {
    // The library's prefill has no null members: a member without a value is left out.
    const kept = Object.fromEntries(Object.entries(prefill).filter(([, v]) => v !== null));
    library.setRemix(kept as LibraryRemix);
  },
  takeRemix(): RemixPrefill | null {
    return library.takeRemix();
  },
};
