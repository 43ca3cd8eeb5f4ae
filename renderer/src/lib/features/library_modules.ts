// Library curation, playlists and workspaces.
import type { Reply } from '../core/reply';
import { coreInvoke, slot, type FeatureContext } from './context';

type R = Promise<Reply<any>>;

export interface CurationApi {
  setTags(id: string, tags: string[]): R;
  addTag(id: string, tag: string): R;
  removeTag(id: string, tag: string): R;
  tagCounts(): R;
  trash(id: string): R;
  restore(id: string): R;
  filter(filter?: unknown): R;
  emptyTrashConfirm(): R;
  emptyTrash(token: string): R;
  lineage(id: string): R;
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
  list(): R;
  create(name: string): R;
  rename(id: string, name: string): R;
  remove(id: string): R;
  add(id: string, trackId: string): R;
  removeTrack(id: string, trackId: string): R;
  reorder(id: string, trackIds: string[]): R;
  exportM3u(id: string): R;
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
  list(): R;
  create(name: string, spec: unknown): R;
  rename(id: string, name: string): R;
  update(id: string, spec: unknown): R;
  remove(id: string): R;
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
