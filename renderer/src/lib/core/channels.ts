// Which channel each method of the page-global API calls, and which channels need the shell.

/** Channels that fail without the shell. */
export const NATIVE_ONLY_CHANNELS: readonly string[] = Object.freeze([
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
export const NATIVE_OPTIONAL_CHANNELS: readonly string[] = Object.freeze([
  'library:reveal',
  'stems:reveal',
  'adapters:reveal',
  'adapters:reveal-compatibility-proof',
  'feedback:open',
]);

/** Like the optional ones for the bridge; the feature modules call them through the shell. */
export const NATIVE_HOST_CHANNELS: readonly string[] = Object.freeze([
  'track:attachment-reveal',
  'track:export',
  'track:export-reveal',
  'track:import',
  'agent:set-policy',
  'approvals:confirm',
  'agent:set-connections',
]);

/** The channels the Core's gesture broker plans: every native channel but the window ones. */
export const GESTURE_CHANNELS: readonly string[] = Object.freeze(
  [...NATIVE_ONLY_CHANNELS, ...NATIVE_OPTIONAL_CHANNELS, ...NATIVE_HOST_CHANNELS].filter((c) => !c.startsWith('window:')),
);

const nativeSet = new Set([...NATIVE_ONLY_CHANNELS, ...NATIVE_OPTIONAL_CHANNELS, ...NATIVE_HOST_CHANNELS]);
const nativeOnlySet = new Set(NATIVE_ONLY_CHANNELS);
const gestureSet = new Set(GESTURE_CHANNELS);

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
export type MethodEntry = string | EventEntry;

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
} as const satisfies Record<string, Record<string, MethodEntry>>;
