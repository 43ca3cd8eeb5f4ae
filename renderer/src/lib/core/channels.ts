// The page's channels: which channel each method of the page-global API calls, which channels
// need the shell, and the table of every channel's arguments and the reply the page reads, typed
// by the records the page declares. The bridge and the feature modules are both typed from it.
import type { ExtendRequest, RepaintRequest } from '../derive/requests';
import type {
  DataLocation,
  DeriveCancelled,
  EmptyTrashOffer,
  EmptyTrashResult,
  EngineDescriptor,
  ExternalAnalysisView,
  ExternalRecord,
  FeedbackOpened,
  ProcessorResultRecord,
  LineageView,
  Playlist,
  PlaylistExport,
  PromptItem,
  SendResult,
  TagCount,
  TakeFilter,
  ToolPlugin,
  UpdateSettings,
  VexloDelivery,
  VexloPending,
  VexloSibling,
  Workspace,
  WorkspaceSpec,
} from './channel_records';
import type { Invoke } from './http';
import type { InstallQueueSnapshot, SidecarHealth } from './install_records';
import type { Reply } from './reply';
import type {
  AdapterCompatibilityProof,
  AgentConnections,
  AgentPolicy,
  AppInfo,
  AppliedBpmKey,
  AudioAnalysis,
  DeriveAnswer,
  EngineDoctor,
  EngineInfo,
  ImportedAdapterRecord,
  InstalledEngineSummary,
  LibraryFolder,
  LibraryOrganizerSnapshot,
  LibraryTrack,
  ModelLicenseAcknowledgement,
  QueueSnapshot,
  TrackAttachment,
  TrainingPackState,
  UpdateStatus,
} from './types';

/** Channels that fail without the shell. */
export const NATIVE_ONLY_CHANNELS: readonly ChannelName[] = Object.freeze([
  'window:minimize',
  'window:toggleMaximize',
  'window:isMaximized',
  'window:close',
  'storage:choose-location',
  'storage:restart-to-apply',
  'update:install',
  'adapters:import-from-dialog',
  'adapters:run-compatibility-proof',
  'training:scanFolder',
  'library:dragOut',
  'stems:drag-out',
  'stems:export',
  'processors:export-benchmark',
  'personas:export',
  'personas:import',
  'media:sample-pack',
  'media:sample-pack-reveal',
]);

/** Channels that go through the shell when there is one and to the Core otherwise. */
export const NATIVE_OPTIONAL_CHANNELS: readonly ChannelName[] = Object.freeze([
  'library:reveal',
  'stems:reveal',
  'adapters:reveal',
  'adapters:reveal-compatibility-proof',
  'feedback:open',
]);

/** Like the optional ones for the bridge; the feature modules call them through the shell. */
export const NATIVE_HOST_CHANNELS: readonly ChannelName[] = Object.freeze([
  'track:attachment-reveal',
  'track:export',
  'track:export-reveal',
  'track:import',
  'agent:set-policy',
  'approvals:confirm',
  'agent:set-connections',
]);

/** The channels the Core's gesture broker plans: every native channel but the window ones. */
export const GESTURE_CHANNELS: readonly ChannelName[] = Object.freeze(
  [...NATIVE_ONLY_CHANNELS, ...NATIVE_OPTIONAL_CHANNELS, ...NATIVE_HOST_CHANNELS].filter((c) => !c.startsWith('window:')),
);

const nativeSet = new Set<string>([...NATIVE_ONLY_CHANNELS, ...NATIVE_OPTIONAL_CHANNELS, ...NATIVE_HOST_CHANNELS]);
const nativeOnlySet = new Set<string>(NATIVE_ONLY_CHANNELS);
const gestureSet = new Set<string>(GESTURE_CHANNELS);

export function isNativeChannel(channel: string): boolean {
  return nativeSet.has(channel);
}
export function isNativeOnlyChannel(channel: string): boolean {
  return nativeOnlySet.has(channel);
}
export function isGestureChannel(channel: string): boolean {
  return gestureSet.has(channel);
}

/** A pushed event a method subscribes to instead of calling a channel. */
export interface EventEntry {
  readonly event: string;
}
export type MethodEntry = ChannelName | EventEntry;

function ev(event: string): EventEntry {
  return Object.freeze({ event });
}

/** Method name to channel (or pushed event) for each namespace of `window.quarn`. */
export const CHANNEL_MAP = {
  app: { getInfo: 'app:getInfo' },
  storage: {
    location: 'storage:location',
    chooseLocation: 'storage:choose-location',
    restartToApply: 'storage:restart-to-apply',
  },
  window: {
    minimize: 'window:minimize',
    toggleMaximize: 'window:toggleMaximize',
    isMaximized: 'window:isMaximized',
    close: 'window:close',
    onMaximizeChange: ev('window:maximize-change'),
  },
  update: {
    getStatus: 'update:get-status',
    onStatus: ev('update:status'),
    checkNow: 'update:check-now',
    install: 'update:install',
    getSettings: 'update:get-settings',
    setSettings: 'update:set-settings',
  },
  catalog: { list: 'catalog:list' },
  plugins: {
    listInstalled: 'plugins:list',
    install: 'plugins:install',
    onInstallProgress: ev('plugins:install-progress'),
    installQueue: 'plugins:install-queue',
    onInstallQueue: ev('plugins:install-queue'),
    cancelInstall: 'plugins:cancel-install',
    rollback: 'plugins:rollback',
    remove: 'plugins:remove',
    health: 'plugins:health',
    modelLicenses: 'plugins:model-licenses',
    acknowledgeModelLicense: 'plugins:acknowledge-model-license',
    modelLicenseLog: 'plugins:model-license-log',
  },
  setup: { view: 'setup:view', resetToRecommended: 'setup:reset-to-recommended' },
  adapters: {
    list: 'adapters:list',
    importFromDialog: 'adapters:import-from-dialog',
    remove: 'adapters:remove',
    reveal: 'adapters:reveal',
    offers: 'adapters:offers',
    installOffer: 'adapters:install-offer',
    onInstallProgress: ev('adapters:install-progress'),
    runCompatibilityProof: 'adapters:run-compatibility-proof',
    onCompatibilityProofProgress: ev('adapters:compatibility-proof-progress'),
    revealCompatibilityProof: 'adapters:reveal-compatibility-proof',
  },
  skins: { list: 'skins:list' },
  engine: {
    info: 'engine:info',
    list: 'engine:list',
    select: 'engine:select',
    retryGpu: 'engine:retry-gpu',
  },
  queue: {
    snapshot: 'queue:snapshot',
    enqueue: 'queue:enqueue',
    compare: 'queue:compare',
    enqueueTakes: 'queue:enqueue-takes',
    edit: 'queue:edit',
    move: 'queue:move',
    duplicate: 'queue:duplicate',
    remove: 'queue:remove',
    pause: 'queue:pause',
    resume: 'queue:resume',
    cancel: 'queue:cancel',
    clear: 'queue:clear',
    reveal: 'queue:reveal',
    discardComparison: 'queue:discard-comparison',
    onSnapshot: ev('queue:snapshot'),
  },
  library: {
    list: 'library:list',
    detail: 'library:detail',
    rename: 'library:rename',
    rate: 'library:rate',
    folders: 'library:folders',
    folderCreate: 'library:folder-create',
    folderRename: 'library:folder-rename',
    folderRemove: 'library:folder-remove',
    moveToFolder: 'library:move-to-folder',
    remove: 'library:remove',
    reveal: 'library:reveal',
    dragOut: 'library:dragOut',
    prompts: 'library:prompts',
    promptStar: 'library:prompt-star',
    promptRemove: 'library:prompt-remove',
    promptsClear: 'library:prompts-clear',
    analysis: 'library:analysis',
    sections: 'library:sections',
    mediaObserved: 'library:media-observed',
  },
  processors: {
    settings: 'processors:settings',
    detail: 'processors:detail',
    acknowledge: 'processors:acknowledge',
    setDefault: 'processors:set-default',
    results: 'processors:results',
    benchmarks: 'processors:benchmarks',
    benchmark: 'processors:benchmark',
    exportBenchmark: 'processors:export-benchmark',
    retry: 'processors:retry',
    analyze: 'processors:analyze',
  },
  stems: {
    snapshot: 'stems:snapshot',
    setSettings: 'stems:set-settings',
    track: 'stems:track',
    split: 'stems:split',
    cancel: 'stems:cancel',
    remove: 'stems:remove',
    reveal: 'stems:reveal',
    dragOut: 'stems:drag-out',
    exportSet: 'stems:export',
    mix: 'stems:mix',
    onJob: ev('stems:job'),
  },
  personas: {
    list: 'personas:list',
    get: 'personas:get',
    createFromTake: 'personas:create-from-take',
    rename: 'personas:rename',
    remove: 'personas:delete',
    exportCard: 'personas:export',
    importCard: 'personas:import',
  },
  media: { master: 'media:master', stretch: 'media:stretch', join: 'media:join' },
  samplePack: {
    build: 'media:sample-pack',
    cancel: 'media:sample-pack-cancel',
    reveal: 'media:sample-pack-reveal',
  },
  cost: { summary: 'cost:summary', settings: 'cost:settings', setSettings: 'cost:set-settings' },
  cloudProviders: {
    snapshot: 'cloud-providers:snapshot',
    saveKey: 'cloud-providers:save-key',
    removeKey: 'cloud-providers:remove-key',
    test: 'cloud-providers:test',
    refreshModels: 'cloud-providers:refresh-models',
    setEnabled: 'cloud-providers:set-enabled',
    acknowledgeConsent: 'cloud-providers:acknowledge-consent',
    setTask: 'cloud-providers:set-task',
    setDefault: 'cloud-providers:set-default',
  },
  textAssist: {
    options: 'text-assist:options',
    generate: 'text-assist:generate',
    cancel: 'text-assist:cancel',
    onProgress: ev('text-assist:progress'),
  },
  localModel: {
    snapshot: 'local-model:snapshot',
    configure: 'local-model:configure',
    setEnabled: 'local-model:set-enabled',
    test: 'local-model:test',
  },
  feedback: { lastDiagRef: 'feedback:last-diag-ref', open: 'feedback:open' },
  diag: { getLevel: 'diag:getLevel', setLevel: 'diag:setLevel', send: 'diag:send' },
  perf: { info: 'perf:info', set: 'perf:set', restartEngine: 'perf:restartEngine' },
  engineActions: { probe: 'engine:actions-probe', evidence: 'engine:actions-evidence' },
  resource: { state: 'resource:state', onState: ev('resource:state') },
  training: {
    packState: 'training:packState',
    preflight: 'training:preflight',
    scanFolder: 'training:scanFolder',
    visibility: 'training:visibility',
    reserveName: 'training:reserveName',
    start: 'training:start',
    list: 'training:list',
    cancel: 'training:cancel',
    resume: 'training:resume',
    deleteJob: 'training:deleteJob',
    retryUpload: 'training:retryUpload',
    onProgress: ev('training:progress'),
    onJobs: ev('training:jobs'),
  },
  styles: {
    index: 'styles:index',
    download: 'styles:download',
    remove: 'styles:remove',
    onDownloadProgress: ev('styles:download-progress'),
  },
} as const satisfies Record<string, Record<string, ChannelName | EventEntry>>;

export interface ActiveDescriptor {
  status: string;
  descriptor?: EngineDescriptor | null;
}

export interface Channel<A extends unknown[], R> {
  args: A;
  reply: R;
}

export interface Channels {
  // A map of preference keys to text values; the reader drops anything else.
  'renderer-prefs:get': Channel<[], Record<string, unknown>>;
  // The map again, as the write left it.
  'renderer-prefs:set': Channel<[key: string, value: string], Record<string, unknown>>;

  // ---- the bridge's namespaces (CHANNEL_MAP) ----
  'app:getInfo': Channel<[], AppInfo>;
  'storage:location': Channel<[], DataLocation>;
  'storage:choose-location': Channel<[], DataLocation | null>;
  'storage:restart-to-apply': Channel<[], unknown>;
  'window:minimize': Channel<[], null>;
  'window:toggleMaximize': Channel<[], { maximized: boolean }>;
  'window:isMaximized': Channel<[], { maximized: boolean }>;
  'window:close': Channel<[], null>;
  'update:get-status': Channel<[], UpdateStatus>;
  'update:check-now': Channel<[], null>;
  'update:install': Channel<[], unknown>;
  'update:get-settings': Channel<[], UpdateSettings>;
  'update:set-settings': Channel<[settings: { automatic: boolean }], UpdateSettings>;
  'plugins:install-queue': Channel<[], InstallQueueSnapshot>;
  'plugins:cancel-install': Channel<[id: string], null>;
  'plugins:remove': Channel<[id: string], null>;
  'plugins:acknowledge-model-license': Channel<
    [id: string, version: string, model: string, revision: string],
    ModelLicenseAcknowledgement[]
  >;
  'plugins:health': Channel<[], Record<string, SidecarHealth>>;
  'plugins:model-license-log': Channel<[], ModelLicenseAcknowledgement[]>;
  // No file chosen answers null.
  'adapters:import-from-dialog': Channel<
    [format: string, details: Record<string, unknown>, consent: boolean],
    ImportedAdapterRecord | null
  >;
  'adapters:remove': Channel<[id: string], null>;
  'adapters:reveal': Channel<[id: string], unknown>;
  // A declined confirmation answers null.
  'adapters:run-compatibility-proof': Channel<[adapterId: string], AdapterCompatibilityProof | null>;
  'adapters:reveal-compatibility-proof': Channel<[proofId: string], unknown>;
  'engine:info': Channel<[], EngineInfo>;
  'engine:list': Channel<[], InstalledEngineSummary[]>;
  'engine:select': Channel<[id: string], InstalledEngineSummary[]>;
  'engine:retry-gpu': Channel<[], EngineInfo>;
  'queue:snapshot': Channel<[], QueueSnapshot>;
  'queue:move': Channel<[id: string, position: number], QueueSnapshot>;
  'queue:duplicate': Channel<[id: string], QueueSnapshot>;
  'queue:remove': Channel<[id: string], QueueSnapshot>;
  'queue:pause': Channel<[], QueueSnapshot>;
  'queue:resume': Channel<[], QueueSnapshot>;
  'queue:cancel': Channel<[], QueueSnapshot>;
  'queue:clear': Channel<[], QueueSnapshot>;
  'queue:reveal': Channel<[groupId: string], QueueSnapshot>;
  'queue:discard-comparison': Channel<[groupId: string], QueueSnapshot>;
  'library:list': Channel<[], LibraryTrack[]>;
  'library:rename': Channel<[id: string, name: string], LibraryTrack>;
  'library:rate': Channel<[id: string, rating: number], LibraryTrack>;
  'library:folders': Channel<[], LibraryFolder[]>;
  'library:folder-create': Channel<[name: string], LibraryFolder>;
  'library:folder-rename': Channel<[id: string, name: string], LibraryFolder>;
  'library:folder-remove': Channel<[id: string], LibraryOrganizerSnapshot>;
  'library:move-to-folder': Channel<[id: string, folderId: string | null], LibraryTrack>;
  'library:remove': Channel<[id: string], null>;
  'library:reveal': Channel<[id: string], unknown>;
  'library:dragOut': Channel<[id: string], unknown>;
  'library:prompts': Channel<[], PromptItem[]>;
  'library:prompt-star': Channel<[id: string, starred: boolean], PromptItem>;
  'library:prompt-remove': Channel<[id: string], null>;
  // How many prompts were cleared.
  'library:prompts-clear': Channel<[], number>;
  'library:analysis': Channel<[trackId: string], AudioAnalysis>;
  'library:media-observed': Channel<[trackId: string, observation: unknown], null>;
  'processors:results': Channel<[trackId: string], ProcessorResultRecord[]>;
  'processors:export-benchmark': Channel<[id: string], unknown>;
  'processors:retry': Channel<[trackId: string, capability: string], null>;
  'processors:analyze': Channel<[trackId: string], null>;
  'stems:reveal': Channel<[trackId: string, setId: string, role: string], unknown>;
  'stems:drag-out': Channel<[trackId: string, setId: string, role: string], unknown>;
  'stems:export': Channel<[trackId: string, setId: string], unknown>;
  'personas:delete': Channel<[id: string], null>;
  // Whether a running pack was told to stop.
  'media:sample-pack-cancel': Channel<[], boolean>;
  'media:sample-pack-reveal': Channel<[], unknown>;
  'text-assist:cancel': Channel<[task: string], null>;
  'feedback:last-diag-ref': Channel<[], string | null>;
  'feedback:open': Channel<[kind: string, attach: boolean], FeedbackOpened>;
  'diag:setLevel': Channel<[level: string], null>;
  // The reference of the sent report.
  'diag:send': Channel<[...note: string[]], SendResult>;
  'perf:restartEngine': Channel<[], null>;
  'training:packState': Channel<[], TrainingPackState>;
  'training:cancel': Channel<[jobId: string], null>;
  'training:deleteJob': Channel<[jobId: string], null>;
  'training:retryUpload': Channel<[jobId: string], null>;
  'styles:remove': Channel<[adapterId?: string | null], null>;

  'library:setTags': Channel<[id: string, tags: string[]], LibraryTrack>;
  'library:addTag': Channel<[id: string, tag: string], LibraryTrack>;
  'library:removeTag': Channel<[id: string, tag: string], LibraryTrack>;
  'library:tagCounts': Channel<[], TagCount[]>;
  'library:trash': Channel<[id: string], LibraryTrack>;
  'library:restore': Channel<[id: string], LibraryTrack>;
  // The unfiltered list is asked for with no argument at all.
  'library:filter': Channel<[] | [filter: TakeFilter], LibraryTrack[]>;
  'library:emptyTrashConfirm': Channel<[], EmptyTrashOffer>;
  'library:emptyTrash': Channel<[token: string], EmptyTrashResult>;
  'library:lineage': Channel<[id: string], LineageView>;

  'library:playlists': Channel<[], Playlist[]>;
  'library:playlistCreate': Channel<[name: string], Playlist>;
  'library:playlistRename': Channel<[id: string, name: string], Playlist>;
  'library:playlistDelete': Channel<[id: string], Playlist>;
  'library:playlistAdd': Channel<[id: string, trackId: string], Playlist>;
  'library:playlistRemove': Channel<[id: string, trackId: string], Playlist>;
  'library:playlistReorder': Channel<[id: string, trackIds: string[]], Playlist>;
  'library:playlistExport': Channel<[id: string], PlaylistExport>;

  'library:workspaces': Channel<[], Workspace[]>;
  'library:workspaceCreate': Channel<[name: string, spec: WorkspaceSpec], Workspace>;
  'library:workspaceRename': Channel<[id: string, name: string], Workspace>;
  'library:workspaceUpdate': Channel<[id: string, spec: WorkspaceSpec], Workspace>;
  'library:workspaceDelete': Channel<[id: string], Workspace>;

  'generation:extend': Channel<[request: ExtendRequest], DeriveAnswer>;
  'generation:cover': Channel<[wire: Record<string, unknown>], DeriveAnswer>;
  'generation:repaint': Channel<[request: RepaintRequest], DeriveAnswer>;
  'generation:derive-cancel': Channel<[args: { jobId: string }], DeriveCancelled>;
  'engine:activeDescriptor': Channel<[], ActiveDescriptor>;
  'engine:doctor': Channel<[], EngineDoctor>;
  'models:remove': Channel<[args: { pluginId: string }], { freedBytes: number }>;

  'tool-plugins:list': Channel<[], { plugins: ToolPlugin[] }>;
  'tool-plugins:analyze': Channel<[args: { pluginId: string; trackId: string }], TrackAttachment>;
  'track:attachments': Channel<[args: { trackId: string }], TrackAttachment[]>;
  'track:attachment-reveal': Channel<[args: { trackId: string; attachmentId: string }], unknown>;

  'vexlo:siblings': Channel<[], VexloSibling[]>;
  'vexlo:open-track': Channel<[args: { siblingId: string; trackId: string }], VexloDelivery>;
  'vexlo:pending': Channel<[], VexloPending[]>;
  'vexlo:retry': Channel<[args: { handoffId: string }], VexloDelivery>;
  'vexlo:revoke': Channel<[args: { pairId: string }], { revoked: boolean }>;
  'vexlo:forgive': Channel<[args: { callerId: string }], { forgiven: boolean }>;
  'vexlo:cancel': Channel<[args: { handoffId: string }], { cancelled: boolean }>;
  'track:external-analyses': Channel<[args: { trackId: string }], ExternalRecord[]>;
  'track:external-analysis': Channel<[args: { trackId: string; recordId: string }], ExternalAnalysisView>;
  'track:apply-bpm-key': Channel<[args: { trackId: string; recordId: string }], AppliedBpmKey>;

  // A cancelled file choice answers null.
  'track:import': Channel<[options: unknown], LibraryTrack | null>;
  'track:export': Channel<[trackId: string, options: unknown], unknown>;
  'track:export-reveal': Channel<[], unknown>;

  'agent:policy': Channel<[], AgentPolicy>;
  // A cancelled confirmation answers the policy as it stayed.
  'agent:set-policy': Channel<[policy: unknown], AgentPolicy>;
  'approvals:confirm': Channel<[approvalId: string], unknown>;
  'approvals:deny': Channel<[approvalId: string], { approvalId: string; denied: boolean }>;
  'agent:connections': Channel<[], AgentConnections>;
  'agent:set-connections': Channel<[value: AgentConnections], AgentConnections>;
}

/** Every channel the page calls. */
export type ChannelName = keyof Channels;
export type ChannelArgs<C extends ChannelName> = Channels[C]['args'];
export type ChannelReply<C extends ChannelName> = Channels[C]['reply'];
/** What a call of channel `C` resolves to. */
export type Call<C extends ChannelName> = Promise<Reply<ChannelReply<C>>>;

/** A channel call held to the table: the channel's arguments in, its reply out. */
export type ChannelInvoke = <C extends ChannelName>(channel: C, ...args: ChannelArgs<C>) => Call<C>;

/** The transport's untyped invoke seen through the table above. */
export function typedInvoke(invoke: Invoke): ChannelInvoke {
  return <C extends ChannelName>(channel: C, ...args: ChannelArgs<C>) => invoke<ChannelReply<C>>(channel, ...args);
}
