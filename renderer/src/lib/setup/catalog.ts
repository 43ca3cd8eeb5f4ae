// Plug-in catalog functions shared by the setup card and the Plugins screen.
import { causeText, userMessage } from '../core/user_message';
import type { Channel } from '../core/channels';
import type { Catalog, CatalogEntry, ExecutableOverride, PluginManifest } from '../core/install_records';

/** The Core's text for a build that has no plug-in catalog at all (no catalog key or address):
 * no connection problem, and trying again does not mend it. */
export const NO_CATALOG = 'No plug-in catalog is configured for this build.';

/** The text a screen shows for a failed catalog listing or install: a build without a catalog
 * in the Core's words, anything else as `userMessage` gives it. */
export function catalogMessage(cause: unknown, fallback: string): string {
  return causeText(cause) === NO_CATALOG ? NO_CATALOG : userMessage(cause, fallback);
}

export interface InstalledPlugin {
  id: string;
  activeVersion: string | null;
  versions: string[];
}
export interface HostPlatform {
  os: string;
  arch: string;
}
export interface PluginRow {
  id: string;
  name: string;
  kind: string;
  latest: string;
  activeVersion: string | null;
  installedVersions: string[];
  analysisCapabilities: string[];
  unavailable: string | null;
}

function numbers(version: string): number[] {
  const core = version.split('-')[0];
  const parts = core.split('.');
  return [0, 1, 2].map((i) => {
    const n = Number.parseInt(parts[i] ?? '', 10);
    return Number.isFinite(n) ? n : 0;
  });
}

export function compareSemver(a: string, b: string): number {
  const na = numbers(a);
  const nb = numbers(b);
  for (let i = 0; i < 3; i++) if (na[i] !== nb[i]) return na[i] < nb[i] ? -1 : 1;
  const preA = a.includes('-');
  const preB = b.includes('-');
  if (preA !== preB) return preA ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

function entries(catalog: Catalog | null | undefined): CatalogEntry[] {
  return Array.isArray(catalog?.plugins) ? catalog.plugins.filter((e) => e && typeof e.manifest?.id === 'string') : [];
}

export function latestManifest(catalog: Catalog | null | undefined, id: string): PluginManifest | null {
  let best: PluginManifest | null = null;
  for (const e of entries(catalog)) {
    if (e.manifest.id !== id || typeof e.manifest.version !== 'string') continue;
    if (!best || compareSemver(e.manifest.version, best.version) > 0) best = e.manifest;
  }
  return best;
}

export function latestVersion(catalog: Catalog | null | undefined, id: string): string | null {
  return latestManifest(catalog, id)?.version ?? null;
}

const SCRIPT = /\.(js|cjs|mjs)$/i;

function perPlatformEntries(exe: PluginManifest['executable']): ExecutableOverride[] {
  const p = exe?.platforms;
  return Array.isArray(p) ? p : [];
}

/** The platforms a manifest runs on, or null for any platform. */
export function manifestPlatforms(m: PluginManifest): string[] | null {
  if (Array.isArray(m.platforms) && m.platforms.length > 0) return m.platforms;
  const exe = m.executable;
  if (!exe) return null;
  const perPlatform = perPlatformEntries(exe);
  if (perPlatform.length > 0) return null;
  const bins = [exe.bin, ...perPlatform.map((e) => e?.bin)].filter((b): b is string => typeof b === 'string');
  if (bins.length === 0 || bins.every((b) => SCRIPT.test(b))) return null;
  return ['win32-x64'];
}

const OS_NAMES: Record<string, string> = { win32: 'Windows', darwin: 'macOS', linux: 'Linux' };

export function describePlatform(platform: string): string {
  const dash = platform.indexOf('-');
  const os = dash < 0 ? platform : platform.slice(0, dash);
  const name = OS_NAMES[os] ?? os;
  if (dash < 0) return name;
  const arch = platform.slice(dash + 1);
  if (os === 'darwin') return `${name} ${arch === 'arm64' ? '(Apple Silicon)' : '(Intel)'}`;
  return `${name} ${arch}`;
}

export function platformSupportError(m: PluginManifest, host: HostPlatform): string | null {
  const platforms = manifestPlatforms(m);
  if (!platforms) return null;
  const hostText = `${host.os}-${host.arch}`;
  if (platforms.some((p) => p === host.os || p === hostText)) return null;
  return `${m.name ?? m.id} ${m.version} is available for ${platforms.map(describePlatform).join(', ')} only; this computer is ${describePlatform(hostText)}.`;
}

const ANALYSIS = ['bpm-detect', 'key-detect'];

function analysisCapabilities(m: PluginManifest | null): string[] {
  const caps = Array.isArray(m?.capabilities) ? (m.capabilities as unknown[]) : [];
  return ANALYSIS.filter((c) => caps.includes(c));
}

export function buildRows(
  catalog: Catalog | null | undefined,
  installed: readonly InstalledPlugin[],
  host?: HostPlatform | null,
): PluginRow[] {
  const ids: string[] = [];
  for (const e of entries(catalog)) if (!ids.includes(e.manifest.id)) ids.push(e.manifest.id);
  for (const p of installed) if (!ids.includes(p.id)) ids.push(p.id);
  const rows = ids.map((id): PluginRow => {
    const m = latestManifest(catalog, id);
    const inst = installed.find((p) => p.id === id);
    return {
      id,
      name: m?.name || id,
      kind: m?.kind || 'plugin',
      latest: m?.version ?? inst?.activeVersion ?? '',
      activeVersion: inst?.activeVersion ?? null,
      installedVersions: inst ? [...inst.versions] : [],
      analysisCapabilities: analysisCapabilities(m),
      unavailable: m && host ? platformSupportError(m, host) : null,
    };
  });
  return rows.sort((a, b) => a.name.localeCompare(b.name));
}

export const isInstalled = (row: PluginRow) => row.activeVersion !== null;
export const isUpdatable = (row: PluginRow) =>
  isInstalled(row) && row.latest !== '' && row.latest !== row.activeVersion && !row.installedVersions.includes(row.latest);
export const isRollbackable = (row: PluginRow) => row.installedVersions.length > 1;
/** The version "Roll back" moves to: the highest installed one other than the active one. */
export function rollbackTarget(row: PluginRow): string | null {
  let best: string | null = null;
  for (const v of row.installedVersions) if (v !== row.activeVersion && (best === null || compareSemver(v, best) > 0)) best = v;
  return best;
}

// The channels that answer the catalog's and the installed packs' records.
declare module '../core/channels' {
  interface Channels {
    'catalog:list': Channel<[], Catalog>;
    'plugins:list': Channel<[], InstalledPlugin[]>;
    'plugins:install': Channel<[id: string, version: string], InstalledPlugin>;
    'plugins:rollback': Channel<[id: string], InstalledPlugin>;
  }
}
