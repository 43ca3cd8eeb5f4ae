// The JSON records the renderer receives from the Core, as far as these screens read them.

export interface AppInfo {
  name: string;
  version: string;
  electron: string;
  chrome: string;
  node: string;
  platform: string;
  arch: string;
  packaged: boolean;
  officialBuild: boolean;
}

export interface EngineInfo {
  id: string | null;
  running: boolean;
  startsOnDemand?: boolean;
  profiles?: unknown[];
  capabilities?: unknown;
  runtime?: Record<string, unknown>;
  runtimeError?: string;
  computeNotice?: string;
}

export interface TrainingPackState {
  installed: boolean;
  version: string | null;
  platformSupported: boolean;
}

export type UpdateState = 'current' | 'checking' | 'available' | 'pending' | 'downloading' | 'ready' | 'error';
export interface UpdateStatus {
  state: UpdateState | string;
  version?: string;
  percent?: number;
}

export interface WavFacts {
  containerBytes?: number;
  codec?: string;
  sampleRateHz?: number;
  channels?: number;
  bitsPerSample?: number;
  durationSec?: number;
}

export interface DetectedTrackFacts {
  bpm?: number;
  keyPitchClass?: string;
  keyMode?: 'major' | 'minor' | string;
}

/** One renderer row of the track library. */
export interface LibraryTrack {
  id: string;
  name: string;
  prompt: string;
  createdAt: number;
  rating: number;
  format: string;
  tags: string[];
  folderId?: string;
  requestedDurationSec?: number;
  durationSec?: number | null;
  audio?: WavFacts;
  preset?: string;
  seed?: number;
  lyrics?: string;
  generationJobId?: string;
  config?: { bpm?: number; keyscale?: string; [k: string]: unknown };
  detected?: DetectedTrackFacts;
  truePeakDbtp?: number | null;
  loudnessLufs?: number | null;
  gainDb?: number | null;
  trashedAt?: number;
  lineage?: unknown;
}

export interface LibraryFolder {
  id: string;
  parentId?: string;
  name: string;
  createdAt: number;
  sortOrder: number;
}

export type JobStatus = 'queued' | 'lm' | 'synth' | 'finishing' | 'done' | 'error';
export type QueueEntryStatus = 'pending' | 'running' | 'done' | 'failed' | 'cancelled' | 'interrupted';
export interface JobResult {
  trackId: string;
  format: string;
  lyrics?: string;
  [k: string]: unknown;
}
export interface JobError {
  code: string;
  message: string;
  [k: string]: unknown;
}
export interface JobState {
  status: JobStatus | string;
  progress: number;
  result?: JobResult;
  error?: JobError;
  /** Further members; a first-generation engine adds its detailed "generationProgress" record. */
  [k: string]: unknown;
}
export interface QueueComparison {
  groupId: string;
  blindLabel: 'A' | 'B';
  revealed: boolean;
}
export interface QueueEntry {
  id: string;
  request?: unknown;
  status: QueueEntryStatus | string;
  createdAt?: number;
  updatedAt?: number;
  startedAt?: number;
  finishedAt?: number;
  jobId?: string;
  job?: JobState;
  error?: JobError;
  comparison?: QueueComparison;
}
export interface QueueSnapshot {
  version?: number;
  paused?: boolean;
  pauseReason?: string;
  entries: QueueEntry[];
  activeId?: string | null;
  pendingCount: number;
}

export interface PeakEnvelope {
  frames: number;
  sampleRateHz: number;
  durationSec: number;
  min: number[];
  max: number[];
}
export interface AudioAnalysis {
  version: number;
  source?: WavFacts;
  peaks: PeakEnvelope;
  peakAmplitude?: number;
  rmsAmplitude?: number;
  clippedSamples?: number;
  audible?: unknown;
}
