// The savings card's pure parts: the month asked for and the editor's checks.
import { monthOf, utcOffsetMinutes, type CostSettings } from '../../songtools/cost_meter.svelte';

export interface MonthRequest {
  month: string;
  utcOffsetMinutes: number;
}

/** The current local month with the local offset from UTC. */
export function monthRequest(nowMs: number): MonthRequest {
  return { month: monthOf(nowMs), utcOffsetMinutes: utcOffsetMinutes(nowMs) };
}

export const NOT_NUMBERS = 'Fill in the electricity price and every price per take with a number.';
export const MAX_ROWS = 20;

/**
 * The settings to send, or the problem that keeps them from being sent. A watts field that is
 * not a finite number (blank) saves null: the estimate is used.
 */
export function draftToSave(
  draft: CostSettings,
  watts: number | null | undefined,
): { settings: CostSettings } | { problem: string } {
  const numbers = [draft.ratePerKwh, ...draft.saasTable.map((r) => r.pricePerTake)];
  if (!numbers.every((n) => typeof n === 'number' && Number.isFinite(n))) return { problem: NOT_NUMBERS };
  const w = typeof watts === 'number' && Number.isFinite(watts) ? watts : null;
  return { settings: { ...draft, watts: w, saasTable: draft.saasTable.map((r) => ({ ...r })) } };
}

/** The table without one row; the chosen row moves to the first left when it was the one removed. */
export function withoutRow(draft: CostSettings, index: number): CostSettings {
  if (draft.saasTable.length <= 1) return draft;
  const removed = draft.saasTable[index];
  const saasTable = draft.saasTable.filter((_, i) => i !== index);
  const saasId = removed && removed.id === draft.saasId ? saasTable[0].id : draft.saasId;
  return { ...draft, saasTable, saasId };
}
