// What the Generate view derives from the engine information and the queue.
import type { QueueEntry } from '../core/types';
import type { EngineInfo } from '../core/types';
import { PROMPT_MISSING } from './draft.svelte';

/** While the runtime is not ready, "engine:info" is read again this long after each reply. */
export const ENGINE_POLL_MS = 1500;

export function runtimeReady(info: EngineInfo | null | undefined): boolean {
  if (!info) return false;
  return (info.running || info.startsOnDemand === true) && !!info.runtime && !info.runtimeError;
}

export function canGenerate(info: EngineInfo | null | undefined, prompt: string, training: boolean): boolean {
  return runtimeReady(info) && prompt.trim() !== '' && !training;
}

/** Why Generate is disabled, for its tooltip and its spoken description; empty while it is not.
 * The first reason that holds, in the order a user can do something about them. */
export function generateBlocked(
  info: EngineInfo | null | undefined,
  prompt: string,
  training: boolean,
  trainingDetail: string | null = null,
): string {
  if (training) return trainingDetail || 'A training is using the graphics processor.';
  if (info?.runtimeError) return "The engine isn't responding.";
  if (!info) return 'Reading the engine…';
  if (!info.id) return 'No engine is installed yet.';
  if (!runtimeReady(info)) return 'The engine is not ready yet.';
  if (prompt.trim() === '') return PROMPT_MISSING;
  return '';
}

export function actionLabel(active: QueueEntry | null, pendingCount: number): string {
  return active || pendingCount > 0 ? 'Add to queue' : 'Generate';
}
