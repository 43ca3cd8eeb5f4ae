// The New training wizard's rules: the step labels, the automatic tier by graphics memory, the
// advanced overrides' bounds, the reservation's line and the start input.
import type {
  TrainingAdvancedSettings,
  TrainingCategory,
  TrainingReservation,
  TrainingScanResult,
  TrainingStartInput,
} from './records';

export const CATEGORIES: readonly { id: TrainingCategory; label: string }[] = [
  { id: 'texture', label: 'Texture (sound and timbre)' },
  { id: 'groove', label: 'Groove (rhythm and flow)' },
];

export function stepLabels(privateTraining: boolean): string[] {
  return ['Songs', 'Readiness', 'Name', privateTraining ? 'Rights' : 'Sharing', 'Start'];
}

/** Toggles a category, keeping Texture before Groove. */
export function toggleCategory(chosen: readonly TrainingCategory[], id: TrainingCategory): TrainingCategory[] {
  const next = chosen.includes(id) ? chosen.filter((c) => c !== id) : [...chosen, id];
  return CATEGORIES.map((c) => c.id).filter((c) => next.includes(c));
}

export interface Tier {
  tier: '8gb' | '12gb' | '16gb' | '24gb';
  label: string;
  rank: number;
  optimizer: 'adamw' | 'adafactor';
  offloadEncoder: boolean;
}

const TIERS: readonly (Tier & { from: number })[] = [
  { from: 24576, tier: '24gb', label: '24 GB+', rank: 128, optimizer: 'adamw', offloadEncoder: false },
  { from: 16384, tier: '16gb', label: '16 GB', rank: 64, optimizer: 'adamw', offloadEncoder: false },
  { from: 10240, tier: '12gb', label: '12 GB', rank: 32, optimizer: 'adamw', offloadEncoder: true },
  { from: -Infinity, tier: '8gb', label: '8 GB', rank: 16, optimizer: 'adafactor', offloadEncoder: true },
];

/** The tier the trainer picks by itself for this much graphics memory (unknown counts as none). */
export function autoTier(vramTotalMb: unknown): Tier {
  const mb = typeof vramTotalMb === 'number' && Number.isFinite(vramTotalMb) && vramTotalMb > 0 ? vramTotalMb : 0;
  const { from: _from, ...tier } = TIERS.find((t) => mb >= t.from)!;
  return tier;
}

export type NumericSetting = 'rank' | 'epochs' | 'batchSize' | 'gradientAccumulation';

export const BOUNDS: Record<NumericSetting, { min: number; max: number }> = {
  rank: { min: 1, max: 256 },
  epochs: { min: 1, max: 5000 },
  batchSize: { min: 1, max: 8 },
  gradientAccumulation: { min: 1, max: 64 },
};

/**
 * What a number field's text does: a blank field clears the override, a number is rounded (halves
 * up) and clamped, anything else changes nothing.
 */
export function numericInput(
  text: string,
  setting: NumericSetting,
): { kind: 'clear' } | { kind: 'set'; value: number } | { kind: 'ignore' } {
  if (text.trim() === '') return { kind: 'clear' };
  const rounded = Math.floor(Number(text) + 0.5);
  if (!Number.isFinite(rounded)) return { kind: 'ignore' };
  const { min, max } = BOUNDS[setting];
  return { kind: 'set', value: Math.min(max, Math.max(min, rounded)) };
}

/** The settings with one override set, or removed when the value is undefined. */
export function withOverride<K extends keyof TrainingAdvancedSettings>(
  settings: TrainingAdvancedSettings,
  key: K,
  value: TrainingAdvancedSettings[K] | undefined,
): TrainingAdvancedSettings {
  const next = { ...settings };
  if (value === undefined) delete next[key];
  else next[key] = value;
  return next;
}

export function overrideCount(settings: TrainingAdvancedSettings): number {
  return Object.values(settings).filter((v) => v !== undefined).length;
}

export function advancedSummary(tier: Tier, overrides: number): string {
  const auto = `Auto: ${tier.label} tier — rank ${tier.rank}, ${tier.optimizer}`;
  if (overrides === 0) return auto;
  return `${auto} · ${overrides} ${overrides === 1 ? 'override' : 'overrides'}`;
}

/** The reservation's line after its badge. */
export function reservationLine(reserve: TrainingReservation, name: string): { badge: string; text: string } {
  if (!reserve.available) return { badge: 'Unavailable', text: reserve.message ?? '' };
  if (reserve.visibility === 'private') return { badge: 'Available', text: `${name} is free on this machine.` };
  const version = reserve.version ?? 1;
  return {
    badge: 'Reserved',
    text: `${name} is yours${version > 1 ? ` — this will publish version ${version}` : ''}.`,
  };
}

export function durationMinutes(totalDurationSec: number): number {
  return Math.round(totalDurationSec / 60);
}

/** The plan's list for what was scanned and chosen. */
export function planItems(trackCount: number, categories: readonly TrainingCategory[], privateTraining: boolean): string[] {
  return [
    `${trackCount} songs are prepared into stems and tagged locally.`,
    ...(categories.includes('texture') ? ['A Texture style trains on the isolated stems.'] : []),
    ...(categories.includes('groove') ? ['A Groove style trains on the full mixes.'] : []),
    'Texture and Groove train one after the other, never at the same time.',
    'Generation stays paused for the whole run; the engine is stopped to free its memory.',
    privateTraining
      ? 'The finished style is added to your Styles, marked Private.'
      : 'The finished style uploads to the community library, then appears in your Styles.',
    'On an 8 GB GPU a run takes hours rather than minutes; exact estimates arrive once the first run calibrates them.',
  ];
}

/** The argument of "training:start", its members in the order the Core reads them. */
export function startInput(
  scan: TrainingScanResult,
  name: string,
  reserve: TrainingReservation & { trainingId: string },
  categories: readonly TrainingCategory[],
  publicUpload: boolean,
  rights: boolean,
  advanced: TrainingAdvancedSettings,
): TrainingStartInput {
  const input: TrainingStartInput = {
    folderToken: scan.folderToken,
    name: name.trim(),
    trainingId: reserve.trainingId,
    version: reserve.version ?? 1,
    categories: [...categories],
    publicUploadAcknowledged: publicUpload,
    rightsAttested: rights,
  };
  if (overrideCount(advanced) > 0) input.advanced = { ...advanced };
  return input;
}
