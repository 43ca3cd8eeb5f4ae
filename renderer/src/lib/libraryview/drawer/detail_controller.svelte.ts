// Loads one track's detail record for the drawer, refreshes it while processor analysis runs and
// runs the analyze and retry actions. Only the newest load writes; disposing drops late replies.
import { settle, type Reply } from '../../core/reply';
import { userMessage } from '../../core/user_message';
import { ANALYZE_FAILED, hasActiveJob, LOAD_FAILED, RETRY_FAILED, type TrackDetail } from '../../library/detail';

export interface DetailApi {
  detail(id: string): Promise<Reply<unknown>>;
  analyze(id: string): Promise<Reply<unknown>>;
  retry(id: string, capability: string): Promise<Reply<unknown>>;
}

export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const realTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export const POLL_MS = 1000;

export class DetailController {
  detail = $state<TrackDetail | null>(null);
  loading = $state(true);
  error = $state<string | null>(null);
  retrying = $state<string | null>(null);
  private seq = 0;
  private timer: unknown = null;
  private disposed = false;

  constructor(
    private readonly id: string,
    private readonly api: DetailApi,
    private readonly timers: Timers = realTimers,
  ) {}

  async load(refresh = false): Promise<void> {
    if (this.disposed) return;
    const n = ++this.seq;
    if (!refresh) {
      this.detail = null;
      this.error = null;
      this.loading = true;
    }
    const r = await settle(() => this.api.detail(this.id));
    if (n !== this.seq || this.disposed) return;
    if (r.ok && r.data && typeof r.data === 'object') {
      this.detail = r.data as TrackDetail;
    } else if (!refresh || this.detail === null) {
      this.error = userMessage(r, LOAD_FAILED);
    }
    this.loading = false;
    if (hasActiveJob(r.ok ? (r.data as TrackDetail) : null)) {
      if (this.timer !== null) this.timers.clear(this.timer);
      this.timer = this.timers.set(() => {
        this.timer = null;
        void this.load(true);
      }, POLL_MS);
    }
  }

  async analyze(): Promise<void> {
    this.error = null;
    const r = await settle(() => this.api.analyze(this.id));
    if (this.disposed) return;
    if (!r.ok) this.error = userMessage(r, ANALYZE_FAILED);
    await this.load(true);
  }

  async retry(capability: string): Promise<void> {
    if (this.retrying !== null) return;
    this.retrying = capability;
    this.error = null;
    const r = await settle(() => this.api.retry(this.id, capability));
    if (this.disposed) return;
    if (!r.ok) this.error = userMessage(r, RETRY_FAILED);
    this.retrying = null;
    await this.load(true);
  }

  dispose(): void {
    this.disposed = true;
    this.seq++;
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
  }
}
