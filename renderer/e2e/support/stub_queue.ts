// A generation queue for the stub Core: the queue channels change one in-memory document, answer
// the new snapshot and push it as the Core does.
import type { Envelope, StubCore } from './stub_core';

export interface StubEntry {
  id: string;
  status: string;
  request: Record<string, unknown>;
  startedAt?: number;
  job?: Record<string, unknown>;
  error?: { code: string; message: string };
  comparison?: { groupId: string; blindLabel: string; revealed: boolean };
}

export class StubQueue {
  entries: StubEntry[] = [];
  paused = false;
  pauseReason: string | undefined;
  private n = 0;

  constructor(readonly core: StubCore) {
    const change = (f: (args: unknown[]) => string | null) => (args: unknown[]) => {
      const error = f(args);
      if (error) return { ok: false, error } as Envelope;
      return this.publish();
    };
    core
      .on('queue:snapshot', () => ({ ok: true, data: this.snapshot() }))
      .on(
        'queue:enqueue',
        change(([req]) => this.add(req as Record<string, unknown>)),
      )
      .on(
        'queue:enqueue-takes',
        change(([req, count]) => {
          for (let i = 0; i < Number(count); i++) this.add({ ...(req as object), seed: 100 + i });
          return null;
        }),
      )
      .on(
        'queue:pause',
        change(() => ((this.paused = true), null)),
      )
      .on(
        'queue:resume',
        change(() => ((this.paused = false), (this.pauseReason = undefined), null)),
      )
      .on(
        'queue:cancel',
        change(() => {
          const run = this.running();
          if (run) run.status = 'cancelled';
          this.paused = true;
          return null;
        }),
      )
      .on(
        'queue:clear',
        change(() => ((this.entries = this.entries.filter((e) => e.status === 'pending' || e.status === 'running')), null)),
      )
      .on(
        'queue:move',
        change(([id, pos]) => {
          const waiting = this.entries.filter((e) => e.status === 'pending');
          const from = waiting.findIndex((e) => e.id === id);
          if (from < 0) return `queue entry ${id} is not pending`;
          const [moved] = waiting.splice(from, 1);
          waiting.splice(Math.max(0, Math.min(waiting.length, Number(pos))), 0, moved);
          const others = this.entries.filter((e) => e.status !== 'pending');
          this.entries = [...others, ...waiting];
          return null;
        }),
      )
      .on(
        'queue:remove',
        change(([id]) => {
          const e = this.entries.find((x) => x.id === id && x.status === 'pending');
          if (!e) return `queue entry ${id} is not pending`;
          this.entries = this.entries.filter((x) => x !== e);
          return null;
        }),
      )
      .on(
        'queue:duplicate',
        change(([id]) => {
          const e = this.entries.find((x) => x.id === id && x.status === 'pending');
          if (!e) return `queue entry ${id} is not pending`;
          this.add({ ...e.request });
          return null;
        }),
      )
      .on(
        'queue:edit',
        change(([id, req]) => {
          const e = this.entries.find((x) => x.id === id && x.status === 'pending');
          if (!e) return `queue entry ${id} is not pending`;
          e.request = req as Record<string, unknown>;
          return null;
        }),
      );
  }

  add(request: Record<string, unknown>): null {
    this.entries.push({ id: `e${++this.n}`, status: 'pending', request });
    return null;
  }

  running(): StubEntry | undefined {
    return this.entries.find((e) => e.status === 'running');
  }

  /** Starts the first waiting take, as the Core's pump does. */
  start(job: Record<string, unknown> = { status: 'queued', progress: 0 }): StubEntry {
    const e = this.entries.find((x) => x.status === 'pending')!;
    e.status = 'running';
    e.startedAt = Date.now();
    e.job = job;
    this.publish();
    return e;
  }

  snapshot() {
    const run = this.running();
    return {
      version: 1,
      paused: this.paused,
      ...(this.pauseReason ? { pauseReason: this.pauseReason } : {}),
      entries: this.entries,
      ...(run ? { activeId: run.id } : {}),
      pendingCount: this.entries.filter((e) => e.status === 'pending').length,
    };
  }

  publish(): Envelope {
    const data = JSON.parse(JSON.stringify(this.snapshot()));
    this.core.push('queue:snapshot', data);
    return { ok: true, data };
  }
}
