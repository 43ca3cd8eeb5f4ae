// The Create screen's draft of the next take: one instance for the renderer's lifetime, fitted
// to whichever engine is selected and turned into the request the queue receives. Every field is
// reactive so that each control showing it follows a change made anywhere else.
import type { AdvancedControl, AdvancedValue, EngineCapabilities, EngineInfo, EngineProfile } from '../core/types';
import type { EngineDescriptor, EngineOperation } from '../core/channel_records';
import type { RemixPrefill } from './engine_records';
import type { GenerateRequest } from '../queue/labels';

export type Vocals = 'instrumental' | 'lyrics' | 'auto';

export class Steering {
  vocals = $state<Vocals>('instrumental');
  lyricsText = $state('');
  negative = $state('');
  bpm = $state<number | null>(null);
  keyscale = $state('');
  steps = $state<number | null>(null);
  guidance = $state<number | null>(null);
  lmModel = $state('');
  synthModel = $state('');
  timeSignature = $state('');
  shift = $state<number | null>(null);
  solver = $state('');
  adapter = $state('');
  adapterScale = $state<number | null>(null);
  lmSeedText = $state('');
  rewritePrompt = $state(true);
  advancedOpen = $state(false);
  advanced = $state<Record<string, AdvancedValue>>({});
}

export const DEFAULT_LENGTH_SEC = 30;

export class CreateDraft {
  prompt = $state('');
  presetId = $state('');
  seedText = $state('');
  lengthSec = $state<number>(DEFAULT_LENGTH_SEC);
  steering = $state(new Steering());
  capabilities = $state<EngineCapabilities | null>(null);

  ensureEngineInfo(info: EngineInfo): void {
    reconcileDraftEngine(this, info);
  }

  selectProfile(profile: EngineProfile): void {
    this.presetId = profile.id;
    const s = this.steering;
    s.steps = profile.steps?.default ?? null;
    s.guidance = profile.guidance?.default ?? null;
    s.shift = typeof profile.shift === 'number' ? profile.shift : null;
    s.solver = profile.solver ?? '';
    s.synthModel = profile.synthModel ?? '';
  }

  applyRemix(prefill: RemixPrefill): void {
    applyRemix(this, prefill);
  }

  buildRequest(): BuildResult {
    return buildRequest(this);
  }
}

/** The renderer's one draft: leaving Create and coming back keeps everything typed. */
export const createDraft = new CreateDraft();

// ---- numbers ---------------------------------------------------------------------------------

/** A number field's value as a number, or null for blank and unreadable values. */
export function numberOrNull(v: unknown): number | null {
  return typeof v === 'number' && Number.isFinite(v) ? v : null;
}

function clamp(v: number, min: number, max: number): number {
  return Math.min(Math.max(v, min), max);
}

// ---- fitting to the engine -------------------------------------------------------------------

export function acceptsValue(control: AdvancedControl, value: unknown): boolean {
  switch (control.kind) {
    case 'boolean':
      return typeof value === 'boolean';
    case 'enum':
      return typeof value === 'string' && (control.values ?? []).includes(value);
    case 'integer':
    case 'number': {
      if (typeof value !== 'number' || !Number.isFinite(value)) return false;
      if (control.kind === 'integer' && !Number.isInteger(value)) return false;
      if (typeof control.min === 'number' && value < control.min) return false;
      if (typeof control.max === 'number' && value > control.max) return false;
      return true;
    }
    default:
      return false;
  }
}

export function reconcileAdvanced(
  present: Record<string, AdvancedValue>,
  controls: readonly AdvancedControl[],
): Record<string, AdvancedValue> {
  const next: Record<string, AdvancedValue> = {};
  for (const c of controls) {
    const v = present[c.id];
    if (acceptsValue(c, v)) next[c.id] = v;
    else if (c.default !== undefined) next[c.id] = c.default;
  }
  return next;
}

function pickProfile(profiles: readonly EngineProfile[], steps: number | null): EngineProfile | undefined {
  // Steps other than the validated 8 ask for an expert profile; without one the validated
  // profile is still a better home for them than whichever profile happens to come first.
  const expert = steps !== null && steps !== 8 ? profiles.find((p) => p.kind === 'expert') : undefined;
  return expert ?? profiles.find((p) => p.kind === 'validated') ?? profiles[0];
}

export function reconcileDraftEngine(draft: CreateDraft, info: EngineInfo): void {
  const s = draft.steering;
  const profiles = Array.isArray(info.profiles) ? info.profiles : [];
  let profile = profiles.find((p) => p.id === draft.presetId);
  const changed = !profile;
  if (!profile) profile = pickProfile(profiles, numberOrNull(s.steps));
  if (profile) {
    draft.presetId = profile.id;
    if (changed || numberOrNull(s.steps) === null) s.steps = profile.steps?.default ?? null;
    if (changed || numberOrNull(s.guidance) === null) s.guidance = profile.guidance?.default ?? null;
    if (changed || numberOrNull(s.shift) === null) s.shift = typeof profile.shift === 'number' ? profile.shift : null;
    if (changed || s.solver === '') s.solver = profile.solver ?? '';
  }
  const runtime = info.runtime;
  if (!(runtime?.lmModels ?? []).includes(s.lmModel)) s.lmModel = runtime?.defaultLmModel ?? '';
  s.synthModel = profile?.synthModel || runtime?.defaultSynthModel || '';
  if (!(runtime?.adapters ?? []).includes(s.adapter)) s.adapter = '';
  if (s.adapter === '') s.adapterScale = null;
  const caps = info.capabilities ?? null;
  draft.capabilities = caps;
  s.advanced = reconcileAdvanced(s.advanced, caps?.advancedControls ?? []);
  const range = caps?.duration;
  if (range && typeof range.minSec === 'number' && typeof range.maxSec === 'number') {
    const len = numberOrNull(draft.lengthSec);
    draft.lengthSec =
      len === null ? clamp(DEFAULT_LENGTH_SEC, range.minSec, range.maxSec) : clamp(len, range.minSec, range.maxSec);
  }
}

// ---- loading a take or recipe ----------------------------------------------------------------

const COPIED_TEXTS = ['keyscale', 'lmModel', 'synthModel', 'timeSignature', 'solver', 'adapter'] as const;
const COPIED_NUMBERS = ['bpm', 'steps', 'guidance', 'shift', 'adapterScale'] as const;

export function applyRemix(draft: CreateDraft, prefill: RemixPrefill): void {
  draft.prompt = typeof prefill.prompt === 'string' ? prefill.prompt : '';
  draft.presetId = typeof prefill.preset === 'string' ? prefill.preset : '';
  draft.seedText = typeof prefill.seed === 'number' ? String(prefill.seed) : '';
  draft.lengthSec = typeof prefill.durationSec === 'number' ? prefill.durationSec : DEFAULT_LENGTH_SEC;
  const s = new Steering();
  const lyrics = typeof prefill.lyrics === 'string' ? prefill.lyrics : '';
  if (lyrics !== '') {
    s.vocals = 'lyrics';
    s.lyricsText = lyrics;
  }
  const config = prefill.config;
  if (config && typeof config === 'object') {
    let open = false;
    if (config.autoLyrics === true && lyrics === '') s.vocals = 'auto';
    if (typeof config.negativePrompt === 'string' && config.negativePrompt !== '') s.negative = config.negativePrompt;
    for (const key of COPIED_TEXTS) {
      const v = config[key];
      if (typeof v === 'string' && v !== '') {
        s[key] = v;
        open = true;
      }
    }
    for (const key of COPIED_NUMBERS) {
      if (!(key in config) || config[key] === undefined) continue;
      s[key] = numberOrNull(config[key]);
      open = true;
    }
    if (typeof config.lmSeed === 'number') {
      s.lmSeedText = String(config.lmSeed);
      open = true;
    }
    if (config.rewritePrompt === false) {
      s.rewritePrompt = false;
      open = true;
    }
    const adv = config.advanced;
    if (adv && typeof adv === 'object' && !Array.isArray(adv)) {
      s.advanced = { ...(adv as Record<string, AdvancedValue>) };
      if (Object.keys(s.advanced).length > 0) open = true;
    }
    s.advancedOpen = open;
  }
  draft.steering = s;
}

// ---- building the request --------------------------------------------------------------------

export const SEED_MAX = 4294967295;
export const SEED_ERROR = 'must be a whole number from 0 to 4294967295.';

export type SeedResult = { ok: true; seed: number | null } | { ok: false; error: string };

export function optionalSeed(text: string): SeedResult {
  const t = text.trim();
  if (t === '') return { ok: true, seed: null };
  const n = Number(t);
  if (!Number.isInteger(n) || n < 0 || n > SEED_MAX) return { ok: false, error: SEED_ERROR };
  return { ok: true, seed: n };
}

export type BuildResult = { ok: true; request: GenerateRequest } | { ok: false; error: string };

export const PROMPT_MISSING = 'Enter a prompt first.';

/** Only what the user set, in the request's key order. */
export function buildConfig(s: Steering): Record<string, unknown> {
  const c: Record<string, unknown> = {};
  const negative = s.negative.trim();
  if (negative !== '') c.negativePrompt = negative;
  if (s.vocals === 'auto') c.autoLyrics = true;
  const bpm = numberOrNull(s.bpm);
  if (bpm !== null && bpm > 0) c.bpm = bpm;
  const key = s.keyscale.trim();
  if (key !== '') c.keyscale = key;
  const steps = numberOrNull(s.steps);
  if (steps !== null && steps > 0) c.steps = steps;
  const guidance = numberOrNull(s.guidance);
  if (guidance !== null && guidance > 0) c.guidance = guidance;
  if (s.lmModel !== '') c.lmModel = s.lmModel;
  if (s.synthModel !== '') c.synthModel = s.synthModel;
  const beats = s.timeSignature.trim();
  if (beats !== '') c.timeSignature = beats;
  const shift = numberOrNull(s.shift);
  if (shift !== null && shift >= 0) c.shift = shift;
  if (s.solver !== '') c.solver = s.solver;
  if (s.adapter !== '') {
    c.adapter = s.adapter;
    const scale = numberOrNull(s.adapterScale);
    if (scale !== null) c.adapterScale = scale;
  }
  if (!s.rewritePrompt) c.rewritePrompt = false;
  return c;
}

export function changedAdvanced(
  values: Record<string, AdvancedValue>,
  controls: readonly AdvancedControl[],
): Record<string, AdvancedValue> {
  const out: Record<string, AdvancedValue> = {};
  for (const c of controls) {
    const v = values[c.id];
    if (v === undefined || v === c.default || !acceptsValue(c, v)) continue;
    out[c.id] = v;
  }
  return out;
}

export function keepConfigKey(key: string, caps: EngineCapabilities): boolean {
  const native = caps.nativeTuning !== false;
  // An engine that does not tune natively reads only its own advanced controls; one that does
  // takes every key it understands, the advanced map included.
  if (key === 'advanced' && !native) return true;
  if (!native && !(caps.commonControls ?? []).includes(key)) return false;
  if ((key === 'adapter' || key === 'adapterScale') && caps.styles !== true) return false;
  if (key === 'autoLyrics' && caps.autoLyrics !== true) return false;
  return true;
}

export function fitConfig(config: Record<string, unknown>, caps: EngineCapabilities | null): Record<string, unknown> {
  if (!caps) return config;
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(config)) if (keepConfigKey(k, caps)) out[k] = v;
  return out;
}

export function requestLyrics(s: Steering, caps: EngineCapabilities | null): string | undefined {
  if (s.vocals !== 'lyrics' || s.lyricsText.trim() === '') return undefined;
  if (caps?.lyrics === 'none') return undefined;
  return s.lyricsText;
}

export function buildRequest(draft: CreateDraft): BuildResult {
  const prompt = draft.prompt.trim();
  if (prompt === '') return { ok: false, error: PROMPT_MISSING };
  const seed = optionalSeed(draft.seedText);
  if (!seed.ok) return { ok: false, error: `Synthesis seed ${seed.error}` };
  const s = draft.steering;
  const lmSeed = optionalSeed(s.lmSeedText);
  if (!lmSeed.ok) return { ok: false, error: `LM seed ${lmSeed.error}` };
  const caps = draft.capabilities;
  const config = buildConfig(s);
  const advanced = changedAdvanced(s.advanced, caps?.advancedControls ?? []);
  if (Object.keys(advanced).length > 0) config.advanced = advanced;
  if (lmSeed.seed !== null && caps?.nativeTuning !== false) config.lmSeed = lmSeed.seed;
  const fitted = fitConfig(config, caps);
  const request: GenerateRequest = { prompt, durationSec: draft.lengthSec, preset: draft.presetId };
  if (seed.seed !== null && caps?.seed !== false) request.seed = seed.seed;
  const lyrics = requestLyrics(s, caps);
  if (lyrics !== undefined) request.lyrics = lyrics;
  if (Object.keys(fitted).length > 0) request.config = fitted;
  return { ok: true, request };
}

// ---- loops -----------------------------------------------------------------------------------

export const LOOP_OPERATION = 'audio.loop';

export interface LoopDraft {
  on: boolean;
  bpm: number | null;
  bars: number | null;
}

export function emptyLoopDraft(): LoopDraft {
  return { on: false, bpm: null, bars: null };
}

export interface BarsControl {
  label: string;
  help: string;
  min: number;
  max: number;
  default: number;
}

export interface LoopMode {
  bpm: boolean;
  bars: BarsControl | null;
}

export function loopOperation(descriptor: EngineDescriptor | null | undefined): EngineOperation | null {
  const ops = descriptor?.operations;
  if (!Array.isArray(ops)) return null;
  return ops.find((op) => op?.id === LOOP_OPERATION) ?? null;
}

export function loopMode(descriptor: EngineDescriptor | null | undefined): LoopMode | null {
  const op = loopOperation(descriptor);
  if (!op) return null;
  const bars = (op.advancedControls ?? []).find((c) => c?.id === 'bars');
  return {
    bpm: (op.commonControls ?? []).includes('bpm'),
    bars:
      bars && bars.kind === 'integer'
        ? {
            label: bars.label ?? 'Bars',
            help: bars.help ?? '',
            min: typeof bars.min === 'number' ? bars.min : 1,
            max: typeof bars.max === 'number' ? bars.max : 64,
            default: typeof bars.default === 'number' ? bars.default : 4,
          }
        : null,
  };
}

export function clampBars(value: number, control: BarsControl): number {
  if (!Number.isFinite(value)) return control.default;
  return Math.round(clamp(value, control.min, control.max));
}

/**
 * The tempo a sample pack is made at: the loop's own BPM, else the one the Advanced field gives the
 * draft's request, else none (the pack's default then). A pack at another tempo than the one on
 * screen would be a pack the user did not ask for.
 */
export function packBpm(loop: LoopDraft, steering: Pick<Steering, 'bpm'>): number | null {
  for (const v of [loop.bpm, steering.bpm]) {
    const n = numberOrNull(v);
    if (n !== null && n > 0) return n;
  }
  return null;
}

export function loopRequest(
  request: GenerateRequest,
  loop: LoopDraft,
  descriptor: EngineDescriptor | null | undefined,
): GenerateRequest {
  const op = loopOperation(descriptor);
  const mode = loopMode(descriptor);
  if (!loop.on || !op || !mode) return request;
  const draftBpm = numberOrNull(loop.bpm);
  const bpm = mode.bpm && draftBpm !== null && draftBpm > 0 ? draftBpm : null;
  const draftBars = numberOrNull(loop.bars);
  const bars = mode.bars && draftBars !== null && draftBars > 0 ? clampBars(draftBars, mode.bars) : null;
  const lengthBars = bars ?? mode.bars?.default ?? 4;
  let durationSec = (lengthBars * 4 * 60) / (bpm ?? 120);
  if (op.duration && typeof op.duration.minSec === 'number' && typeof op.duration.maxSec === 'number') {
    durationSec = clamp(durationSec, op.duration.minSec, op.duration.maxSec);
  }
  const out: GenerateRequest = {
    prompt: request.prompt,
    durationSec,
    preset: request.preset,
    operation: LOOP_OPERATION,
  };
  if (request.seed !== undefined) out.seed = request.seed;
  if (op.lyrics && request.lyrics !== undefined) out.lyrics = request.lyrics;
  const config: Record<string, unknown> = {};
  if (bpm !== null) config.bpm = bpm;
  if (bars !== null) config.advanced = { bars };
  if (Object.keys(config).length > 0) out.config = config;
  return out;
}
