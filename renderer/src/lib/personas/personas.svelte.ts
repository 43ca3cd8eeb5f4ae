// The personas store: the user's persona cards as the Styles screen lists them, and the calls
// that list, create from a take, rename, delete, export and import them.
import { causeText, type Reply, isObject } from '../core/reply';
import { TransientText } from '../widgets/toast_timing.svelte';
import { PERSONA_TEXTS, personasUnavailable } from './persona_form';
import type { Channel } from '../core/channels';

export interface Persona {
  id: string;
  name: string;
  label: string;
  styleChips: string[];
  vocalDescription?: string;
  referenceClip?: string;
  seedPolicy: 'fixed' | 'random';
}

export type PersonasPhase = 'idle' | 'loading' | 'ready' | 'error' | 'unavailable';

/** The persona calls of the page API (`window.quarn.personas`). */
export interface PersonasApi {
  list(): Promise<Reply<unknown>>;
  rename(id: string, name: string): Promise<Reply<unknown>>;
  remove(id: string): Promise<Reply<unknown>>;
  exportCard(id: string): Promise<Reply<unknown>>;
  importCard(): Promise<Reply<unknown>>;
  /** Absent in builds whose page API cannot save a take as a persona. */
  createFromTake?(request: unknown): Promise<Reply<unknown>>;
}

export interface PersonasStore {
  readonly phase: PersonasPhase;
  readonly items: Persona[];
  readonly error: string;
  readonly toast: string;
  readonly freshId: string | null;
  load(): Promise<void>;
  importCard(): Promise<void>;
  exportCard(id: string): Promise<void>;
  rename(id: string, name: string): Promise<boolean>;
  remove(id: string): Promise<void>;
  /** The created persona, or null with the store's error set. */
  createFromTake(request: unknown): Promise<Persona | null>;
}

/** The persona of a Core record, or null when the record lacks an id or a name. */
export function toPersona(v: unknown): Persona | null {
  if (!isObject(v) || typeof v.id !== 'string' || typeof v.name !== 'string') return null;
  const text = (x: unknown) => (typeof x === 'string' && x.trim() !== '' ? x : undefined);
  return {
    id: v.id,
    name: v.name,
    label: typeof v.label === 'string' ? v.label : '',
    styleChips: Array.isArray(v.styleChips) ? v.styleChips.filter((c): c is string => typeof c === 'string') : [],
    vocalDescription: text(v.vocalDescription),
    referenceClip: text(v.referenceClip),
    seedPolicy: v.seedPolicy === 'fixed' ? 'fixed' : 'random',
  };
}

function hasPersonaCalls(api: unknown): api is PersonasApi {
  if (!isObject(api)) return false;
  return ['list', 'rename', 'remove', 'exportCard', 'importCard'].every((m) => typeof api[m] === 'function');
}

/** The page's persona calls, or null when this build's page API has none. */
export function pagePersonasApi(): PersonasApi | null {
  const api = (globalThis.window?.quarn as unknown as Record<string, unknown> | undefined)?.personas;
  return hasPersonaCalls(api) ? api : null;
}

class Store implements PersonasStore {
  phase = $state<PersonasPhase>('idle');
  items = $state<Persona[]>([]);
  error = $state('');
  // A status toast with no action of its own: it closes by itself.
  private readonly note = new TransientText();
  freshId = $state<string | null>(null);

  constructor(private readonly api: PersonasApi | null) {
    if (!api) this.phase = 'unavailable';
  }

  get toast(): string {
    return this.note.text;
  }

  async load(): Promise<void> {
    if (!this.api || this.phase === 'unavailable') return;
    this.phase = 'loading';
    const r = await this.guarded(() => this.api!.list());
    if (r.ok) {
      this.items = (Array.isArray(r.data) ? r.data : []).map(toPersona).filter((p): p is Persona => p !== null);
      this.error = '';
      this.phase = 'ready';
    } else if (!this.failed(r.error)) {
      this.phase = 'error';
    }
  }

  async createFromTake(request: unknown): Promise<Persona | null> {
    const create = this.api?.createFromTake;
    if (!this.api || !create || this.phase === 'unavailable') return null;
    const r = await this.guarded(() => create.call(this.api, request));
    if (!r.ok) {
      this.failed(r.error);
      return null;
    }
    const persona = toPersona(r.data);
    if (!persona) {
      this.error = 'The persona could not be read back.';
      return null;
    }
    this.error = '';
    this.items = [persona, ...this.items.filter((p) => p.id !== persona.id)];
    this.freshId = persona.id;
    return persona;
  }

  /** A thrown call counts as a failed reply with the thrown text. */
  private async guarded(call: () => Promise<Reply<unknown>>): Promise<Reply<unknown>> {
    try {
      return await call();
    } catch (e) {
      return { ok: false, error: causeText(e) };
    }
  }

  /** Takes a failure: true when it switched the store off for this page load. */
  private failed(error: string): boolean {
    if (personasUnavailable(error)) {
      this.phase = 'unavailable';
      return true;
    }
    this.error = error;
    return false;
  }

  async importCard(): Promise<void> {
    if (!this.api) return;
    this.note.clear();
    const r = await this.api.importCard();
    if (!r.ok) {
      this.error = r.error;
      return;
    }
    const persona = toPersona(r.data);
    // A cancelled dialog answers nothing.
    if (!persona) return;
    this.error = '';
    this.items = [persona, ...this.items.filter((p) => p.id !== persona.id)];
    this.freshId = persona.id;
    this.note.show(`Imported persona ${persona.name}.`);
  }

  async exportCard(id: string): Promise<void> {
    if (!this.api) return;
    this.note.clear();
    const r = await this.api.exportCard(id);
    if (!r.ok) {
      this.error = r.error;
      return;
    }
    if (r.data === true) {
      this.error = '';
      this.note.show(PERSONA_TEXTS.saved);
    }
  }

  async rename(id: string, name: string): Promise<boolean> {
    if (!this.api) return false;
    const r = await this.api.rename(id, name);
    if (!r.ok) {
      this.error = r.error;
      return false;
    }
    const updated = toPersona(r.data);
    this.error = '';
    this.items = this.items.map((p) => (p.id === id ? (updated ?? { ...p, name }) : p));
    return true;
  }

  async remove(id: string): Promise<void> {
    if (!this.api) return;
    this.note.clear();
    const r = await this.api.remove(id);
    if (!r.ok) {
      this.error = r.error;
      return;
    }
    this.error = '';
    this.items = this.items.filter((p) => p.id !== id);
    if (this.freshId === id) this.freshId = null;
    this.note.show(PERSONA_TEXTS.deleted);
  }
}

export function createPersonasStore(api: PersonasApi | null = pagePersonasApi()): PersonasStore {
  return new Store(api);
}

let pageStore: PersonasStore | null = null;

/** The page's one personas store, made on first use. */
export function personasStore(): PersonasStore {
  pageStore ??= createPersonasStore();
  return pageStore;
}

// The persona channels; exporting answers whether the card was written.
declare module '../core/channels' {
  interface Channels {
    'personas:list': Channel<[], Persona[]>;
    'personas:get': Channel<[id: string], Persona>;
    'personas:create-from-take': Channel<[request: unknown], Persona>;
    'personas:rename': Channel<[id: string, name: string], Persona>;
    'personas:import': Channel<[], Persona | null>;
    'personas:export': Channel<[id: string], boolean>;
  }
}
