// Saved views shared by every workspace panel of the page: the list, the active tab and the
// status line.
import { causeText, isObject, type Reply } from '../../core/reply';
import { workspacesApi, type WorkspacesApi } from '../../features/library_modules';
import type { Workspace, WorkspaceSpec } from '../../core/channel_records';

function isWorkspace(v: unknown): v is Workspace {
  return (
    isObject(v) &&
    typeof v.id === 'string' &&
    typeof v.name === 'string' &&
    Array.isArray(v.folderIds) &&
    typeof v.unfiled === 'boolean'
  );
}

export class WorkspacesState {
  list = $state<Workspace[]>([]);
  activeId = $state('');
  message = $state('');

  constructor(private readonly api: WorkspacesApi) {}

  get active(): Workspace | null {
    return this.activeId === '' ? null : (this.list.find((w) => w.id === this.activeId) ?? null);
  }

  private async run(call: () => Promise<Reply<unknown>>): Promise<{ data: unknown } | null> {
    try {
      const r = await call();
      if (!r.ok) {
        this.message = `The workspace couldn't be saved: ${r.error}`;
        return null;
      }
      return { data: r.data };
    } catch (e) {
      this.message = `The workspace couldn't be saved: ${causeText(e)}`;
      return null;
    }
  }

  private keep(w: Workspace): Workspace {
    const i = this.list.findIndex((x) => x.id === w.id);
    this.list = i < 0 ? [...this.list, w] : this.list.map((x) => (x.id === w.id ? w : x));
    return w;
  }

  private async change(call: () => Promise<Reply<unknown>>): Promise<Workspace | null> {
    const r = await this.run(call);
    return r && isWorkspace(r.data) ? this.keep(r.data) : null;
  }

  async load(): Promise<void> {
    const r = await this.run(() => this.api.list());
    if (r && Array.isArray(r.data)) this.list = r.data.filter(isWorkspace);
    if (!this.list.some((w) => w.id === this.activeId)) this.activeId = '';
  }

  /** Answers the workspace now active (null for "All"). */
  select(id: string): Workspace | null {
    this.activeId = this.list.some((w) => w.id === id) ? id : '';
    return this.active;
  }

  async create(name: string, spec: WorkspaceSpec): Promise<Workspace | null> {
    const w = await this.change(() => this.api.create(name, spec));
    if (w) {
      this.activeId = w.id;
      this.message = `Saved workspace ${w.name}.`;
    }
    return w;
  }

  async update(spec: WorkspaceSpec): Promise<void> {
    const id = this.activeId;
    if (!id) return;
    const w = await this.change(() => this.api.update(id, spec));
    if (w) this.message = `Saved workspace ${w.name}.`;
  }

  async rename(name: string): Promise<boolean> {
    const id = this.activeId;
    if (!id) return false;
    return (await this.change(() => this.api.rename(id, name))) !== null;
  }

  async remove(): Promise<void> {
    const id = this.activeId;
    if (!id) return;
    const r = await this.run(() => this.api.remove(id));
    if (!r) return;
    this.list = this.list.filter((w) => w.id !== id);
    this.activeId = '';
    const name = isObject(r.data) && typeof r.data.name === 'string' ? r.data.name : '';
    this.message = `Deleted workspace ${name}.`;
  }
}

let shared: WorkspacesState | null = null;

export function sharedWorkspaces(): WorkspacesState | null {
  if (shared) return shared;
  const api = workspacesApi();
  if (!api) return null;
  shared = new WorkspacesState(api);
  return shared;
}
