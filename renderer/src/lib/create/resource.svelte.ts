// The Core's resource state as Create needs it: whether a training holds the GPU (which locks
// Create) and the sentence explaining why.
import { quarn } from '../core/bridge';
import type { Channel } from '../core/channels';

export interface ResourceStateRecord {
  state: 'idle' | 'generating' | 'training' | 'engine-mutation' | string;
  detail: string | null;
  since?: number;
}

function readState(v: unknown): ResourceStateRecord | null {
  if (typeof v !== 'object' || v === null) return null;
  const r = v as { state?: unknown; detail?: unknown; since?: unknown };
  if (typeof r.state !== 'string') return null;
  return {
    state: r.state,
    detail: typeof r.detail === 'string' ? r.detail : null,
    since: typeof r.since === 'number' ? r.since : undefined,
  };
}

export class ResourceStore {
  state = $state<ResourceStateRecord | null>(null);
  private pushed = false;
  private started = false;

  get training(): boolean {
    return this.state?.state === 'training';
  }
  get detail(): string | null {
    return this.state?.detail ?? null;
  }

  /** Subscribes once, then asks; a reply that arrives after a push is stale and dropped. */
  async initialize(): Promise<void> {
    if (this.started) return;
    this.started = true;
    const api = quarn();
    api.resource.onState((payload) => {
      const s = readState(payload);
      if (!s) return;
      this.pushed = true;
      this.state = s;
    });
    try {
      const r = await api.resource.state();
      if (r.ok && !this.pushed) {
        const s = readState(r.data);
        if (s) this.state = s;
      }
    } catch {
      /* the push keeps the state current */
    }
  }
}

export const resource = new ResourceStore();

// The channel that answers the resource state.
declare module '../core/channels' {
  interface Channels {
    'resource:state': Channel<[], ResourceStateRecord>;
  }
}
