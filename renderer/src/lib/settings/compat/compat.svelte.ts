// The engine compatibility gate's state: the adapter records, the chosen one, the run's progress
// and its result. The run itself is a shell gesture: the user confirms it before the engine is
// touched.
import { isObject, type Reply } from '../../core/reply';
import { causeText } from '../../core/user_message';

/** The calls of the page API the gate uses (`window.quarn.adapters`). */
export interface CompatApi {
  list(): Promise<Reply<unknown>>;
  runCompatibilityProof(adapterId: string): Promise<Reply<unknown>>;
  revealCompatibilityProof(proofId: string): Promise<Reply<unknown>>;
  onCompatibilityProofProgress(listener: (payload: unknown) => void): () => void;
}

export interface AdapterChoice {
  id: string;
  displayName: string;
  sha256: string;
}

export interface ProofRun {
  adapters: string[];
  startupMs: number;
  vramMb: number | null;
}

export interface ProofResult {
  proofId: string;
  selectedAdapter: string;
  empty: ProofRun;
  loaded: ProofRun;
  audio: { firstId: string; secondId: string };
}

export interface ProofProgress {
  stage: string;
  detail: string;
}

export const PREPARING: ProofProgress = Object.freeze({ stage: 'validating', detail: 'Preparing compatibility proof…' });

const text = (v: unknown): string => (typeof v === 'string' ? v : '');

function asRun(v: unknown): ProofRun {
  const r = isObject(v) ? v : {};
  return {
    adapters: Array.isArray(r.adapters) ? r.adapters.map(String) : [],
    startupMs: typeof r.startupMs === 'number' ? r.startupMs : 0,
    vramMb: typeof r.vramMb === 'number' && Number.isFinite(r.vramMb) ? r.vramMb : null,
  };
}

/** A proof result, or null when the answer holds none (the user declined). */
export function asProofResult(v: unknown): ProofResult | null {
  if (!isObject(v) || typeof v.proofId !== 'string' || v.proofId === '') return null;
  const audio = isObject(v.audio) ? v.audio : {};
  return {
    proofId: v.proofId,
    selectedAdapter: text(v.selectedAdapter),
    empty: asRun(v.empty),
    loaded: asRun(v.loaded),
    audio: { firstId: text(audio.firstId), secondId: text(audio.secondId) },
  };
}

export function adapterLabel(a: AdapterChoice): string {
  return `${a.displayName} — ${a.sha256.slice(0, 12)}…`;
}

const mb = (v: number | null): string => (v === null ? 'unavailable' : String(v));

export function memoryLine(r: ProofResult): string {
  return (
    `GPU memory: ${mb(r.empty.vramMb)} MB / ${mb(r.loaded.vramMb)} MB. Same-blueprint comparison: ` +
    `${r.audio.firstId} / ${r.audio.secondId}.`
  );
}

export class CompatibilityStore {
  adapters = $state<AdapterChoice[]>([]);
  chosen = $state<string | null>(null);
  running = $state(false);
  progress = $state<ProofProgress | null>(null);
  error = $state<string | null>(null);
  result = $state<ProofResult | null>(null);

  constructor(private readonly api: CompatApi) {}

  /** Listens to the run's progress until the returned function is called. */
  listen(): () => void {
    return this.api.onCompatibilityProofProgress((payload) => {
      if (isObject(payload)) this.progress = { stage: text(payload.stage), detail: text(payload.detail) };
    });
  }

  async load(): Promise<void> {
    let r: Reply<unknown>;
    try {
      r = await this.api.list();
    } catch (e) {
      this.error = causeText(e) ?? String(e);
      return;
    }
    if (!r.ok) {
      this.error = r.error;
      return;
    }
    const list = Array.isArray(r.data) ? r.data : [];
    this.adapters = list
      .filter(isObject)
      .map((a) => ({ id: text(a.id), displayName: text(a.displayName), sha256: text(a.sha256) }));
    if (!this.adapters.some((a) => a.id === this.chosen)) this.chosen = this.adapters[0]?.id ?? null;
  }

  async run(): Promise<void> {
    const id = this.chosen;
    if (this.running || id === null) return;
    this.running = true;
    this.error = null;
    this.result = null;
    this.progress = { ...PREPARING };
    try {
      const r = await this.api.runCompatibilityProof(id);
      if (!r.ok) this.error = r.error;
      else {
        this.result = asProofResult(r.data);
        if (!this.result) this.progress = null;
      }
    } catch (e) {
      this.error = causeText(e) ?? String(e);
    } finally {
      this.running = false;
    }
  }

  async reveal(): Promise<void> {
    if (!this.result) return;
    try {
      const r = await this.api.revealCompatibilityProof(this.result.proofId);
      if (!r.ok) this.error = r.error;
    } catch (e) {
      this.error = causeText(e) ?? String(e);
    }
  }
}
