// The checks of the form that edits a waiting take.
import type { GenerateRequest } from './labels';

export type EditField = 'prompt' | 'length' | 'seed';
export interface EditValues {
  prompt: string;
  /** The number field's value; null or NaN when it is empty or not a number. */
  length: number | null | undefined;
  seed: string;
}
export type EditChecked = { ok: true; request: GenerateRequest } | { ok: false; field: EditField; message: string };

const MAX_SEED = 4294967295;

export function checkEdit(request: Partial<GenerateRequest>, v: EditValues): EditChecked {
  const prompt = v.prompt.trim();
  if (prompt === '') return { ok: false, field: 'prompt', message: 'Enter a prompt.' };
  const length = v.length;
  if (typeof length !== 'number' || !Number.isFinite(length) || length < 4 || length > 240) {
    return { ok: false, field: 'length', message: 'Length must be between 4 and 240 seconds.' };
  }
  const seedText = v.seed.trim();
  let seed: number | undefined;
  if (seedText !== '') {
    const n = Number(seedText);
    if (!Number.isInteger(n) || n < 0 || n > MAX_SEED) {
      return { ok: false, field: 'seed', message: 'Seed must be a whole number from 0 to 4294967295.' };
    }
    seed = n;
  }
  const next: GenerateRequest = { ...(request as GenerateRequest), prompt, durationSec: length };
  if (seed === undefined) delete next.seed;
  else next.seed = seed;
  return { ok: true, request: next };
}
