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
  profiles?: EngineProfile[];
  capabilities?: EngineCapabilities;
  runtime?: EngineRuntimeInfo;
  runtimeError?: string;
  computeNotice?: string;
}

export interface ProfileRange {
  min: number;
  max: number;
  default: number;
}

export interface EngineProfile {
  id: string;
  name?: string;
  kind: 'validated' | 'expert' | string;
  synthModel?: string;
  steps: ProfileRange;
  guidance: ProfileRange;
  shift?: number;
  solver?: string;
  fixedRecipe?: boolean;
}

export interface EngineRuntimeInfo {
  version?: string;
  lmModels?: string[];
  synthModels?: string[];
  adapters?: string[];
  solvers?: string[];
  defaultLmModel?: string;
  defaultSynthModel?: string;
}

export type AdvancedValue = boolean | number | string;

export interface AdvancedControl {
  id: string;
  kind: 'boolean' | 'enum' | 'integer' | 'number' | string;
  label?: string;
  help?: string;
  default?: AdvancedValue;
  values?: string[];
  min?: number;
  max?: number;
  step?: number;
}

export interface DurationRange {
  minSec: number;
  maxSec: number;
}

export interface EngineCapabilities {
  protocol?: number;
  operation?: string;
  lyrics?: string;
  autoLyrics?: boolean;
  styles?: boolean;
  seed?: boolean;
  commonControls?: string[];
  advancedControls?: AdvancedControl[];
  duration?: DurationRange;
  nativeTuning?: boolean;
  outputs?: string[];
}

/** One installed engine of "engine:list" and "engine:select", for the picker and the engine card. */
export interface InstalledEngineSummary {
  id: string;
  name: string;
  version: string;
  protocol?: number;
  running?: boolean;
  selected: boolean;
  publisher?: string;
  license?: string;
  startsOnDemand?: boolean;
  readiness: 'running' | 'busy' | 'ready' | 'stopped' | string;
  installBytes?: number;
  models?: string[];
  styles?: boolean;
  lyrics?: boolean;
  duration?: DurationRange | null;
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

/** The library's takes and folders together, as a change to the folders leaves them. */
export interface LibraryOrganizerSnapshot {
  tracks: LibraryTrack[];
  folders: LibraryFolder[];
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
  audible?: AudibleBounds;
}

/** Where the audible part of a take lies, as far as the page reads it. */
export interface AudibleBounds {
  classification?: string;
  startFrame?: number;
  endFrameExclusive?: number;
  leadingSilenceSec?: number;
  trailingSilenceSec?: number;
  audibleDurationSec?: number;
}

/** One acknowledged model licence notice ("plugins:model-license-log", "plugins:acknowledge-model-license"). */
export interface ModelLicenseAcknowledgement {
  pluginId: string;
  model: string;
  revision: string;
  spdx: string;
  /** Milliseconds since the Unix epoch. */
  acknowledgedAt: number;
}

export interface GpuOwnerView {
  kind: 'training' | 'processor' | 'engine' | 'derive' | 'llm';
  /** A job, engine or model id. */
  id?: string;
}

export interface EngineDoctorEngine {
  id: string;
  loaded: boolean;
  idleUnloadMinutes?: number | null;
}

export interface EngineDoctorQueue {
  pending: number;
  running: number;
  paused: boolean;
}

/** The answer of "engine:doctor": who holds the GPU and since when, the engine, the queue. */
export interface EngineDoctor {
  gpuOwner?: GpuOwnerView;
  /** Milliseconds since the epoch, by the GPU coordinator's clock. */
  since?: number;
  engine?: EngineDoctorEngine;
  queue: EngineDoctorQueue;
  /** "cpu" on a machine without a graphics device: the holder runs on the processor. */
  computeDevice?: 'cpu';
}

export interface AttachmentError {
  code: string;
  message: string;
}

/** What one tool plug-in run left for a track ("tool-plugins:analyze"). */
export interface TrackAttachment {
  trackId: string;
  pluginId: string;
  pluginVersion: string;
  kind: string;
  /** "ok" for a successful run. */
  status: string;
  contentSha256: string;
  reportJson: string | null;
  reportMd: string | null;
  summary: unknown;
  error: AttachmentError | null;
  stderrTail: string;
  /** Milliseconds since the Unix epoch. */
  createdAt: number;
}

/** The tempo and key an external analysis gave the track ("track:apply-bpm-key"). */
export interface AppliedBpmKey {
  recordId: string;
  bpm: number | null;
  key: string | null;
  /** Milliseconds since the Unix epoch. */
  appliedAt: number;
}

/** The tool that made an external analysis. */
export interface ToolRef {
  id: string;
  version: string;
}

/** An external analysis's headline values; each may be absent. */
export interface AnalysisSummary {
  lufsIntegrated?: number;
  truePeakDbtp?: number;
  lra?: number;
  bpm?: number;
  key?: string;
  clipping?: boolean;
}

/** What is kept of an analysis a sibling application handed in for a track. */
export interface ExternalAnalysisRecord {
  recordId: string;
  trackId: string;
  /** Milliseconds since the Unix epoch. */
  receivedAt: number;
  handoffId: string;
  correlationId: string | null;
  sentAt: string;
  sourceSha256: string | null;
  tool: ToolRef;
  summary: AnalysisSummary;
  analysisSchema: string;
  dataBytes: number;
  reportMarkdown: string | null;
}

/** A derived take as planned: the engine, its operation and what was handed to it. */
export interface DerivePlan {
  /** "cover", "extend" or "repaint". */
  operation: string;
  engineOperation: string;
  engineId: string;
  /** Empty when the first-generation request has no task. */
  aceTask: string;
  recipe: unknown;
  aceRequest: unknown;
  result: unknown;
  jobId?: string;
}

export type DeriveRefusalCode =
  | 'missing_parent_hash'
  | 'undeclared_capability'
  | 'no_engine'
  | 'invalid_request'
  | 'busy'
  | 'parent_missing'
  | 'parent_mismatch'
  | 'unsupported'
  | 'engine_error';

/** Why a derived take was not planned. */
export interface DeriveRefusal {
  code: DeriveRefusalCode;
  message: string;
}

/** The derive channels' answer: a plan or a refusal, tagged by "status". */
export type DeriveAnswer = ({ status: 'planned' } & DerivePlan) | ({ status: 'refused' } & DeriveRefusal);

/** Whether agents may connect to this program at all ("agent:connections", "agent:set-connections"). */
export interface AgentConnections {
  enabled: boolean;
}

/** Whether agents may use the tools that change things ("agent:policy", "agent:set-policy"). */
export interface AgentPolicy {
  writeTools: boolean;
}

/** The style file a compatibility proof loaded. */
export interface AdapterProofAdapterRef {
  id: string;
  sha256: string;
  format: 'safetensors' | 'peft';
}

/** The engine pack a compatibility proof ran against. */
export interface AdapterProofEngineRef {
  id: string;
  version: string;
  executableSha256: string;
  /** The engine's "--help" output. */
  help: string;
  ordinaryEngineRestored: boolean;
}

/** What the engine reported after one start of a proof. */
export interface AdapterProofEngineSnapshot {
  startupMs: number;
  /** Null when the host has no reading. */
  vramMb: number | null;
  lmModels: string[];
  synthModels: string[];
  adapters: string[];
}

/** The blind pair of takes of a proof, "A" first. */
export interface AdapterProofAudio {
  firstId: string;
  firstSha256: string;
  secondId: string;
  secondSha256: string;
}

/** A completed compatibility proof ("adapters:run-compatibility-proof"). */
export interface AdapterCompatibilityProof {
  proofId: string;
  completedAt: number;
  adapter: AdapterProofAdapterRef;
  engine: AdapterProofEngineRef;
  empty: AdapterProofEngineSnapshot;
  loaded: AdapterProofEngineSnapshot;
  selectedAdapter: string;
  audio: AdapterProofAudio;
}

/** One file of an imported style. */
export interface ImportedAdapterFile {
  name: string;
  sha256: string;
  bytes: number;
}

/** One style of the managed store, with what the user stated about it when it came in. */
export interface ImportedAdapterRecord {
  /** The format, "-", the digest. */
  id: string;
  format: 'safetensors' | 'peft';
  sha256: string;
  bytes: number;
  importedAt: number;
  files: ImportedAdapterFile[];
  displayName: string;
  sourceOfferId?: string;
  sourceUrl?: string;
  sourceRevision?: string;
  claimedLicense?: string;
  terms?: string;
  claimedBaseModel?: string;
  origin?: 'imported' | 'downloaded' | 'yours';
  trainingId?: string;
  visibility?: 'private' | 'community';
  trainingVersion?: number;
  /** Milliseconds since the Unix epoch. */
  acknowledgedAt: number;
}
