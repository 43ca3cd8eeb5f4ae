// The updates card's texts: which hint a build gets and the line for each update state.
import type { AppInfo, UpdateStatus } from '../../core/types';

export type BuildKind = 'source' | 'manual' | 'self';

/** A build that is not official is a source build; an official one updates itself only on Windows. */
export function buildKind(info: Pick<AppInfo, 'officialBuild' | 'platform'>): BuildKind {
  if (!info.officialBuild) return 'source';
  return info.platform === 'win32' ? 'self' : 'manual';
}

export const HINTS: Record<BuildKind, string> = {
  source:
    'This build was made from source and does not update itself. Rebuild it to update, or install an official build from the Quarn website.',
  manual:
    'This build does not update itself yet. Download the new version from the Quarn website and replace the installed copy.',
  self: 'Quarn checks when it opens and while you are using it.',
};

export function stateLine(status: UpdateStatus | null): string {
  switch (status?.state) {
    case 'checking':
      return 'Checking for updates…';
    case 'current':
      return 'Quarn is up to date.';
    case 'available':
      return `Update ${status.version ?? ''} found — checking its signature…`;
    case 'pending':
      return `Update ${status.version ?? ''} is being published. Quarn will download it once it is signed.`;
    case 'downloading':
      return `Downloading update… ${status.percent ?? 0}%`;
    case 'ready':
      return `Update ${status.version ?? ''} is ready to install.`;
    case 'error':
      return 'Could not check for an update. Try again when you are connected.';
    default:
      return 'Check for the latest signed Quarn release.';
  }
}
