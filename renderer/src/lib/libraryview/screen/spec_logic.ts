// Saved views: how the view on screen (filter draft and folder filter) becomes a workspace spec
// and back.
import { BPM_CEILING, BPM_FLOOR, buildTakeFilter, emptyDraft, type FilterDraft } from '../../library/curation.svelte';
import type { FolderFilter } from '../../library/library.svelte';
import type { FolderSpec, SpecFilter, WorkspaceSpec } from '../../core/channel_records';

export function sidebarFilter(spec: FolderSpec): FolderFilter {
  if (spec.folderIds.length === 1 && !spec.unfiled) return { kind: 'folder', id: spec.folderIds[0] };
  if (spec.folderIds.length === 0 && spec.unfiled) return { kind: 'none' };
  return { kind: 'all' };
}

function sameFilter(a: FolderFilter, b: FolderFilter): boolean {
  return a.kind === b.kind && (a.kind !== 'folder' || (b.kind === 'folder' && a.id === b.id));
}

export function specFromView(draft: FilterDraft, filter: FolderFilter, active: FolderSpec | null): WorkspaceSpec {
  const { scope: _scope, ...rest } = buildTakeFilter(draft, 'live');
  void _scope;
  if (active && sameFilter(sidebarFilter(active), filter))
    return { filter: rest, folderIds: [...active.folderIds], unfiled: active.unfiled };
  return {
    filter: rest,
    folderIds: filter.kind === 'folder' ? [filter.id] : [],
    unfiled: filter.kind === 'none',
  };
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');

export function draftFromSpec(spec: { filter?: Partial<SpecFilter> | null }): FilterDraft {
  const f = (spec.filter ?? {}) as Record<string, unknown>;
  return {
    like: f.like === 'liked' || f.like === 'disliked' ? f.like : '',
    tag: str(f.tag),
    operation: str(f.operation),
    engine: str(f.engine),
    stems: f.hasStems === true ? 'with' : f.hasStems === false ? 'without' : '',
    bpmMin: typeof f.bpmMin === 'number' ? f.bpmMin : BPM_FLOOR,
    bpmMax: typeof f.bpmMax === 'number' ? f.bpmMax : BPM_CEILING,
    keyPitchClass: str(f.keyPitchClass),
    keyMode: str(f.keyMode),
  };
}

/** What the view becomes when a workspace (or "All") is applied. */
export function applyWorkspace(ws: WorkspaceSpec | null): { draft: FilterDraft; filter: FolderFilter } {
  if (!ws) return { draft: emptyDraft(), filter: { kind: 'all' } };
  return { draft: draftFromSpec(ws), filter: sidebarFilter(ws) };
}
