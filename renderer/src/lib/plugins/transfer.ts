// Texts of a pack transfer: byte counts, the card's transfer line, the download manager's status
// and history badges, and the sidecar health line.
import type { BadgeTone } from '../widgets/badge';
import type { InstallHistoryEntry, InstallProgress, InstallQueueEntry, SidecarHealth } from '../core/install_records';

const UNITS = ['KB', 'MB', 'GB'] as const;

export function formatBytes(bytes: number): string {
  if (!(bytes >= 1024)) return `${bytes} B`;
  let value = bytes;
  let unit = -1;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value.toFixed(value < 10 ? 1 : 0)} ${UNITS[unit]}`;
}

function percentText(p: InstallProgress): string {
  const n = Number.isFinite(p.percent) ? Math.min(100, Math.max(0, Math.round(p.percent))) : 0;
  return `${n}%`;
}

const hasTotal = (p: InstallProgress) => p.overallTotal > 0;

export function byteCaption(p: InstallProgress): string {
  let text = hasTotal(p) ? `${formatBytes(p.overallReceived)} / ${formatBytes(p.overallTotal)}` : formatBytes(p.received);
  if (p.assetCount > 1) text += ` · ${p.assetIndex + 1}/${p.assetCount}`;
  return text;
}

function ahead(position: number): string {
  return position > 1 ? ` · ${position - 1} ahead` : '';
}

export type TransferLine =
  { kind: 'text'; text: string } | { kind: 'progress'; indeterminate: boolean; width: number; caption: string };

/** What a plug-in card shows of a pack's transfer, or null when nothing is moving. */
export function transferLine(queue: InstallQueueEntry | null, progress: InstallProgress | null): TransferLine | null {
  if (progress) {
    const known = hasTotal(progress);
    return {
      kind: 'progress',
      indeterminate: !known,
      width: known ? Math.min(100, Math.max(0, progress.percent)) : 0,
      caption: `${known ? percentText(progress) : 'Downloading'} · ${byteCaption(progress)}`,
    };
  }
  if (!queue) return null;
  if (queue.phase === 'queued') return { kind: 'text', text: `Queued for download${ahead(queue.position)}` };
  return { kind: 'text', text: 'Preparing download…' };
}

/** The download manager's status of one queue entry. */
export function managerStatus(entry: InstallQueueEntry, progress: InstallProgress | null): string {
  if (entry.phase === 'queued') return `Queued${ahead(entry.position)}`;
  if (progress && hasTotal(progress)) {
    return `Downloading ${percentText(progress)} · ${formatBytes(progress.overallReceived)} / ${formatBytes(progress.overallTotal)}`;
  }
  if (progress) return 'Downloading';
  return 'Preparing download';
}

export function historyBadge(outcome: InstallHistoryEntry['outcome'] | string): { label: string; tone: BadgeTone } {
  if (outcome === 'completed') return { label: 'Completed', tone: 'success' };
  if (outcome === 'cancelled') return { label: 'Cancelled', tone: 'neutral' };
  return { label: 'Failed', tone: 'danger' };
}

export function healthLine(h: SidecarHealth): { text: string; state: 'crashed' | 'running' | 'stopped' | 'skipped' } {
  if (h.skipped) return { text: 'Not running', state: 'skipped' };
  if (h.breakerOpen) return { text: 'Sidecar crashed — not restarting', state: 'crashed' };
  if (h.running) return { text: `Running on port ${h.port}`, state: 'running' };
  return { text: 'Sidecar stopped', state: 'stopped' };
}
