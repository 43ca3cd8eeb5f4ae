// The training records the Training screen reads from the Core.
import type { Channel } from '../core/channels';
import { isObject } from '../core/reply';
import type { TrainingPackState } from '../core/types';

export type TrainingStageStatus = 'queued' | 'active' | 'done' | 'failed' | 'skipped';

export interface TrainingStageView {
  name: string;
  status: TrainingStageStatus | string;
  percent: number;
  detail?: string | null;
  error?: string | null;
}

export interface TrainingProfileView {
  tier: string;
  rank: number;
  optimizer: string;
}

export interface TrainingJobView {
  id: string;
  name: string;
  status: string;
  stages: TrainingStageView[];
  categories: string[];
  createdAt: number;
  artifacts: { bytes: number }[];
  profiles?: Record<string, TrainingProfileView> | null;
  error?: string | null;
}

export interface TrainingProgressEvent {
  jobId: string;
  stage: string;
  percent: number;
  detail: string;
}

export interface PreflightRow {
  id: string;
  label: string;
  status: 'pass' | 'warn' | 'fail' | string;
  detail: string;
}

export interface PreflightReport {
  ok: boolean;
  rows: PreflightRow[];
}

export const TRAINING_PACK_ID = 'vx.quarn.training.acestep';
export const LOCK_TEXT = 'Training locks generation until it finishes.';
export const PLATFORM_NOTE =
  'Training needs Windows with an NVIDIA GPU (8 GB of VRAM or more). On this computer you can still create music, split stems, and use Styles.';
export const LOAD_FAILURE = "Your training jobs couldn't be loaded. Try again.";
export const START_FAILURE = 'The training could not start.';

export const STAGE_LABELS: Record<string, string> = {
  scan: 'Reading songs',
  stems: 'Extracting stems',
  tag: 'Tagging structure and BPM',
  dataset: 'Building datasets',
  'train-texture': 'Training Texture',
  'train-groove': 'Training Groove',
  export: 'Exporting the style',
  upload: 'Uploading to the community library',
  pulldown: 'Adding it to your Styles',
  register: 'Adding it to your Styles',
};

export const STATUS_LABELS: Record<string, string> = {
  running: 'Running',
  interrupted: 'Interrupted',
  'awaiting-upload': 'Awaiting upload',
  uploading: 'Uploading',
  live: 'Live',
  saved: 'Private',
  failed: 'Failed',
  cancelled: 'Cancelled',
};

/** The job list of a reply or push; null when the payload is not a list. */
export function asJobs(v: unknown): TrainingJobView[] | null {
  if (!Array.isArray(v)) return null;
  return v.filter((j): j is TrainingJobView => isObject(j) && typeof j.id === 'string');
}

/** The pack state of a reply, or null when it is not one. */
export function asPackState(v: unknown): TrainingPackState | null {
  if (!isObject(v) || typeof v.installed !== 'boolean' || typeof v.platformSupported !== 'boolean') return null;
  return {
    installed: v.installed,
    version: typeof v.version === 'string' ? v.version : null,
    platformSupported: v.platformSupported,
  };
}

/** A stage's percent and detail: the latest progress event while it names this job and this
 * active stage, else the stage record's own. */
export function stageShown(
  jobId: string,
  stage: TrainingStageView,
  progress: TrainingProgressEvent | null,
): { percent: number; detail: string | null } {
  if (progress && progress.jobId === jobId && progress.stage === stage.name && stage.status === 'active')
    return { percent: progress.percent, detail: progress.detail };
  return { percent: stage.percent, detail: stage.detail ?? null };
}

export function stageBadge(status: string, percent: number): string {
  switch (status) {
    case 'done':
      return 'Done';
    case 'active':
      return `${Math.round(percent)}%`;
    case 'failed':
      return 'Failed';
    case 'skipped':
      return 'Skipped';
    default:
      return 'Queued';
  }
}

const MB = 1_048_576;

/** The meta line of a past training: categories, date, size, first profile. */
export function jobMeta(job: TrainingJobView, locale?: string): string {
  let line = `${job.categories.join(' + ')} / ${new Date(job.createdAt).toLocaleDateString(locale)}`;
  if (job.artifacts.length > 0) {
    const bytes = job.artifacts.reduce((sum, a) => sum + (a.bytes ?? 0), 0);
    line += ` / ${Math.round(bytes / MB)} MB`;
  }
  const first = job.profiles ? Object.values(job.profiles)[0] : undefined;
  if (first) line += ` / ${first.tier} tier / rank ${first.rank} / ${first.optimizer}`;
  return line;
}

/** The pack gate's status line for a transfer of the training pack. */
export function transferLine(phase: string, position: number, percent: number): string {
  if (phase === 'queued') return position > 1 ? `Queued for download · ${position - 1} ahead` : 'Queued for download';
  return `Installing ${percent}%`;
}

export type TrainingCategory = 'texture' | 'groove';
export type TrainingVisibility = 'private' | 'community';

export interface SkippedFile {
  name: string;
  reason: string;
}

/** What the shell's folder scan answers: the folder's token, what it holds, and the check. */
export interface TrainingScanResult {
  folderToken: string;
  folderName: string;
  trackCount: number;
  totalDurationSec: number;
  skipped: SkippedFile[];
  preflight: PreflightReport;
  vramTotalMb: number | null;
}

export interface TrainingReservation {
  available: boolean;
  visibility: TrainingVisibility;
  trainingId?: string;
  version?: number;
  message?: string;
}

export interface TrainingAdvancedSettings {
  rank?: number;
  epochs?: number;
  batchSize?: number;
  gradientAccumulation?: number;
  optimizer?: 'adamw' | 'adafactor';
  precision?: 'auto' | 'bf16' | 'fp16' | 'fp32';
  gradientCheckpointing?: boolean;
  offloadEncoder?: boolean;
}

export interface TrainingStartInput {
  folderToken: string;
  name: string;
  trainingId: string;
  version: number;
  categories: TrainingCategory[];
  publicUploadAcknowledged: boolean;
  rightsAttested: boolean;
  advanced?: TrainingAdvancedSettings;
}

function asReport(v: unknown): PreflightReport {
  if (!isObject(v) || !Array.isArray(v.rows)) return { ok: false, rows: [] };
  return { ok: v.ok === true, rows: v.rows.filter((r): r is PreflightRow => isObject(r) && typeof r.id === 'string') };
}

function finiteOr(v: unknown, fallback: number): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : fallback;
}

/** A scan reply: null for a cancelled picker (no data), undefined for data that is not a scan. */
export function asScanResult(v: unknown): TrainingScanResult | null | undefined {
  if (v === null || v === undefined) return null;
  if (!isObject(v) || typeof v.folderToken !== 'string' || v.folderToken === '') return undefined;
  return {
    folderToken: v.folderToken,
    folderName: typeof v.folderName === 'string' ? v.folderName : '',
    trackCount: finiteOr(v.trackCount, 0),
    totalDurationSec: finiteOr(v.totalDurationSec, 0),
    skipped: Array.isArray(v.skipped)
      ? v.skipped.filter(isObject).map((s) => ({ name: String(s.name ?? 'unknown'), reason: String(s.reason ?? 'unsupported') }))
      : [],
    // A report that cannot be read is not ok, so the wizard cannot go on with it.
    preflight: asReport(v.preflight),
    vramTotalMb: typeof v.vramTotalMb === 'number' ? v.vramTotalMb : null,
  };
}

/** A reservation reply, or null when it is not one. */
export function asReservation(v: unknown): TrainingReservation | null {
  if (!isObject(v) || typeof v.available !== 'boolean') return null;
  return {
    available: v.available,
    visibility: v.visibility === 'private' ? 'private' : 'community',
    trainingId: typeof v.trainingId === 'string' ? v.trainingId : undefined,
    version: typeof v.version === 'number' ? v.version : undefined,
    message: typeof v.message === 'string' ? v.message : undefined,
  };
}

// The channels that answer the training records.
declare module '../core/channels' {
  interface Channels {
    'training:visibility': Channel<[], TrainingVisibility>;
    'training:preflight': Channel<[], PreflightReport>;
    'training:reserveName': Channel<[asked: string, categories: TrainingCategory[]], TrainingReservation>;
    'training:list': Channel<[], TrainingJobView[]>;
    'training:start': Channel<[input: unknown], TrainingJobView>;
    'training:resume': Channel<[jobId: string], TrainingJobView>;
    'training:scanFolder': Channel<[], TrainingScanResult | null>;
  }
}
