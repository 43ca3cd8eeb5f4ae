// Which engine state the Home screen shows, and its update line.
import type { EngineInfo, UpdateStatus } from '../core/types';

export type EngineStateId =
  'loading' | 'failed' | 'no-engine' | 'engine-skipped' | 'runtime-error' | 'ready' | 'on-demand' | 'starting';

export interface EngineStateCopy {
  id: EngineStateId;
  heading: string;
  lead: string;
  note: string;
  alert: boolean;
}

const COPY: Record<EngineStateId, EngineStateCopy> = {
  loading: {
    id: 'loading',
    heading: 'The shell is awake.',
    lead: 'Checking your local workstation.',
    note: 'Reading the installed engine and its live runtime capabilities.',
    alert: false,
  },
  failed: {
    id: 'failed',
    heading: 'Engine status is unavailable.',
    lead: 'The shell could not read the local engine state.',
    note: 'Reopen Quarn to try again. If the problem continues, check the engine from Plugins.',
    alert: true,
  },
  'no-engine': {
    id: 'no-engine',
    heading: 'The shell is awake.',
    lead: 'Install the engine pack to get started.',
    note: 'Quarn picked an engine for this computer. Set it up below, or open Plugins to choose another, then use Create to compose and render a track.',
    alert: false,
  },
  'engine-skipped': {
    id: 'engine-skipped',
    heading: 'The engine did not start.',
    lead: 'An engine pack is installed, but it cannot run on this copy of Quarn.',
    note: 'Open Plugins to install a version of the engine that runs here, or update Quarn.',
    alert: true,
  },
  'runtime-error': {
    id: 'runtime-error',
    heading: 'The engine needs attention.',
    lead: 'The engine is installed, but its runtime profile could not be verified.',
    note: 'Restart the engine from Plugins, or reinstall the engine pack.',
    alert: true,
  },
  ready: {
    id: 'ready',
    heading: 'Ready to create.',
    lead: 'Your local engine is running.',
    note: 'Open Create to compose a track, compare recipes, and keep the result in your local library.',
    alert: false,
  },
  // An engine that starts for each take is ready while it does not run: Create says "Ready,
  // starts on demand" for it, and Home must not say it is starting.
  'on-demand': {
    id: 'on-demand',
    heading: 'Ready to create.',
    lead: 'Your local engine is ready and starts on demand.',
    note: 'Open Create to compose a track, compare recipes, and keep the result in your local library.',
    alert: false,
  },
  starting: {
    id: 'starting',
    heading: 'The engine is starting.',
    lead: 'Your installed engine is preparing its local models.',
    note: 'This can take a moment on first launch. Quarn will update when it is ready.',
    alert: false,
  },
};

/** An installed engine pack the boot skipped, and the host check's reason. */
export interface SkippedEngine {
  id: string;
  reason: string;
}

/** The first engine pack in a "plugins:health" map that the boot skipped, or null. */
export function skippedEngine(health: unknown): SkippedEngine | null {
  if (typeof health !== 'object' || health === null) return null;
  for (const [id, record] of Object.entries(health as Record<string, unknown>)) {
    const r = record as { kind?: unknown; skipped?: unknown } | null;
    if (r && r.kind === 'engine' && typeof r.skipped === 'string' && r.skipped) return { id, reason: r.skipped };
  }
  return null;
}

export function engineState(
  loaded: boolean,
  failed: boolean,
  engine: EngineInfo | null,
  skipped: SkippedEngine | null = null,
): EngineStateCopy {
  if (!loaded) return COPY.loading;
  if (failed || !engine) return COPY.failed;
  if (!engine.id) return skipped ? COPY['engine-skipped'] : COPY['no-engine'];
  if (engine.runtimeError) return COPY['runtime-error'];
  if (engine.running && engine.runtime) return COPY.ready;
  if (engine.startsOnDemand === true && engine.runtime) return COPY['on-demand'];
  return COPY.starting;
}

/** Whether Home must ask again in 2000 ms. */
export function keepPolling(failed: boolean, engine: EngineInfo | null): boolean {
  if (failed || !engine || !engine.runtime || engine.runtimeError) return true;
  return !engine.running && engine.startsOnDemand !== true;
}

export const ENGINE_POLL_MS = 2000;

export function updateLine(status: UpdateStatus | null): string {
  if (!status || status.state === 'current') return '';
  const v = status.version ?? '';
  switch (status.state) {
    case 'checking':
      return 'Checking for updates…';
    case 'available':
      return `Update ${v} found — checking its signature…`;
    case 'pending':
      return `Update ${v} is being published.`;
    case 'downloading':
      return `Downloading update… ${status.percent ?? 0}%`;
    case 'ready':
      return `Update ${v} ready.`;
    case 'error':
      return 'Update check failed.';
    default:
      return '';
  }
}
