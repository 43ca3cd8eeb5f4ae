// What a take cost to make: the cost store (shared with the cost settings screen), the month a
// take is counted in, and the meter's texts.
import { causeText, type Reply } from '../core/reply';
import type { Channel } from '../core/channels';

export interface CostTake {
  trackId: string;
  localCost: number;
  engineSeconds: number;
  kwh: number;
  saasEstimate: number;
}

export interface CostSummary {
  currency: string;
  watts: number;
  saasLabel: string;
  takes: CostTake[];
  /** The month's totals. */
  saved?: number;
  localCost?: number;
  kwh?: number;
  saasEstimate?: number;
}

export interface SaasRow {
  id: string;
  label: string;
  pricePerTake: number;
  source: string;
  asOf: string;
}

export interface CostSettings {
  /** The computer's power draw; null uses the estimate. */
  watts?: number | null;
  ratePerKwh?: number;
  currency?: string;
  saasId: string;
  saasTable: SaasRow[];
  [k: string]: unknown;
}

/** What the settings channels answer: the settings and the power estimate beside them. */
export interface CostSettingsView {
  settings: CostSettings;
  estimatedWatts: number;
  estimateBasis: string;
}

export interface PowerEstimate {
  watts: number;
  basis: string;
}

export interface CostApi {
  summary(request: { month: string; utcOffsetMinutes: number }): Promise<Reply<unknown>>;
  settings(): Promise<Reply<unknown>>;
  setSettings(settings: CostSettings): Promise<Reply<unknown>>;
}

const pad2 = (n: number) => String(n).padStart(2, '0');

/** The local year and month of a time, as the summary request and custom rows write it. */
export function monthOf(ms: number): string {
  const d = new Date(ms);
  return `${String(d.getFullYear()).padStart(4, '0')}-${pad2(d.getMonth() + 1)}`;
}

/** The local offset from UTC at that time, in minutes, east positive. */
export function utcOffsetMinutes(ms: number): number {
  const off = -new Date(ms).getTimezoneOffset();
  return off === 0 ? 0 : off;
}

export function moneyText(currency: string, amount: number): string {
  const x = Number.isFinite(amount) ? amount : 0;
  const abs = Math.abs(x);
  const digits = abs > 0 && abs < 0.01 ? 4 : 2;
  return `${x < 0 ? '-' : ''}${currency}${abs.toFixed(digits)}`;
}

export function energyText(kwh: number): string {
  if (!Number.isFinite(kwh) || kwh <= 0) return '0 Wh';
  if (kwh >= 1) return `${kwh.toFixed(2)} kWh`;
  return `${(kwh * 1000).toFixed(1)} Wh`;
}

export function engineTimeText(seconds: number): string {
  const s = Number.isFinite(seconds) ? Math.round(seconds) : 0;
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min ${s % 60} s`;
  return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
}

/** Where the hosted-service price comes from; empty when the chosen service has no row. */
export function priceNote(settings: CostSettings | null): string {
  const row = settings?.saasTable?.find((r) => r.id === settings.saasId);
  if (!row) return '';
  const source = String(row.source ?? '').trim() || 'your own';
  const date = String(row.asOf ?? '').trim() || 'a date you have not entered';
  return `Estimated, based on ${source} prices on ${date}`;
}

export function cloneSettings(settings: CostSettings): CostSettings {
  return { ...settings, saasTable: settings.saasTable.map((r) => ({ ...r })) };
}

/** A new custom service row whose id no row has yet. */
export function blankRow(settings: CostSettings, nowMs: number): SaasRow {
  let n = settings.saasTable.length + 1;
  while (settings.saasTable.some((r) => r.id === `custom-${n}`)) n += 1;
  return { id: `custom-${n}`, label: `My service ${n}`, pricePerTake: 0, source: '', asOf: monthOf(nowMs) };
}

const HIDING = ['not_ported', 'unavailable', 'No handler registered'];

/** A failure text without its leading snake_case code. */
export function costErrorText(error: string): string {
  return error.replace(/^[a-z_]+:\s*/, '');
}

function pageCostApi(): CostApi | null {
  const cost = (globalThis.window?.quarn as unknown as Record<string, unknown> | undefined)?.cost as
    Record<string, unknown> | undefined;
  if (!cost || !['summary', 'settings', 'setSettings'].every((m) => typeof cost[m] === 'function')) return null;
  return cost as unknown as CostApi;
}

export class CostStore {
  #hidden = $state(false);
  settings = $state<CostSettings | null>(null);
  estimate = $state<PowerEstimate | null>(null);
  summaries = $state<Record<string, CostSummary>>({});
  error = $state('');
  saving = $state(false);
  epoch = $state(0);
  #pending = new Map<string, Promise<void>>();
  #settingsLoad: Promise<void> | null = null;

  constructor(private readonly api: () => CostApi | null = pageCostApi) {}

  get unavailable(): boolean {
    return this.#hidden || !this.api();
  }

  /** The reply's data, or null after a failure (kept as the error, or hiding the meter). */
  private async call(run: (api: CostApi) => Promise<Reply<unknown>>): Promise<{ data: unknown } | null> {
    const api = this.api();
    if (!api || this.#hidden) return null;
    let r: Reply<unknown>;
    try {
      r = await run(api);
    } catch (e) {
      r = { ok: false, error: causeText(e) };
    }
    if (!r.ok) {
      if (HIDING.some((h) => r.error.includes(h))) this.#hidden = true;
      else this.error = costErrorText(r.error);
      return null;
    }
    return { data: r.data };
  }

  /** Fetches a month's summary afresh; callers asking for the same month share one call. */
  fetchSummary(month: string, offsetMinutes: number): Promise<void> {
    const running = this.#pending.get(month);
    if (running) return running;
    const epoch = this.epoch;
    const task = (async () => {
      const r = await this.call((api) => api.summary({ month, utcOffsetMinutes: offsetMinutes }));
      // A summary asked for before a settings change was priced with the old settings; the
      // change dropped this call from the pending ones already.
      if (epoch !== this.epoch) return;
      this.#pending.delete(month);
      if (!r) return;
      this.summaries = { ...this.summaries, [month]: r.data as CostSummary };
      this.error = '';
    })();
    this.#pending.set(month, task);
    return task;
  }

  /** The settings channels answer the settings inside a view with the power estimate. */
  private keepView(data: unknown): void {
    const view = data as CostSettingsView;
    this.settings = view.settings;
    this.estimate = { watts: Number(view.estimatedWatts), basis: String(view.estimateBasis ?? '') };
  }

  loadSettings(): Promise<void> {
    if (this.settings) return Promise.resolve();
    this.#settingsLoad ??= (async () => {
      const r = await this.call((api) => api.settings());
      if (r) this.keepView(r.data);
      this.#settingsLoad = null;
    })();
    return this.#settingsLoad;
  }

  async saveSettings(next: CostSettings): Promise<boolean> {
    if (this.saving) return false;
    this.saving = true;
    try {
      const r = await this.call((api) => api.setSettings(next));
      if (!r) return false;
      this.keepView(r.data);
      this.summaries = {};
      this.#pending.clear();
      this.epoch += 1;
      this.error = '';
      return true;
    } finally {
      this.saving = false;
    }
  }
}

export function createCostStore(api?: () => CostApi | null): CostStore {
  return new CostStore(api);
}

/** The page's one cost store. */
export const costMeter: CostStore = createCostStore();

// The channels that answer the cost meter's summary and settings.
declare module '../core/channels' {
  interface Channels {
    'cost:summary': Channel<[request: { month: string; utcOffsetMinutes: number }], CostSummary>;
    'cost:settings': Channel<[], CostSettingsView>;
    'cost:set-settings': Channel<[settings: CostSettings], CostSettingsView>;
  }
}
