// The recommended setup: what is shown for a choice, the licence acknowledgement before any
// download, the packs of a choice in install order, and the live setup view.
import { isObject, type Reply } from '../core/reply';
import type { Catalog } from '../core/install_records';
import { latestVersion } from './catalog';
import type { Channel } from '../core/channels';

export type Backend = 'cuda' | 'vulkan' | 'metal' | 'cpu';

export interface SetupChoice {
  engineId: string;
  stemsId?: string | null;
  model: string;
  quantization: string;
  backend: Backend;
  secondsPer30: number | null;
  measured: boolean;
  licenceNotice: boolean;
}
export interface Recommendation {
  headline: string;
  reason: string;
  choice: SetupChoice | null;
  alternatives: SetupChoice[];
}
export interface SetupView {
  hardware: string;
  installed: string[];
  defaultEngine: string | null;
  recommendation: Recommendation;
}
export interface LicenceNotice {
  model: string;
  spdx: string;
  summary: string;
  revenueCapUsd?: number;
  attribution?: string;
  termsUrl: string;
  revision: string;
}

export const BACKEND_LABELS: Readonly<Record<Backend, string>> = Object.freeze({
  cuda: 'NVIDIA CUDA',
  vulkan: 'Vulkan',
  metal: 'Apple Metal',
  cpu: 'Processor only',
});

export function backendLabel(choice: Pick<SetupChoice, 'backend'>): string {
  return BACKEND_LABELS[choice.backend] ?? choice.backend;
}

export function timeLabel(choice: Pick<SetupChoice, 'secondsPer30' | 'measured'>): string {
  const s = choice.secondsPer30;
  if (s === null || s === undefined) return 'Not measured on this kind of computer yet';
  let amount: string;
  if (s < 60) {
    amount = `about ${s} seconds`;
  } else {
    const m = Math.round(s / 60);
    amount = `about ${m} ${m === 1 ? 'minute' : 'minutes'}`;
  }
  const tail = choice.measured ? ' on a computer like this; the first take is slower' : ' (estimate)';
  return `${amount} per 30 seconds of music${tail}`;
}

/** The plug-in calls an install needs (a subset of `window.quarn.plugins`). */
export interface PluginInstallApi {
  modelLicenses(id: string, version: string): Promise<Reply<LicenceNotice[]>>;
  acknowledgeModelLicense(id: string, version: string, model: string, revision: string): Promise<Reply<unknown>>;
  install(id: string, version: string): Promise<Reply<unknown>>;
}
export type AskLicences = (notices: LicenceNotice[]) => Promise<boolean>;

export const INSTALL_CANCELLED = 'install cancelled';

export async function installWithLicences(
  api: PluginInstallApi,
  id: string,
  version: string,
  ask: AskLicences,
): Promise<Reply<unknown>> {
  const licences = await api.modelLicenses(id, version);
  if (!licences.ok) return licences;
  const notices: LicenceNotice[] = Array.isArray(licences.data) ? licences.data : [];
  if (notices.length > 0) {
    const accepted = await ask(notices);
    if (!accepted) return { ok: false, error: INSTALL_CANCELLED };
    for (const n of notices) {
      const r = await api.acknowledgeModelLicense(id, version, n.model, n.revision);
      if (!r.ok) return r;
    }
  }
  return api.install(id, version);
}

export async function installChoice(
  api: PluginInstallApi,
  catalog: Catalog | null,
  installedIds: readonly string[],
  choice: SetupChoice,
  ask: AskLicences,
): Promise<Reply<{ missing: string[] }>> {
  const packs = [choice.engineId, ...(choice.stemsId ? [choice.stemsId] : [])];
  const missing: string[] = [];
  for (const id of packs) {
    if (installedIds.includes(id)) continue;
    const version = latestVersion(catalog, id);
    if (version === null) {
      missing.push(id);
      continue;
    }
    const r = await installWithLicences(api, id, version, ask);
    if (!r.ok) return r;
  }
  return { ok: true, data: { missing } };
}

/**
 * Follows the setup view: subscribes to hardware changes first (one that arrives before the view
 * is kept and merged into it), then asks for the view. Returns the unsubscribe.
 */
export function liveSetupView(
  request: () => Promise<Reply<SetupView>>,
  subscribe: (listener: (payload: unknown) => void) => () => void,
  get: () => SetupView | null,
  set: (view: SetupView) => void,
  fail: (reply: Reply<never>) => void,
): () => void {
  let early: { hardware: string; recommendation: Recommendation } | null = null;
  let live = true;
  const unsubscribe = subscribe((payload) => {
    if (!isObject(payload) || typeof payload.hardware !== 'string' || !isObject(payload.recommendation)) return;
    const change = {
      hardware: payload.hardware,
      recommendation: payload.recommendation as unknown as Recommendation,
    };
    const current = get();
    if (current) set({ ...current, ...change });
    else early = change;
  });
  request().then((r) => {
    if (!live) return;
    if (!r.ok) {
      fail(r);
      return;
    }
    set(early ? { ...r.data, ...early } : r.data);
    early = null;
  });
  return () => {
    live = false;
    unsubscribe();
  };
}

// The channels that answer the set-up view and the model licences.
declare module '../core/channels' {
  interface Channels {
    'setup:view': Channel<[], SetupView>;
    'setup:reset-to-recommended': Channel<[], SetupView>;
    'plugins:model-licenses': Channel<[id: string, version: string], LicenceNotice[]>;
  }
}
