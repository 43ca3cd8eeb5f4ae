// Filters, tags and the trash of the library: the filter draft, the rows of the last filter and
// the two-step emptying of the trash. Without the curation channels nothing is asked.
import type { Reply } from '../core/reply';
import { isObject } from '../core/reply';
import type { LibraryTrack } from '../core/types';
import { userMessage } from '../core/user_message';

import { curationApi, type CurationApi } from '../features/library_modules';
import { library as sharedLibrary, type LibraryStore } from './library.svelte';
import type { EmptyTrashResult, FilterScope, TagCount, TakeFilter } from '../core/channel_records';

export const CURATION_COPY = Object.freeze({
  filter: "Your takes couldn't be filtered. Try again.",
  tag: "This take's tags couldn't be changed. Try again.",
  trash: "This take couldn't be moved to the trash. Try again.",
  restore: "This take couldn't be restored. Try again.",
  empty: "The trash couldn't be emptied. Try again.",
});

export const BPM_FLOOR = 40;
export const BPM_CEILING = 220;

export interface FilterDraft {
  like: string;
  tag: string;
  operation: string;
  engine: string;
  /** Empty, "with", or another value meaning "without". */
  stems: string;
  bpmMin: number;
  bpmMax: number;
  keyPitchClass: string;
  keyMode: string;
}

export function emptyDraft(): FilterDraft {
  return {
    like: '',
    tag: '',
    operation: '',
    engine: '',
    stems: '',
    bpmMin: BPM_FLOOR,
    bpmMax: BPM_CEILING,
    keyPitchClass: '',
    keyMode: '',
  };
}

export const OPERATIONS = Object.freeze([
  { value: 'original', label: 'Original' },
  { value: 'extend', label: 'Extend' },
  { value: 'repaint', label: 'Repaint' },
  { value: 'cover', label: 'Cover' },
] as const);

/** The filter sent: the scope, then only the members that are set. */
export function buildTakeFilter(draft: FilterDraft, scope: FilterScope): TakeFilter {
  const f: TakeFilter = { scope };
  if (draft.like) f.like = draft.like;
  if (draft.tag) f.tag = draft.tag;
  if (draft.operation) f.operation = draft.operation;
  if (draft.engine) f.engine = draft.engine;
  if (draft.stems) f.hasStems = draft.stems === 'with';
  if (draft.bpmMin > BPM_FLOOR) f.bpmMin = draft.bpmMin;
  if (draft.bpmMax < BPM_CEILING) f.bpmMax = draft.bpmMax;
  if (draft.keyPitchClass) f.keyPitchClass = draft.keyPitchClass;
  if (draft.keyMode) f.keyMode = draft.keyMode;
  return f;
}

export function activeFilterCount(draft: FilterDraft): number {
  return Object.keys(buildTakeFilter(draft, 'live')).length - 1;
}

/** "Any" at or beyond the ends of the tempo range, else the tempo. */
export function bpmBoundLabel(value: number): string {
  return value <= BPM_FLOOR || value >= BPM_CEILING ? 'Any' : `${value} BPM`;
}

export class CurationStore {
  view = $state<'library' | 'trash'>('library');
  draft = $state<FilterDraft>(emptyDraft());
  results = $state<LibraryTrack[] | null>(null);
  tags = $state<TagCount[]>([]);
  pendingEmpty = $state<{ count: number; token: string } | null>(null);
  error = $state<string | null>(null);
  status = $state<string | null>(null);
  private requests = 0;

  constructor(
    private readonly library: LibraryStore = sharedLibrary,
    private readonly api: () => CurationApi | null = curationApi,
  ) {}

  get available(): boolean {
    return this.api() !== null;
  }

  /** One call with its fixed failure text; answers the data, or null on any failure. */
  private async run<T>(fallback: string, call: (api: CurationApi) => Promise<Reply<T>>): Promise<{ data: T } | null> {
    const api = this.api();
    if (!api) return null;
    try {
      const r = await call(api);
      if (!r.ok) {
        this.error = userMessage(r, fallback);
        return null;
      }
      return { data: r.data };
    } catch (e) {
      this.error = userMessage(e, fallback);
      return null;
    }
  }

  async reload(): Promise<void> {
    const n = ++this.requests;
    if (!this.available || (this.view === 'library' && activeFilterCount(this.draft) === 0)) {
      this.results = null;
      return;
    }
    const filter = buildTakeFilter(this.draft, this.view === 'trash' ? 'trashed' : 'live');
    const r = await this.run(CURATION_COPY.filter, (api) => api.filter(filter));
    if (n !== this.requests || !r) return;
    this.results = Array.isArray(r.data) ? (r.data as LibraryTrack[]) : [];
    this.error = null;
  }

  async loadTags(): Promise<void> {
    const r = await this.run(CURATION_COPY.tag, (api) => api.tagCounts());
    if (r && Array.isArray(r.data)) this.tags = r.data as TagCount[];
  }

  setView(view: 'library' | 'trash'): Promise<void> {
    this.view = view;
    return this.reload();
  }

  setDraft(partial: Partial<FilterDraft>): Promise<void> {
    this.draft = { ...this.draft, ...partial };
    return this.reload();
  }

  clearFilters(): Promise<void> {
    this.draft = emptyDraft();
    return this.reload();
  }

  private async changeTags(call: (api: CurationApi) => Promise<Reply<unknown>>): Promise<void> {
    const r = await this.run(CURATION_COPY.tag, call);
    if (!r) return;
    if (isObject(r.data) && typeof r.data.id === 'string') this.library.apply({ ok: true, data: r.data });
    this.error = null;
    await Promise.all([this.loadTags(), this.reload()]);
  }

  addTag(id: string, tag: string): Promise<void> {
    return this.changeTags((api) => api.addTag(id, tag));
  }
  removeTag(id: string, tag: string): Promise<void> {
    return this.changeTags((api) => api.removeTag(id, tag));
  }

  async trash(id: string, name: string): Promise<void> {
    if (!(await this.run(CURATION_COPY.trash, (api) => api.trash(id)))) return;
    this.status = `${name} moved to the trash.`;
    this.error = null;
    await this.library.refresh();
    await this.reload();
  }

  async restore(id: string, name: string): Promise<void> {
    if (!(await this.run(CURATION_COPY.restore, (api) => api.restore(id)))) return;
    this.status = `${name} restored.`;
    this.error = null;
    await this.library.refresh();
    await this.reload();
  }

  /** First step of emptying the trash: the count and the confirmation token for the dialog. */
  async askEmptyTrash(): Promise<void> {
    const r = await this.run(CURATION_COPY.empty, (api) => api.emptyTrashConfirm());
    const d = r && isObject(r.data) ? r.data : null;
    if (d && typeof d.token === 'string') {
      this.pendingEmpty = { count: typeof d.count === 'number' ? d.count : 0, token: d.token };
    }
  }

  cancelEmptyTrash(): void {
    this.pendingEmpty = null;
  }

  /** Sends only the token the Core gave; the Core refuses a stale one. */
  async emptyTrash(): Promise<void> {
    const pending = this.pendingEmpty;
    this.pendingEmpty = null;
    if (!pending) return;
    const r = await this.run(CURATION_COPY.empty, (api) => api.emptyTrash(pending.token));
    let partial = false;
    if (r) {
      const d: Partial<EmptyTrashResult> = isObject(r.data) ? r.data : {};
      const removed = typeof d.removed === 'number' ? d.removed : 0;
      this.status = `${removed} removed from the trash.`;
      partial = typeof d.failed === 'number' && d.failed > 0;
    }
    await this.library.refresh();
    await Promise.all([this.reload(), this.loadTags()]);
    // Set after the re-reads, whose success would otherwise clear it at once.
    if (partial) this.error = CURATION_COPY.empty;
  }
}

export const curation = new CurationStore();
