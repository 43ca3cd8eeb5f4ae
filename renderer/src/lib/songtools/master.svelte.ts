// Mastering the shown take into a new, loudness-matched library track: the presets, the store
// the master dialog runs, and the texts of its report and failures.
import { library } from '../library/library.svelte';
import { gateOn } from '../prefs/storage';
import { errorCode } from '../core/reply';
import { createRenderToolStore, mediaCall, type RenderToolStore } from './render_tool.svelte';
import type { Channel } from '../core/channels';

export type MasterPreset = 'streaming' | 'club' | 'podcast';

export const MASTER_PRESETS: readonly { value: MasterPreset; label: string }[] = Object.freeze([
  { value: 'streaming', label: 'Streaming -14 LUFS' },
  { value: 'club', label: 'Club -9' },
  { value: 'podcast', label: 'Podcast -16' },
]);

export interface MasterRequest {
  trackId: string;
  preset: MasterPreset;
}

export interface MasterReport {
  settings: { targetLufs: number; ceilingDbtp: number };
  inputLufs: number | null;
  inputTruePeakDbtp: number | null;
  gainDb: number | null;
  maxReductionDb: number | null;
  outputLufs: number | null;
  outputTruePeakDbtp: number | null;
  targetReached: boolean;
}

export interface MasterResult {
  trackId: string;
  path: string;
  report: MasterReport;
}

export type MasterStore = RenderToolStore<MasterRequest, MasterResult>;

const MASTER_TEXTS: Record<string, string> = {
  silent_input: 'This track is silent or too short to measure, so there is nothing to master.',
  gain_out_of_range: 'This track is too quiet or too loud to reach that target safely.',
  output_unmeasurable: 'The mastered result could not be measured, so it was not kept.',
  read_failed: 'The track audio could not be read.',
  write_failed: 'The mastered track could not be saved.',
  dest_exists: 'A mastered file with that name already exists.',
};

export function masterErrorText(error: string): string {
  const code = errorCode(error);
  if (code && Object.prototype.hasOwnProperty.call(MASTER_TEXTS, code)) return MASTER_TEXTS[code];
  if (error.includes('unknown track')) return 'This track is no longer in the library.';
  return `Mastering failed: ${error}`;
}

export const masterEnabled = () => gateOn('master');

export function createMasterStore(
  call = () => mediaCall<MasterRequest>('master'),
  refresh: () => Promise<unknown> = () => library.refresh(),
): MasterStore {
  return createRenderToolStore<MasterRequest, MasterResult>({ call, refresh, errorText: masterErrorText });
}

/** The page's one master store. */
export const master: MasterStore = createMasterStore();

/** One decimal; minus zero and values that round to it read "0.0"; a missing figure an en dash. */
export function oneDecimal(x: number | null | undefined): string {
  if (typeof x !== 'number' || !Number.isFinite(x)) return '\u2013';
  const text = x.toFixed(1);
  return text === '-0.0' ? '0.0' : text;
}

const lufs = (x: number | null | undefined) => `${oneDecimal(x)} LUFS`;
const dbtp = (x: number | null | undefined) => `${oneDecimal(x)} dBTP`;

export function gainText(db: number | null | undefined): string {
  const text = oneDecimal(db);
  return `${typeof db === 'number' && db > 0 && text !== '0.0' ? '+' : ''}${text} dB`;
}

export function masterReportRows(report: MasterReport): { label: string; value: string }[] {
  return [
    { label: 'Target', value: lufs(report.settings?.targetLufs) },
    { label: 'Loudness in', value: lufs(report.inputLufs) },
    { label: 'Loudness out', value: lufs(report.outputLufs) },
    { label: 'True peak in', value: dbtp(report.inputTruePeakDbtp) },
    { label: 'True peak out', value: dbtp(report.outputTruePeakDbtp) },
    { label: 'Gain applied', value: gainText(report.gainDb) },
  ];
}

/** Why the result stopped short of the target; empty when it reached it. */
export function masterReportNote(report: MasterReport): string {
  if (report.targetReached) return '';
  return (
    `This track could not get all the way to ${lufs(report.settings?.targetLufs)} without going over the ` +
    `${dbtp(report.settings?.ceilingDbtp)} peak limit, so it stopped at ${lufs(report.outputLufs)}.`
  );
}

// The channel that answers a master.
declare module '../core/channels' {
  interface Channels {
    'media:master': Channel<[request: MasterRequest], MasterResult>;
  }
}
