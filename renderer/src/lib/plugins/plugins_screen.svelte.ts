// The Plugins screen's state: the rows of the catalog and the installed packs, processor
// providers, sidecar health, the install queue and live progress, and the one runner every pack
// action goes through.
import type { QuarnApi } from '../core/client';
import { isObject, type Reply } from '../core/reply';
import { userMessage } from '../core/user_message';
import { EMPTY_SETTINGS, type ProcessorSettings } from '../processors/providers';
import type { Catalog } from '../core/install_records';
import { buildRows, catalogMessage, type HostPlatform, type InstalledPlugin, type PluginRow } from '../setup/catalog';
import { INSTALL_CANCELLED, installWithLicences, type LicenceNotice } from '../setup/setup';
import type { AppInfo } from '../core/types';
import {
  EMPTY_SNAPSHOT,
  asProgress,
  asSnapshot,
  type InstallProgress,
  type InstallQueueEntry,
  type InstallQueueSnapshot,
  type SidecarHealth,
} from '../core/install_records';

export const LOAD_FAILED = "Plugins couldn't be loaded. Check your connection and try again.";
export const OP_FAILED = "That plugin action didn't finish. Try again.";

export type PluginFilter = 'all' | 'analysis';

/** A removal waiting for the user's yes: every installed version of the pack goes. */
export interface RemoveRequest {
  id: string;
  name: string;
  versions: string[];
}

/** What a confirmed removal deletes, in the user's words. */
export function removeMessage(r: RemoveRequest): string {
  const what =
    r.versions.length > 1
      ? `every installed version of ${r.name} (${r.versions.join(', ')})`
      : r.versions.length === 1
        ? `${r.name} ${r.versions[0]}`
        : r.name;
  return `This deletes ${what} from this computer. You can install it again from the catalog.`;
}

function isPackRecord(v: unknown): v is InstalledPlugin {
  return isObject(v) && typeof v.id === 'string';
}

export interface LicenceRequest {
  pluginName: string;
  notices: LicenceNotice[];
  answer: (accepted: boolean) => void;
}

type Api = Pick<QuarnApi, 'app' | 'catalog' | 'plugins' | 'processors'>;

function hostOf(info: Reply<AppInfo>): HostPlatform | null {
  if (!info.ok || !isObject(info.data) || info.data.packaged !== true) return null;
  return { os: String(info.data.platform), arch: String(info.data.arch) };
}

export class PluginsScreen {
  rows = $state<PluginRow[]>([]);
  settings = $state<ProcessorSettings>(EMPTY_SETTINGS);
  filter = $state<PluginFilter>('all');
  health = $state<Record<string, SidecarHealth>>({});
  loading = $state(false);
  error = $state<string | null>(null);
  /** The last catalog the Core gave; none until one loads. */
  private catalog: Catalog | null = null;
  busy = $state<Set<string>>(new Set());
  progress = $state<Record<string, InstallProgress>>({});
  snapshot = $state<InstallQueueSnapshot>(EMPTY_SNAPSHOT);
  licence = $state<LicenceRequest | null>(null);
  /** What the last action did, once it succeeded. */
  notice = $state<string | null>(null);
  pendingRemove = $state<RemoveRequest | null>(null);

  constructor(private readonly api: () => Api) {}

  get providers() {
    return Array.isArray(this.settings.providers) ? this.settings.providers : [];
  }

  get providerIds(): Set<string> {
    return new Set(this.providers.map((p) => p.id));
  }

  /** Plug-in cards: every row that is not a processor provider, through the filter. */
  get visibleRows(): PluginRow[] {
    const providers = this.providerIds;
    return this.rows.filter((r) => !providers.has(r.id) && (this.filter === 'all' || r.analysisCapabilities.length > 0));
  }

  get names(): Record<string, string> {
    const names: Record<string, string> = {};
    for (const p of this.providers) names[p.id] = p.name;
    for (const r of this.rows) names[r.id] = r.name;
    return names;
  }

  queueEntry(id: string): InstallQueueEntry | null {
    return this.snapshot.entries.find((e) => e.id === id) ?? null;
  }

  rowOf(id: string): PluginRow | null {
    return this.rows.find((r) => r.id === id) ?? null;
  }

  isBusy(id: string): boolean {
    return this.busy.has(id);
  }

  /** Lists everything again; answers the error it set, or null. */
  async refresh(): Promise<string | null> {
    this.loading = true;
    this.error = null;
    const api = this.api();
    const [info, catalog, installed, health, settings, queue] = await Promise.all([
      api.app.getInfo(),
      api.catalog.list(),
      api.plugins.listInstalled(),
      api.plugins.health(),
      api.processors.settings(),
      api.plugins.installQueue(),
    ]);
    this.loading = false;
    this.health = health.ok && isObject(health.data) ? health.data : {};
    if (settings.ok && isObject(settings.data)) this.settings = settings.data;
    if (queue.ok) this.snapshot = asSnapshot(queue.data) ?? this.snapshot;
    if (!installed.ok) {
      this.error = userMessage(installed, LOAD_FAILED);
      return this.error;
    }
    if (catalog.ok) this.catalog = catalog.data;
    const packs = Array.isArray(installed.data) ? installed.data : [];
    // The installed packs are on this computer: an unreachable catalog must not hide them (nor
    // their Remove and Roll back), so they are merged with the last catalog that did load.
    this.rows = buildRows(this.catalog, packs, hostOf(info));
    if (!catalog.ok) {
      this.error = catalogMessage(catalog, LOAD_FAILED);
      return this.error;
    }
    return null;
  }

  onProgress(payload: unknown): void {
    const p = asProgress(payload);
    if (p) this.progress = { ...this.progress, [p.id]: p };
  }

  onQueue(payload: unknown): void {
    const s = asSnapshot(payload);
    if (!s) return;
    this.snapshot = s;
    // The queue lists an install until it ends, and the last progress record of an install is
    // sent before the snapshot that drops it; progress of a pack the queue no longer lists is
    // stale and would leave a finished card showing a transfer.
    const listed = new Set(s.entries.map((e) => e.id));
    const stale = Object.keys(this.progress).filter((id) => !listed.has(id) && !this.busy.has(id));
    if (stale.length > 0) {
      const next = { ...this.progress };
      for (const id of stale) delete next[id];
      this.progress = next;
    }
  }

  /** Runs one pack action: busy while it runs, its error shown unless a refresh failed after it. */
  async run(id: string, action: () => Promise<Reply<unknown>>): Promise<Reply<unknown>> {
    this.busy = new Set(this.busy).add(id);
    this.error = null;
    this.notice = null;
    let result: Reply<unknown>;
    try {
      result = await action();
    } catch (e) {
      result = { ok: false, error: e instanceof Error ? e.message : String(e) };
    }
    const busy = new Set(this.busy);
    busy.delete(id);
    this.busy = busy;
    if (id in this.progress) {
      const { [id]: _, ...rest } = this.progress;
      this.progress = rest;
    }
    const actionError = result.ok || result.error === INSTALL_CANCELLED ? null : catalogMessage(result, OP_FAILED);
    const refreshError = await this.refresh();
    this.error = refreshError ?? actionError;
    return result;
  }

  private askLicences(pluginName: string, notices: LicenceNotice[]): Promise<boolean> {
    return new Promise((resolve) => {
      this.licence = {
        pluginName,
        notices,
        answer: (accepted) => {
          this.licence = null;
          resolve(accepted);
        },
      };
    });
  }

  /** Install and update are one action: the row's latest version, licences first. */
  async install(id: string): Promise<void> {
    const row = this.rowOf(id);
    if (!row || row.latest === '') return;
    await this.run(id, () =>
      installWithLicences(this.api().plugins, id, row.latest, (notices) => this.askLicences(row.name, notices)),
    );
  }

  /** Moves the pack to its other version and says which one it runs now. */
  async rollback(id: string): Promise<void> {
    const name = this.names[id] ?? id;
    const from = this.rowOf(id)?.activeVersion ?? null;
    const r = await this.run(id, () => this.api().plugins.rollback(id));
    if (!r.ok) return;
    const to = isPackRecord(r.data) ? r.data.activeVersion : null;
    if (to)
      this.notice = from && from !== to ? `${name} is now on version ${to} (was ${from}).` : `${name} is now on version ${to}.`;
  }

  /** Asks first: removing a pack deletes every version it has on disk. */
  askRemove(id: string): void {
    const row = this.rowOf(id);
    this.pendingRemove = { id, name: this.names[id] ?? id, versions: row ? [...row.installedVersions] : [] };
  }

  cancelRemove(): void {
    this.pendingRemove = null;
  }

  async confirmRemove(): Promise<void> {
    const pending = this.pendingRemove;
    if (!pending) return;
    this.pendingRemove = null;
    const r = await this.remove(pending.id);
    if (r.ok) this.notice = `Removed ${pending.name} from this computer.`;
  }

  remove(id: string): Promise<Reply<unknown>> {
    return this.run(id, () => this.api().plugins.remove(id));
  }

  /** Not through the runner: the pending install's own action ends with "install cancelled". */
  async cancel(id: string): Promise<void> {
    await this.api().plugins.cancelInstall(id);
  }

  /** What a provider card may offer, from the pack row of the same id. */
  providerActions(providerId: string, providerVersion: string) {
    const row = this.rowOf(providerId);
    return {
      update: row !== null && row.latest !== '' && row.latest !== providerVersion && !row.installedVersions.includes(row.latest),
      rollback: row !== null && row.installedVersions.length > 1,
      remove: row !== null,
    };
  }
}
