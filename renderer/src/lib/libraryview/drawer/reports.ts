import type { ExternalRecord, PluginSummary, ToolPlugin } from '../../core/channel_records';
import type { TrackAttachment } from '../../core/types';
// Wording of the plug-in reports and external analysis panels. Pure functions.

export type RunState =
  | { status: 'busy' }
  | { status: 'done' }
  | { status: 'error'; kind: 'timeout' | 'plugin' | 'failed'; message: string; stderrTail: string };

export function offeredPlugins(list: unknown): ToolPlugin[] {
  if (!Array.isArray(list)) return [];
  return list.filter(
    (p): p is ToolPlugin =>
      !!p &&
      typeof p === 'object' &&
      typeof p.id === 'string' &&
      Array.isArray(p.capabilities) &&
      p.capabilities.some((c: { appliesTo?: unknown }) => Array.isArray(c?.appliesTo) && c.appliesTo.includes('track')),
  );
}

export function errorKind(text: string): 'timeout' | 'plugin' | 'failed' {
  if (text.startsWith('tool_plugin_timeout:')) return 'timeout';
  if (text.startsWith('tool_plugin_error:')) return 'plugin';
  return 'failed';
}

export function runLine(run: RunState, plugin: string): string {
  switch (run.status) {
    case 'busy':
      return `Analyzing with ${plugin}...`;
    case 'done':
      return `${plugin} finished. The report is listed below.`;
    default:
      if (run.kind === 'timeout') return `${plugin} took too long and was stopped.`;
      if (run.kind === 'plugin') return `${plugin} could not analyze this track.`;
      return `${plugin} stopped unexpectedly.`;
  }
}

export function runDetails(run: Extract<RunState, { status: 'error' }>): string {
  return run.stderrTail ? `${run.message}\n\n${run.stderrTail}` : run.message;
}

const num = (x: unknown): x is number => typeof x === 'number' && Number.isFinite(x);

export function reportSummary(r: TrackAttachment): string {
  if (r.status !== 'ok') return r.error?.message || 'Failed';
  const s: PluginSummary = r.summary !== null && typeof r.summary === 'object' ? r.summary : {};
  const parts: string[] = [];
  if (num(s.integratedLufs)) parts.push(`${s.integratedLufs.toFixed(1)} LUFS`);
  if (num(s.truePeakDbtp)) parts.push(`${s.truePeakDbtp.toFixed(1)} dBTP`);
  if (num(s.tempoBpm)) parts.push(`${Math.round(s.tempoBpm)} BPM`);
  if (typeof s.key === 'string' && s.key !== '') parts.push(s.key);
  if (num(s.findings)) parts.push(`${s.findings} findings`);
  return parts.join(', ');
}

export const attachmentId = (r: TrackAttachment) => `${r.pluginId}/${r.contentSha256}`;

/** The stderr tail of the newest failed report of one plug-in (reports in the Core's order). */
export function newestFailureTail(reports: TrackAttachment[], pluginId: string): string {
  const failed = reports.filter((r) => r.pluginId === pluginId && r.status !== 'ok').sort((a, b) => b.createdAt - a.createdAt);
  return failed[0]?.stderrTail ?? '';
}

export function externalSummary(r: ExternalRecord): string {
  const s = r.summary ?? {};
  const parts: string[] = [];
  if (num(s.bpm)) parts.push(`${s.bpm.toFixed(1)} BPM`);
  if (typeof s.key === 'string' && s.key !== '') parts.push(s.key);
  if (num(s.lufsIntegrated)) parts.push(`${s.lufsIntegrated.toFixed(1)} LUFS`);
  if (num(s.truePeakDbtp)) parts.push(`${s.truePeakDbtp.toFixed(1)} dBTP`);
  return parts.length > 0 ? parts.join(' / ') : 'No summary values';
}

export function canApply(r: ExternalRecord): boolean {
  return num(r.summary?.bpm) || (typeof r.summary?.key === 'string' && r.summary.key !== '');
}

/** The open record's text: its report as plain text, else its data as indented JSON. */
export function recordText(data: unknown): string {
  const d = (data && typeof data === 'object' ? data : {}) as { record?: { reportMarkdown?: unknown }; data?: unknown };
  const md = d.record?.reportMarkdown;
  if (typeof md === 'string' && md !== '') return md;
  return JSON.stringify(d.data ?? null, null, 2);
}

export function localTime(ms: number): { iso: string; text: string } {
  const date = new Date(ms);
  if (Number.isNaN(date.getTime())) return { iso: '', text: '' };
  return { iso: date.toISOString(), text: date.toLocaleString() };
}
