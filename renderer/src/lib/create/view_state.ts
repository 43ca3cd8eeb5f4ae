// What the Generate view derives from the engine information and the queue.
import type { QueueEntry } from '../core/types';
import type { EngineInfo } from '../core/types';

/** While the runtime is not ready, "engine:info" is read again this long after each reply. */
export const ENGINE_POLL_MS = 1500;

export function runtimeReady(info: EngineInfo | null | undefined): boolean {
  if (!info) return false;
  return (info.running || info.startsOnDemand === true) && !!info.runtime && !info.runtimeError;
}

export function canGenerate(info: EngineInfo | null | undefined, prompt: string, training: boolean): boolean {
  return runtimeReady(info) && prompt.trim() !== '' && !training;
}

export function actionLabel(active: QueueEntry | null, pendingCount: number): string {
  return active || pendingCount > 0 ? 'Add to queue' : 'Generate';
}
