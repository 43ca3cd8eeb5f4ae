// What the Generate view needs of the queue store and of the library's remix hand-off, behind
// one small seam: the view asks these two objects only, so the stores that own the queue and
// the library can be swapped in without touching the view.
import { quarn } from '../core/bridge';
import type { Reply } from '../core/reply';
import type { QueueEntry } from '../core/types';
import { userMessage } from '../core/user_message';
import { queue } from '../queue/queue.svelte';
import { gateOn, readTakesCount } from '../settings/storage';
import type { GenerateRequest, RemixPrefill } from './engine_records';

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

export const QUEUE_CHANGE_FAILED = "That queue change didn't go through. Try again.";

class QueueLink implements CreateQueue {
  pendingAction = $state<string | null>(null);
  error = $state<string | null>(null);

  get active(): QueueEntry | null {
    return queue.active;
  }
  get pendingCount(): number {
    return queue.pendingCount;
  }
  initialize(): Promise<void> {
    return queue.initialize();
  }

  private async mutate(key: string, call: () => Promise<Reply<unknown>>): Promise<boolean> {
    if (this.pendingAction !== null) return false;
    this.pendingAction = key;
    try {
      const r = await call();
      if (!r.ok) {
        this.error = userMessage(r, QUEUE_CHANGE_FAILED);
        return false;
      }
      this.error = null;
      return true;
    } catch (e) {
      this.error = userMessage(e, QUEUE_CHANGE_FAILED);
      return false;
    } finally {
      this.pendingAction = null;
    }
  }

  submit(request: GenerateRequest): Promise<boolean> {
    const plain = structuredClone($state.snapshot(request));
    if (!gateOn('takePairs')) return this.mutate('enqueue', () => quarn().queue.enqueue(plain));
    const count = readTakesCount();
    return this.mutate('enqueue', () => quarn().queue.enqueueTakes(plain, count));
  }

  compare(request: GenerateRequest, variant: CompareVariant): Promise<boolean> {
    const plain = structuredClone($state.snapshot(request));
    return this.mutate('compare', () => quarn().queue.compare(plain, { ...variant }));
  }
}

export const createQueue: CreateQueue = new QueueLink();

/** A take or recipe waiting to be loaded into Create; each is handed out once. */
class RemixHandOff {
  private pending: RemixPrefill | null = null;
  setRemix(prefill: RemixPrefill): void {
    this.pending = prefill;
  }
  takeRemix(): RemixPrefill | null {
    const p = this.pending;
    this.pending = null;
    return p;
  }
}

export const remixHandOff = new RemixHandOff();
