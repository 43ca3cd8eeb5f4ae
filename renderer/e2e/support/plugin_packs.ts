// The Core's plug-in pack, install queue and processor channels over the stub Core, with state:
// installs run one at a time through a queue that pushes its snapshots and progress records,
// wait for the test to let them finish (or for a cancel), and the store, the model licence
// acknowledgements and the processor settings change as the Core's would.
import type { Envelope, StubCore } from './stub_core';

export interface Notice {
  spdx: string;
  model: string;
  summary: string;
  termsUrl: string;
  revision: string;
  commercial?: string;
  revenueCapUsd?: number;
  attribution?: string;
}
export interface Manifest {
  id: string;
  name: string;
  version: string;
  kind: string;
  capabilities?: string[];
  modelLicenses?: Notice[];
  /** Byte sizes of the pack's assets, for the progress records. */
  assets?: number[];
}
interface Entry {
  id: string;
  version: string;
  phase: 'queued' | 'installing';
  position: number;
}
interface History {
  id: string;
  version: string;
  outcome: 'completed' | 'cancelled' | 'failed';
  finishedAt: number;
  message?: string;
}
type Outcome = 'completed' | 'cancelled';
interface Job {
  id: string;
  version: string;
  manifest: Manifest;
  /** Ends the running transfer; set while the job runs. */
  release: (outcome: Outcome) => void;
  /** Hands the waiting install call its outcome. */
  settle: (outcome: Outcome) => void;
  done: Promise<Outcome>;
}

function makeJob(id: string, version: string, manifest: Manifest): Job {
  let settle!: (o: Outcome) => void;
  const done = new Promise<Outcome>((resolve) => (settle = resolve));
  return { id, version, manifest, release: () => {}, settle, done };
}
export interface Provider {
  id: string;
  name: string;
  version: string;
  capabilities: string[];
  runtime: string;
  legalStatus: string;
  requiresAcknowledgement: boolean;
  acknowledged: boolean;
  detail: Record<string, unknown> & { evaluation?: { upstreamRevision: string; [key: string]: unknown } };
}

const ok = (data: unknown): Envelope => ({ ok: true, data });
const fail = (error: string): Envelope => ({ ok: false, error });
const text = (v: unknown) => (v === undefined || v === null ? 'null' : String(v));

function semver(v: string): number[] {
  return v
    .split('-')[0]
    .split('.')
    .map((p) => Number.parseInt(p, 10) || 0);
}
function compare(a: string, b: string): number {
  const x = semver(a);
  const y = semver(b);
  for (let i = 0; i < 3; i++) if ((x[i] ?? 0) !== (y[i] ?? 0)) return (x[i] ?? 0) - (y[i] ?? 0);
  return a < b ? -1 : a > b ? 1 : 0;
}

export class PluginPackCore {
  readonly installed = new Map<string, { active: string | null; versions: string[] }>();
  readonly acknowledgements: Record<string, unknown>[] = [];
  readonly health: Record<string, { running: boolean; port: number; version: string | null; breakerOpen: boolean }> = {};
  readonly history: History[] = [];
  private running: Job | null = null;
  private readonly waiting: Job[] = [];
  private readonly waiters = new Map<string, () => void>();
  private nextPort = 41000;
  defaults: Record<string, string> = {};
  readonly processorAcks: Record<string, { version: string; upstreamRevision: string; acknowledgedAt: number }> = {};

  constructor(
    private readonly stub: StubCore,
    readonly catalog: Manifest[],
    readonly providers: Provider[] = [],
  ) {
    this.attach();
  }

  /** Lets the running install of a pack finish. */
  finish(id: string): void {
    if (this.running?.id !== id) throw new Error(`${id} is not installing`);
    this.running.release('completed');
  }

  /** Resolves once the pack's install is running and has reported progress. */
  waitForProgress(id: string): Promise<void> {
    if (this.running?.id === id) return Promise.resolve();
    return new Promise((resolve) => this.waiters.set(id, resolve));
  }

  private snapshot() {
    const entries: Entry[] = [];
    if (this.running) entries.push({ id: this.running.id, version: this.running.version, phase: 'installing', position: 0 });
    const offset = this.running ? 1 : 0;
    this.waiting.forEach((j, i) => entries.push({ id: j.id, version: j.version, phase: 'queued', position: i + offset }));
    return { entries, history: [...this.history] };
  }

  private emit(): void {
    this.stub.push('plugins:install-queue', this.snapshot());
  }

  private status(id: string) {
    const pack = this.installed.get(id);
    return pack ? { id, activeVersion: pack.active, versions: [...pack.versions].sort(compare) } : null;
  }

  private pendingNotices(m: Manifest): Notice[] {
    return (m.modelLicenses ?? []).filter(
      (n) => !this.acknowledgements.some((a) => a.pluginId === m.id && a.model === n.model && a.revision === n.revision),
    );
  }

  private manifest(id: string, version: string): Manifest | null {
    return this.catalog.find((m) => m.id === id && m.version === version) ?? null;
  }

  private settings() {
    const installed = this.providers.filter((p) => p.runtime === 'built-in' || this.installed.get(p.id)?.active);
    return {
      defaults: Object.fromEntries(Object.entries(this.defaults).sort()),
      providers: installed.map(({ detail: _, ...view }) => ({
        ...view,
        acknowledged: this.processorAcks[view.id]?.version === view.version,
      })),
      acknowledgements: Object.fromEntries(Object.entries(this.processorAcks).sort()),
    };
  }

  private async runJob(job: Job): Promise<void> {
    const outcome = new Promise<Outcome>((resolve) => (job.release = resolve));
    this.running = job;
    this.emit();
    const assets = job.manifest.assets ?? [4 * 1024 * 1024];
    const overallTotal = assets.reduce((a, b) => a + b, 0);
    // The first asset arrives at once, the rest waits for the test.
    const received = assets[0];
    this.stub.push('plugins:install-progress', {
      id: job.id,
      version: job.version,
      asset: 'weights.bin',
      assetIndex: 0,
      assetCount: assets.length,
      received,
      total: assets[0],
      overallReceived: received,
      overallTotal,
      percent: (received / overallTotal) * 100,
    });
    this.waiters.get(job.id)?.();
    this.waiters.delete(job.id);
    const result = await outcome;
    if (result === 'completed') {
      this.stub.push('plugins:install-progress', {
        id: job.id,
        version: job.version,
        asset: 'weights.bin',
        assetIndex: assets.length - 1,
        assetCount: assets.length,
        received: assets[assets.length - 1],
        total: assets[assets.length - 1],
        overallReceived: overallTotal,
        overallTotal,
        percent: 100,
      });
      const pack = this.installed.get(job.id) ?? { active: null, versions: [] };
      if (!pack.versions.includes(job.version)) pack.versions.push(job.version);
      pack.active = job.version;
      this.installed.set(job.id, pack);
      this.health[job.id] = { running: true, port: this.nextPort++, version: job.version, breakerOpen: false };
    }
    this.history.unshift({ id: job.id, version: job.version, outcome: result, finishedAt: Date.now() });
    this.history.splice(12);
    this.running = null;
    const next = this.waiting.shift();
    this.emit();
    job.settle(result);
    if (next) void this.runJob(next);
  }

  private attach(): void {
    const s = this.stub;
    s.on('catalog:list', () =>
      ok({
        schemaVersion: 2,
        generatedAt: '2026-12-01T00:00:00Z',
        plugins: this.catalog.map(({ assets: _, ...manifest }) => ({ manifest })),
      }),
    );
    s.on('plugins:list', () => ok([...this.installed.keys()].sort().map((id) => this.status(id))));
    s.on('plugins:install-queue', () => ok(this.snapshot()));
    s.on('plugins:health', () => ok(Object.fromEntries(Object.entries(this.health).sort())));
    s.on('plugins:model-licenses', ([id, version]) => {
      const m = this.manifest(text(id), text(version));
      if (!m) return fail(`plugin ${text(id)}@${text(version)} is not in the signed catalog`);
      return ok(this.pendingNotices(m));
    });
    s.on('plugins:acknowledge-model-license', ([id, version, model, revision]) => {
      const m = this.manifest(text(id), text(version));
      if (!m) return fail(`plugin ${text(id)}@${text(version)} is not in the signed catalog`);
      const made = (m.modelLicenses ?? [])
        .filter((n) => n.model === text(model) && n.revision === text(revision))
        .map((n) => ({ pluginId: m.id, model: n.model, revision: n.revision, spdx: n.spdx, acknowledgedAt: Date.now() }));
      if (made.length === 0) return fail('that licence notice is not in the signed manifest');
      this.acknowledgements.push(...made);
      return ok(made);
    });
    s.on('plugins:model-license-log', () => ok(this.acknowledgements));
    s.on('plugins:install', async ([rawId, rawVersion]) => {
      const id = text(rawId);
      const version = text(rawVersion);
      if (this.running?.id === id || this.waiting.some((j) => j.id === id)) return fail('plugin install is already queued');
      const m = this.manifest(id, version);
      if (!m) return fail(`plugin ${id}@${version} is not in the signed catalog`);
      if (this.pendingNotices(m).length > 0) {
        return fail(`license-acknowledgement-required: read the model licence of ${id} ${version} before downloading`);
      }
      const job = makeJob(id, version, m);
      if (this.running) {
        this.waiting.push(job);
        this.emit();
      } else {
        this.stub.push('plugins:install-queue', {
          entries: [{ id, version, phase: 'queued', position: 0 }],
          history: [...this.history],
        });
        void this.runJob(job);
      }
      const outcome = await job.done;
      return outcome === 'completed' ? ok(this.status(id)) : fail('install cancelled');
    });
    s.on('plugins:cancel-install', ([rawId]) => {
      const id = text(rawId);
      if (this.running?.id === id) {
        this.running.release('cancelled');
      } else {
        const i = this.waiting.findIndex((j) => j.id === id);
        if (i >= 0) {
          const [job] = this.waiting.splice(i, 1);
          this.history.unshift({ id, version: job.version, outcome: 'cancelled', finishedAt: Date.now() });
          this.emit();
          job.settle('cancelled');
        }
      }
      return ok(null);
    });
    s.on('plugins:rollback', ([rawId]) => {
      const id = text(rawId);
      const pack = this.installed.get(id);
      if (!pack) return fail(`rollback failed: plugin ${id} is not installed`);
      const others = [...pack.versions].sort(compare).filter((v) => v !== pack.active);
      const target = others[others.length - 1];
      if (!target) return fail(`rollback failed: no other version to roll back to for ${id}`);
      pack.active = target;
      if (this.health[id]) this.health[id].version = target;
      return ok(this.status(id));
    });
    s.on('plugins:remove', ([rawId]) => {
      const id = text(rawId);
      if (!this.installed.delete(id)) return fail(`remove failed: plugin ${id} is not installed`);
      delete this.health[id];
      return ok(null);
    });
    s.on('processors:settings', () => ok(this.settings()));
    s.on('processors:detail', ([rawId]) => {
      const id = rawId === null || rawId === undefined ? '' : String(rawId);
      const p = this.settings().providers.find((v) => v.id === id);
      const full = this.providers.find((v) => v.id === id);
      return ok(p && full ? { ...p, ...full.detail } : null);
    });
    s.on('processors:acknowledge', ([rawId]) => {
      const id = rawId === null || rawId === undefined ? '' : String(rawId);
      const p = this.providers.find((v) => v.id === id);
      if (!p) return fail('processor is unavailable');
      if (!p.detail.evaluation) return fail('processor has no evaluation disclosure');
      this.processorAcks[id] = {
        version: p.version,
        upstreamRevision: p.detail.evaluation.upstreamRevision,
        acknowledgedAt: Date.now(),
      };
      return ok(this.settings());
    });
    s.on('processors:set-default', ([capability, rawId]) => {
      if (capability !== 'bpm-detect' && capability !== 'key-detect') return ok(this.settings());
      const id = typeof rawId === 'string' ? rawId : '';
      const p = this.settings().providers.find((v) => v.id === id && v.capabilities.includes(capability));
      if (!p) return fail('selected processor is unavailable for this capability');
      if (p.requiresAcknowledgement && !p.acknowledged)
        return fail('processor acknowledgement is required before private evaluation');
      this.defaults[capability] = id;
      return ok(this.settings());
    });
  }
}
