// Library curation, playlists and workspaces.

import type { Call } from '../core/channels';
import { coreInvoke, slot, type FeatureContext } from './context';
import type { TakeFilter, WorkspaceSpec } from '../core/channel_records';

export interface CurationApi {
  setTags(id: string, tags: string[]): Call<'library:setTags'>;
  addTag(id: string, tag: string): Call<'library:addTag'>;
  removeTag(id: string, tag: string): Call<'library:removeTag'>;
  tagCounts(): Call<'library:tagCounts'>;
  trash(id: string): Call<'library:trash'>;
  restore(id: string): Call<'library:restore'>;
  filter(filter?: TakeFilter): Call<'library:filter'>;
  emptyTrashConfirm(): Call<'library:emptyTrashConfirm'>;
  emptyTrash(token: string): Call<'library:emptyTrash'>;
  lineage(id: string): Call<'library:lineage'>;
}
export const curationSlot = slot<CurationApi>();
export const curationApi = () => curationSlot.get();

export function bootLibraryCuration(ctx: FeatureContext): void {
  const invoke = coreInvoke(ctx);
  curationSlot.set({
    setTags: (id, tags) => invoke('library:setTags', id, tags),
    addTag: (id, tag) => invoke('library:addTag', id, tag),
    removeTag: (id, tag) => invoke('library:removeTag', id, tag),
    tagCounts: () => invoke('library:tagCounts'),
    trash: (id) => invoke('library:trash', id),
    restore: (id) => invoke('library:restore', id),
    // The unfiltered list is asked for with no argument at all, not with null.
    filter: (filter) => (filter === undefined ? invoke('library:filter') : invoke('library:filter', filter)),
    emptyTrashConfirm: () => invoke('library:emptyTrashConfirm'),
    emptyTrash: (token) => invoke('library:emptyTrash', token),
    lineage: (id) => invoke('library:lineage', id),
  });
}

export interface PlaylistsApi {
  list(): Call<'library:playlists'>;
  create(name: string): Call<'library:playlistCreate'>;
  rename(id: string, name: string): Call<'library:playlistRename'>;
  remove(id: string): Call<'library:playlistDelete'>;
  add(id: string, trackId: string): Call<'library:playlistAdd'>;
  removeTrack(id: string, trackId: string): Call<'library:playlistRemove'>;
  reorder(id: string, trackIds: string[]): Call<'library:playlistReorder'>;
  exportM3u(id: string): Call<'library:playlistExport'>;
}
export const playlistsSlot = slot<PlaylistsApi>();
export const playlistsApi = () => playlistsSlot.get();

export function bootPlaylists(ctx: FeatureContext): void {
  const invoke = coreInvoke(ctx);
  playlistsSlot.set({
    list: () => invoke('library:playlists'),
    create: (name) => invoke('library:playlistCreate', name),
    rename: (id, name) => invoke('library:playlistRename', id, name),
    remove: (id) => invoke('library:playlistDelete', id),
    add: (id, trackId) => invoke('library:playlistAdd', id, trackId),
    removeTrack: (id, trackId) => invoke('library:playlistRemove', id, trackId),
    reorder: (id, trackIds) => invoke('library:playlistReorder', id, trackIds),
    exportM3u: (id) => invoke('library:playlistExport', id),
  });
}

export interface WorkspacesApi {
  list(): Call<'library:workspaces'>;
  create(name: string, spec: WorkspaceSpec): Call<'library:workspaceCreate'>;
  rename(id: string, name: string): Call<'library:workspaceRename'>;
  update(id: string, spec: WorkspaceSpec): Call<'library:workspaceUpdate'>;
  remove(id: string): Call<'library:workspaceDelete'>;
}
export const workspacesSlot = slot<WorkspacesApi>();
export const workspacesApi = () => workspacesSlot.get();

export function bootWorkspaces(ctx: FeatureContext): void {
  const invoke = coreInvoke(ctx);
  workspacesSlot.set({
    list: () => invoke('library:workspaces'),
    create: (name, spec) => invoke('library:workspaceCreate', name, spec),
    rename: (id, name) => invoke('library:workspaceRename', id, name),
    update: (id, spec) => invoke('library:workspaceUpdate', id, spec),
    remove: (id) => invoke('library:workspaceDelete', id),
  });
}
