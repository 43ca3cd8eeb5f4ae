// The convention of every store that mirrors a Core snapshot the Core also pushes: subscribe to
// the push before asking for the snapshot, and never let a late snapshot reply overwrite pushed
// state.
import { onCorePush } from './push';
import type { Reply } from './reply';

export class SnapshotStore<T> {
  value = $state<T | null>(null);
  error = $state<string | null>(null);
  private fed = false;
  private subscribed = false;
  private pending: Promise<void> | null = null;

  constructor(
    private readonly topic: string,
    private readonly load: () => Promise<Reply<unknown>>,
    private readonly accept: (raw: unknown) => T | null,
  ) {}

  initialize(): Promise<void> {
    if (!this.subscribed) {
      this.subscribed = true;
      onCorePush(this.topic, (payload) => {
        const v = this.accept(payload);
        if (v === null) return;
        this.fed = true;
        this.value = v;
        this.error = null;
      });
    }
    if (!this.pending) {
      this.pending = this.run();
    }
    return this.pending;
  }

  private async run(): Promise<void> {
    let r: Reply<unknown>;
    try {
      r = await this.load();
    } catch (e) {
      r = { ok: false, error: e instanceof Error ? e.message : String(e) };
    }
    if (r.ok) {
      const v = this.accept(r.data);
      if (!this.fed && v !== null) this.value = v;
      return;
    }
    if (!this.fed) this.error = r.error;
    this.pending = null;
  }
}
