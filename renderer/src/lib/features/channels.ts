// The channels the feature modules call (over the Core's HTTP route or as shell gestures), each
// with its arguments and the reply the page reads, typed by the records the page declares. A
// reply the page declares no record for is `unknown`: its readers check what they use.
import type { Invoke } from '../core/http';
import type { Reply } from '../core/reply';
import type { LibraryTrack } from '../core/types';
import type { EngineDescriptor, ExtendRequest, RepaintRequest } from '../derive/requests';
import type { TagCount, TakeFilter } from '../library/curation.svelte';
import type { LineageView } from '../library/drawer/lineage.svelte';
import type { ExternalRecord, PluginReport, ToolPlugin } from '../library/drawer/reports';
import type { Playlist } from '../library/screen/playlists.svelte';
import type { Workspace, WorkspaceSpec } from '../library/screen/spec_logic';

/** The first step of emptying the trash: how many takes go, and the token that confirms it. */
export interface EmptyTrashOffer {
  count: number;
  token: string;
}
export interface EmptyTrashResult {
  removed: number;
  failed: number;
}
export interface PlaylistExport {
  path: string;
  entries: number;
  skipped: number;
}
export interface ActiveDescriptor {
  status: string;
  descriptor?: EngineDescriptor | null;
}
export interface AgentConnections {
  enabled: boolean;
}

interface Channel<A extends unknown[], R> {
  args: A;
  reply: R;
}

export interface FeatureChannels {
  'library:setTags': Channel<[id: string, tags: string[]], LibraryTrack>;
  'library:addTag': Channel<[id: string, tag: string], LibraryTrack>;
  'library:removeTag': Channel<[id: string, tag: string], LibraryTrack>;
  'library:tagCounts': Channel<[], TagCount[]>;
  'library:trash': Channel<[id: string], unknown>;
  'library:restore': Channel<[id: string], unknown>;
  // The unfiltered list is asked for with no argument at all.
  'library:filter': Channel<[] | [filter: TakeFilter], LibraryTrack[]>;
  'library:emptyTrashConfirm': Channel<[], EmptyTrashOffer>;
  'library:emptyTrash': Channel<[token: string], EmptyTrashResult>;
  'library:lineage': Channel<[id: string], LineageView>;

  'library:playlists': Channel<[], Playlist[]>;
  'library:playlistCreate': Channel<[name: string], Playlist>;
  'library:playlistRename': Channel<[id: string, name: string], Playlist>;
  'library:playlistDelete': Channel<[id: string], unknown>;
  'library:playlistAdd': Channel<[id: string, trackId: string], Playlist>;
  'library:playlistRemove': Channel<[id: string, trackId: string], Playlist>;
  'library:playlistReorder': Channel<[id: string, trackIds: string[]], Playlist>;
  'library:playlistExport': Channel<[id: string], PlaylistExport>;

  'library:workspaces': Channel<[], Workspace[]>;
  'library:workspaceCreate': Channel<[name: string, spec: WorkspaceSpec], Workspace>;
  'library:workspaceRename': Channel<[id: string, name: string], Workspace>;
  'library:workspaceUpdate': Channel<[id: string, spec: WorkspaceSpec], Workspace>;
  'library:workspaceDelete': Channel<[id: string], unknown>;

  'generation:extend': Channel<[request: ExtendRequest], unknown>;
  'generation:cover': Channel<[wire: Record<string, unknown>], unknown>;
  'generation:repaint': Channel<[request: RepaintRequest], unknown>;
  'generation:derive-cancel': Channel<[args: { jobId: string }], unknown>;
  'engine:activeDescriptor': Channel<[], ActiveDescriptor>;
  'engine:doctor': Channel<[], unknown>;
  'models:shelf': Channel<[], unknown>;
  'models:remove': Channel<[args: { pluginId: string }], unknown>;

  'tool-plugins:list': Channel<[], { plugins: ToolPlugin[] }>;
  'tool-plugins:analyze': Channel<[args: { pluginId: string; trackId: string }], unknown>;
  'track:attachments': Channel<[args: { trackId: string }], PluginReport[]>;
  'track:attachment-reveal': Channel<[args: { trackId: string; attachmentId: string }], unknown>;

  'vexlo:siblings': Channel<[], unknown>;
  'vexlo:open-track': Channel<[args: { siblingId: string; trackId: string }], unknown>;
  'vexlo:pending': Channel<[], unknown>;
  'vexlo:retry': Channel<[args: { handoffId: string }], unknown>;
  'vexlo:pairs': Channel<[], unknown>;
  'vexlo:revoke': Channel<[args: { pairId: string }], unknown>;
  'vexlo:forgive': Channel<[args: { callerId: string }], unknown>;
  'vexlo:cancel': Channel<[args: { handoffId: string }], unknown>;
  'track:external-analyses': Channel<[args: { trackId: string }], ExternalRecord[]>;
  'track:external-analysis': Channel<[args: { trackId: string; recordId: string }], unknown>;
  'track:apply-bpm-key': Channel<[args: { trackId: string; recordId: string }], unknown>;

  // A cancelled file choice answers null.
  'track:import': Channel<[options: unknown], LibraryTrack | null>;
  'track:export': Channel<[trackId: string, options: unknown], unknown>;
  'track:export-reveal': Channel<[], unknown>;

  'agent:policy': Channel<[], unknown>;
  'approvals:pending': Channel<[], unknown>;
  'agent:set-policy': Channel<[policy: unknown], unknown>;
  'approvals:confirm': Channel<[approvalId: string], unknown>;
  'approvals:deny': Channel<[approvalId: string], unknown>;
  'agent:connections': Channel<[], AgentConnections>;
  'agent:set-connections': Channel<[value: AgentConnections], AgentConnections>;
}

export type FeatureChannel = keyof FeatureChannels;
export type ChannelArgs<C extends FeatureChannel> = FeatureChannels[C]['args'];
export type ChannelReply<C extends FeatureChannel> = FeatureChannels[C]['reply'];
/** What a call of channel `C` resolves to. */
export type Call<C extends FeatureChannel> = Promise<Reply<ChannelReply<C>>>;

export type FeatureInvoke = <C extends FeatureChannel>(channel: C, ...args: ChannelArgs<C>) => Call<C>;

/** The Core's untyped invoke seen through the table above. */
export function typedInvoke(invoke: Invoke): FeatureInvoke {
  return <C extends FeatureChannel>(channel: C, ...args: ChannelArgs<C>) => invoke<ChannelReply<C>>(channel, ...args);
}
