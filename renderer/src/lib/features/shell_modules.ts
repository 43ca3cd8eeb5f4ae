// Sibling applications, audio import, export and recipe opening.
import { onCorePush } from '../core/push';
import { listenShell, type WevoHost } from '../core/wevo';
import type { Call } from '../core/channels';
import { coreInvoke, gesture, shellGesture, slot, type FeatureContext } from './context';

type Listener = (payload: unknown) => void;

// ---- sibling applications --------------------------------------------------------------------

export interface VexloApi {
  siblings(): Call<'vexlo:siblings'>;
  openTrack(siblingId: string, trackId: string): Call<'vexlo:open-track'>;
  pending(): Call<'vexlo:pending'>;
  retry(handoffId: string): Call<'vexlo:retry'>;
  pairs(): Call<'vexlo:pairs'>;
  revoke(pairId: string): Call<'vexlo:revoke'>;
  forgive(callerId: string): Call<'vexlo:forgive'>;
  cancel(handoffId: string): Call<'vexlo:cancel'>;
  externalAnalyses(trackId: string): Call<'track:external-analyses'>;
  externalAnalysis(trackId: string, recordId: string): Call<'track:external-analysis'>;
  applyBpmKey(trackId: string, recordId: string): Call<'track:apply-bpm-key'>;
  onAnalysisResult(listener: Listener): () => void;
  onHandoffPending(listener: Listener): () => void;
  onHandoffExpired(listener: Listener): () => void;
  /** {handoffId, siblingId, verb, step, elapsedMs, error?} while a hand-off runs, about ten a
   * second at most; its step is "delivered", "failed" or "cancelled" at the end. */
  onHandoffProgress(listener: Listener): () => void;
}
export const vexloSlot = slot<VexloApi>();
export const vexloApi = () => vexloSlot.get();

export function bootVexlo(ctx: FeatureContext): void {
  const invoke = coreInvoke(ctx);
  vexloSlot.set({
    siblings: () => invoke('vexlo:siblings'),
    openTrack: (siblingId, trackId) => invoke('vexlo:open-track', { siblingId, trackId }),
    pending: () => invoke('vexlo:pending'),
    retry: (handoffId) => invoke('vexlo:retry', { handoffId }),
    pairs: () => invoke('vexlo:pairs'),
    revoke: (pairId) => invoke('vexlo:revoke', { pairId }),
    forgive: (callerId) => invoke('vexlo:forgive', { callerId }),
    cancel: (handoffId) => invoke('vexlo:cancel', { handoffId }),
    externalAnalyses: (trackId) => invoke('track:external-analyses', { trackId }),
    externalAnalysis: (trackId, recordId) => invoke('track:external-analysis', { trackId, recordId }),
    applyBpmKey: (trackId, recordId) => invoke('track:apply-bpm-key', { trackId, recordId }),
    onAnalysisResult: (l) => onCorePush('vexlo:analysis-result', l),
    onHandoffPending: (l) => onCorePush('vexlo:handoff-pending', l),
    onHandoffExpired: (l) => onCorePush('vexlo:handoff-expired', l),
    onHandoffProgress: (l) => onCorePush('vexlo:handoff-progress', l),
  });
}

// ---- audio import ----------------------------------------------------------------------------

export interface DropSignal {
  phase: 'over' | 'leave' | 'drop';
  count: number;
}
export interface ImportAudioApi {
  importAudio(options: unknown): Call<'track:import'>;
  onDrop(listener: (signal: DropSignal) => void): () => void;
}
export const importAudioSlot = slot<ImportAudioApi>();
export const importAudioApi = () => importAudioSlot.get();

export function readDropSignal(payload: unknown): DropSignal | null {
  if (typeof payload !== 'object' || payload === null) return null;
  const { phase, count } = payload as { phase?: unknown; count?: unknown };
  if (phase !== 'over' && phase !== 'leave' && phase !== 'drop') return null;
  if (typeof count !== 'number' || !Number.isInteger(count) || count < 0) return null;
  return { phase, count };
}

export function bootImportAudio(ctx: FeatureContext): void {
  const host = ctx.host;
  if (!host || !shellGesture(ctx, 'track:import')) {
    importAudioSlot.set(null);
    return;
  }
  importAudioSlot.set({
    importAudio: (options) => gesture(host, 'track:import', [options]),
    onDrop: (listener) =>
      listenShell(host, 'import:drop', (payload) => {
        const signal = readDropSignal(payload);
        if (signal) listener(signal);
      }),
  });
}

// ---- export ----------------------------------------------------------------------------------

export interface ExportApi {
  exportTrack(trackId: string, options: unknown): Call<'track:export'>;
  /** This client can write the hand-off folder for a recording program. */
  handoff: true;
  revealHandoff: (() => Call<'track:export-reveal'>) | null;
}
export const exportSlot = slot<ExportApi>();
export const exportApi = () => exportSlot.get();

export function bootExport(ctx: FeatureContext): void {
  const host = ctx.host;
  if (!host || !shellGesture(ctx, 'track:export')) {
    exportSlot.set(null);
    return;
  }
  exportSlot.set({
    exportTrack: (trackId, options) => gesture(host, 'track:export', [trackId, options]),
    handoff: true,
    revealHandoff: shellGesture(ctx, 'track:export-reveal') ? () => gesture(host, 'track:export-reveal', []) : null,
  });
}

// ---- recipe opening --------------------------------------------------------------------------

export type RecipeDelivery = { kind: 'file'; text: string } | { kind: 'refused'; message: string };
type RecipeListener = (delivery: RecipeDelivery) => void;

const recipeListeners = new Set<RecipeListener>();
let waiting: RecipeDelivery | null = null;

export function readDelivery(v: unknown): RecipeDelivery | null {
  if (typeof v !== 'object' || v === null) return null;
  const d = v as Record<string, unknown>;
  if (d.kind === 'file' && typeof d.text === 'string') return { kind: 'file', text: d.text };
  if (d.kind === 'refused' && typeof d.message === 'string') return { kind: 'refused', message: d.message };
  return null;
}

function offer(delivery: RecipeDelivery): void {
  if (recipeListeners.size === 0) {
    waiting = delivery;
    return;
  }
  for (const l of [...recipeListeners]) l(delivery);
}

/** Registers a listener; a delivery that arrived before any listener is handed over once. */
export function onRecipeOffered(listener: RecipeListener): () => void {
  recipeListeners.add(listener);
  if (waiting) {
    const d = waiting;
    waiting = null;
    listener(d);
  }
  return () => {
    recipeListeners.delete(listener);
  };
}

export function bootRecipeOpen(host: WevoHost | null, showCreate: () => void): void {
  if (!host) return;
  const take = async () => {
    let answer: unknown;
    try {
      answer = await host.core.invoke('recipe_open_take');
    } catch {
      return;
    }
    const delivery = readDelivery(answer);
    if (!delivery) return;
    offer(delivery);
    showCreate();
  };
  // Lives as long as the page; a failing listen is ignored by listenShell.
  listenShell(host, 'recipe:open', () => void take());
  // A recipe named on the command line is waiting in the shell before the page asks.
  void take();
}

/** Forgets listeners and the waiting delivery (tests only). */
export function resetRecipeOpenForTests(): void {
  recipeListeners.clear();
  waiting = null;
}
