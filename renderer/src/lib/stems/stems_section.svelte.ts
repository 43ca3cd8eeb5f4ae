// The state of one track's stems section: the track's stem view, the separators, the chosen one,
// the picked set and the one action at a time. Every change of a stem job comes as a Core event
// ("stems:job", the job's view), and one of this track's has the view asked for again at once, so
// the separator's end and the set show as they happen; while a job is active the view is also
// asked for every 800 ms, for the changes an event stream that is reconnecting would miss. That
// polling ends with the first reply without an active job or the first failure. A reply to a
// request older than the newest one accepted, or one arriving after the section closed, is
// dropped.
import { settle, type Reply } from '../core/reply';
import { userMessage } from '../core/user_message';
import {
  exportedText,
  type StemJobView,
  type StemProviderView,
  type StemSetView,
  type StemsSnapshot,
  type TrackStemsView,
} from './stem_text';

export const POLL_MS = 800;
export const CLOCK_MS = 1000;
export const STEMS_FAILED = "Something went wrong with this track's stems. Try again.";

export interface StemsApi {
  track(trackId: string): Promise<Reply<unknown>>;
  snapshot(): Promise<Reply<unknown>>;
  /** providerId is left out of the call when empty. */
  split(trackId: string, providerId: string): Promise<Reply<unknown>>;
  cancel(trackId: string): Promise<Reply<unknown>>;
  remove(trackId: string, setId: string): Promise<Reply<unknown>>;
  exportSet(trackId: string, setId: string): Promise<Reply<unknown>>;
  reveal(trackId: string, setId: string, role: string): Promise<Reply<unknown>>;
  dragOut(trackId: string, setId: string, role: string): Promise<Reply<unknown>>;
  catalogList(): Promise<Reply<unknown>>;
}

/** Subscribes a listener to the Core's stem job events; gives the unsubscribe. */
export type JobEvents = (listener: (job: unknown) => void) => () => void;

export interface SectionTimers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
  now(): number;
}

export const realTimers: SectionTimers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
  now: () => Date.now(),
};

export function isActiveJob(job: StemJobView | null | undefined): boolean {
  return !!job && (job.status === 'queued' || job.status === 'running');
}

function asView(data: unknown): TrackStemsView {
  const d = (data && typeof data === 'object' ? data : {}) as Partial<TrackStemsView>;
  return { sets: Array.isArray(d.sets) ? d.sets : [], job: d.job ?? null };
}

/** The separator a split starts with: the configured default, then htdemucs, then the first. */
export function initialChoice(snapshot: StemsSnapshot): string {
  const ready = (snapshot.providers ?? []).filter((p) => p.ready);
  const preferred = snapshot.settings?.defaultProvider;
  return ready.find((p) => p.id === preferred)?.id ?? ready.find((p) => p.model === 'htdemucs')?.id ?? ready[0]?.id ?? '';
}

export function catalogOffersSeparator(data: unknown): boolean {
  const plugins = (data as { plugins?: unknown } | null)?.plugins;
  if (!Array.isArray(plugins)) return false;
  return plugins.some((p) => {
    const m = (p as { manifest?: { kind?: unknown; capabilities?: unknown } } | null)?.manifest;
    return m?.kind === 'processor' && Array.isArray(m.capabilities) && m.capabilities.includes('stem-split');
  });
}

export class StemsSectionState {
  view = $state<TrackStemsView>({ sets: [] });
  providers = $state<StemProviderView[]>([]);
  chosen = $state('');
  selectedSet = $state('');
  error = $state<string | null>(null);
  /** What the last export of a set wrote and where; empty when none did (a cancelled dialog). */
  exported = $state('');
  busy = $state(false);
  loaded = $state(false);
  offered = $state<boolean | null>(null);
  now = $state(0);

  private poll: unknown = null;
  private clock: unknown = null;
  private unsubscribe: (() => void) | null = null;
  private issued = 0;
  private accepted = 0;
  private disposed = false;

  constructor(
    readonly trackId: string,
    private readonly format: string,
    private readonly api: StemsApi,
    private readonly timers: SectionTimers = realTimers,
    private readonly jobEvents: JobEvents | null = null,
  ) {
    this.now = timers.now();
  }

  get active(): boolean {
    return isActiveJob(this.view.job);
  }
  get currentSet(): StemSetView | null {
    const sets = this.view.sets;
    return sets.find((s) => s.id === this.selectedSet) ?? sets[0] ?? null;
  }
  get readySeparators(): StemProviderView[] {
    return this.providers.filter((p) => p.ready);
  }
  get supported(): boolean {
    return this.format.toLowerCase() === 'wav';
  }
  get chosenProvider(): StemProviderView | null {
    return this.readySeparators.find((p) => p.id === this.chosen) ?? null;
  }

  /** Starts the opening calls, the clock and the job events. */
  async open(): Promise<void> {
    this.clock = this.timers.setInterval(() => {
      this.now = this.timers.now();
    }, CLOCK_MS);
    this.unsubscribe = this.jobEvents?.((job) => this.jobChanged(job)) ?? null;
    await Promise.all([this.refresh(), this.loadSnapshot()]);
    if (!this.disposed) this.loaded = true;
  }

  refresh(): Promise<void> {
    return this.call(() => this.api.track(this.trackId));
  }

  /** A job of this track changed: its view is asked for at once. */
  private jobChanged(job: unknown): void {
    if (this.disposed) return;
    if ((job as { trackId?: unknown } | null)?.trackId !== this.trackId) return;
    void this.refresh();
  }

  private async loadSnapshot(): Promise<void> {
    const r = await settle(() => this.api.snapshot());
    if (this.disposed || !r.ok) return;
    const snapshot = (r.data ?? {}) as StemsSnapshot;
    this.providers = Array.isArray(snapshot.providers) ? snapshot.providers : [];
    if (this.providers.length === 0) void this.checkCatalog();
    this.chosen = initialChoice({ settings: snapshot.settings ?? { backend: 'auto' }, providers: this.providers });
  }

  private async checkCatalog(): Promise<void> {
    const r = await settle(() => this.api.catalogList());
    if (this.disposed) return;
    this.offered = r.ok && catalogOffersSeparator(r.data);
  }

  /** Makes a view call and accepts its reply, unless a newer request's reply came first. */
  private async call(request: () => Promise<Reply<unknown>>): Promise<void> {
    const n = ++this.issued;
    const r = await settle(request);
    if (this.disposed || n < this.accepted) return;
    this.accepted = n;
    this.accept(r);
  }

  private accept(r: Reply<unknown>): void {
    if (!r.ok) {
      this.error = userMessage(r, STEMS_FAILED);
      return;
    }
    const wasActive = this.active;
    this.view = asView(r.data);
    if (wasActive && !this.active && this.view.sets.length > 0) this.selectedSet = this.view.sets[0].id;
    if (this.poll !== null) this.timers.clearTimeout(this.poll);
    this.poll = null;
    if (this.active) {
      this.poll = this.timers.setTimeout(() => {
        this.poll = null;
        void this.refresh();
      }, POLL_MS);
    }
  }

  private async action(request: () => Promise<Reply<unknown>>): Promise<void> {
    if (this.busy || this.disposed) return;
    this.busy = true;
    this.error = null;
    try {
      await this.call(request);
    } finally {
      this.busy = false;
    }
  }

  split(): Promise<void> {
    const chosen = this.chosen;
    return this.action(() => this.api.split(this.trackId, chosen));
  }

  cancel(): Promise<void> {
    return this.action(() => this.api.cancel(this.trackId));
  }

  removeSet(setId: string): Promise<void> {
    return this.action(() => this.api.remove(this.trackId, setId));
  }

  private async gesture(request: () => Promise<Reply<unknown>>): Promise<void> {
    const r = await settle(request);
    if (!this.disposed && !r.ok) this.error = userMessage(r, STEMS_FAILED);
  }

  async exportSet(setId: string): Promise<void> {
    this.exported = '';
    const r = await settle(() => this.api.exportSet(this.trackId, setId));
    if (this.disposed) return;
    if (!r.ok) this.error = userMessage(r, STEMS_FAILED);
    else this.exported = exportedText(r.data);
  }
  reveal(setId: string, role: string): Promise<void> {
    return this.gesture(() => this.api.reveal(this.trackId, setId, role));
  }
  dragOut(setId: string, role: string): Promise<void> {
    return this.gesture(() => this.api.dragOut(this.trackId, setId, role));
  }

  dispose(): void {
    this.disposed = true;
    this.unsubscribe?.();
    this.unsubscribe = null;
    if (this.poll !== null) this.timers.clearTimeout(this.poll);
    if (this.clock !== null) this.timers.clearInterval(this.clock);
    this.poll = null;
    this.clock = null;
  }
}

// ---- what the section shows --------------------------------------------------------------

export const STAGE_TEXTS: Readonly<Record<string, string>> = Object.freeze({
  queued: 'Waiting for the GPU to be free',
  decoding: 'Reading the track',
  loading: 'Loading the model',
  separating: 'Separating stems',
  writing: 'Writing stems',
  verifying: 'Checking stems and measuring BPM and key',
});

export const STEP_ORDER = Object.freeze(['decoding', 'loading', 'separating', 'writing', 'verifying']);

export function stageText(job: StemJobView): string {
  const key = job.stage ?? job.status;
  return Object.hasOwn(STAGE_TEXTS, key) ? STAGE_TEXTS[key] : 'Working';
}

/** Minutes and two-digit seconds since the job was made, never below 0:00. */
export function elapsedText(job: StemJobView, now: number): string {
  const seconds = Math.max(0, Math.floor((now - job.createdAt) / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}

export function percentOf(job: StemJobView): number | null {
  if (job.status === 'queued') return null;
  const p = Number.isFinite(job.progress) ? job.progress : 0;
  return Math.round(p * 100);
}

export function stepMarks(job: StemJobView): { name: string; state: 'done' | 'current' | 'todo' }[] {
  const at = STEP_ORDER.indexOf(job.stage ?? '');
  return STEP_ORDER.map((name, i) => ({
    name,
    state: at < 0 ? 'todo' : i < at ? 'done' : i === at ? 'current' : 'todo',
  }));
}

export function setChoiceLabel(set: StemSetView): string {
  return `${new Date(set.createdAt).toLocaleString()} (${set.modelLabel})`;
}

export function separatorChoiceLabel(p: StemProviderView): string {
  return `${p.label}: ${(p.stems ?? []).length} stems`;
}

export type ControlsBlock =
  | { kind: 'unsupported'; format: string }
  | { kind: 'starting' }
  | { kind: 'none-installed'; offered: boolean | null }
  | { kind: 'split' };

/** Which controls show below the set area, or none while a job runs or loading goes on. */
export function controlsBlock(s: {
  active: boolean;
  loaded: boolean;
  supported: boolean;
  format: string;
  providers: StemProviderView[];
  offered: boolean | null;
}): ControlsBlock | null {
  if (s.active || !s.loaded) return null;
  if (!s.supported) return { kind: 'unsupported', format: s.format.toUpperCase() };
  if (s.providers.length > 0 && !s.providers.some((p) => p.ready)) return { kind: 'starting' };
  if (s.providers.length === 0) return { kind: 'none-installed', offered: s.offered };
  return { kind: 'split' };
}
