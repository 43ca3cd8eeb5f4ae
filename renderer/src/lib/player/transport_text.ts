// Texts of the transport bar.
import type { LibraryTrack, QueueEntry } from '../core/types';
import { resultTrackId } from '../queue/labels';

export function audioFormatLine(track: Pick<LibraryTrack, 'format' | 'audio'>): string {
  const format = (track.format ?? '').toUpperCase();
  const a = track.audio;
  if (!a || typeof a.sampleRateHz !== 'number') return format;
  const khz = a.sampleRateHz / 1000;
  const rate = `${Number.isInteger(khz) ? khz : khz.toFixed(1)} kHz`;
  const ch = a.channels === 1 ? 'mono' : a.channels === 2 ? 'stereo' : `${a.channels} ch`;
  const type = a.codec === 'ieee-float' ? 'float' : 'PCM';
  return [format, rate, ch, `${a.bitsPerSample}-bit ${type}`].join(' · ');
}

export interface TargetChip {
  text: string;
  title: string;
}

export function generationTargets(track: Pick<LibraryTrack, 'config'>): TargetChip[] {
  const chips: TargetChip[] = [];
  const bpm = track.config?.bpm;
  if (typeof bpm === 'number' && Number.isFinite(bpm) && bpm > 0) {
    chips.push({ text: `${bpm} BPM target`, title: 'Generation target, not detected tempo' });
  }
  const key = track.config?.keyscale;
  if (typeof key === 'string' && key.trim() !== '') {
    chips.push({ text: `${key.trim()} target`, title: 'Generation target, not detected key' });
  }
  return chips;
}

const JOB_LABELS: Record<string, string> = {
  queued: 'Queued',
  lm: 'Composing',
  synth: 'Rendering',
  finishing: 'Finishing',
  done: 'Done',
  error: 'Failed',
};

export function queueStatusText(active: QueueEntry | null, pendingCount: number): string {
  if (!active && pendingCount <= 0) return '';
  let label: string;
  if (active) label = active.job ? (JOB_LABELS[active.job.status] ?? 'Queued') : 'Starting';
  else label = 'Queued';
  return pendingCount > 0 ? `${label} · ${pendingCount} pending` : label;
}

/** The newest finish time among finished entries, or 0. */
export function newestFinish(entries: readonly QueueEntry[]): number {
  let newest = 0;
  for (const e of entries) {
    if (e.status === 'done' && typeof e.finishedAt === 'number' && e.finishedAt > newest) newest = e.finishedAt;
  }
  return newest;
}

/** The library tracks of the entries that finished after `since`. */
export function finishedTrackIds(entries: readonly QueueEntry[], since: number): string[] {
  const ids: string[] = [];
  for (const e of entries) {
    if (e.status !== 'done' || typeof e.finishedAt !== 'number' || e.finishedAt <= since) continue;
    const id = resultTrackId(e);
    if (id !== null) ids.push(id);
  }
  return ids;
}
