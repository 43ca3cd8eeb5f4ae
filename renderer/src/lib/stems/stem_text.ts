// The stem role vocabulary and the text rules the stems section and the set player share, plus
// the lane rules (audibility, playback volume) and the mix request. Pure functions.
import type { IconName } from '../chrome/icons';
import type { Channel } from '../core/channels';

export type StemRole = 'stem.vocals' | 'stem.drums' | 'stem.bass' | 'stem.other' | 'stem.guitar' | 'stem.piano';

export interface RoleInfo {
  label: string;
  icon: IconName;
  /** The style sheet variable of the lane colour. */
  colorVar: string;
}

const ROLES: Readonly<Record<StemRole, { label: string; icon: IconName }>> = Object.freeze({
  'stem.vocals': { label: 'Vocals', icon: 'mic' },
  'stem.drums': { label: 'Drums', icon: 'drum' },
  'stem.bass': { label: 'Bass', icon: 'bass' },
  'stem.other': { label: 'Other', icon: 'layers' },
  'stem.guitar': { label: 'Guitar', icon: 'guitar' },
  'stem.piano': { label: 'Piano', icon: 'piano' },
});

export const STEM_ROLES: readonly StemRole[] = Object.freeze(Object.keys(ROLES) as StemRole[]);

export function isStemRole(role: unknown): role is StemRole {
  return typeof role === 'string' && Object.hasOwn(ROLES, role);
}

/** Label, icon and colour of a role; a role this build does not know keeps its wire name. */
export function roleInfo(role: string): RoleInfo {
  const known = isStemRole(role) ? ROLES[role] : { label: role, icon: 'layers' as IconName };
  return { ...known, colorVar: `--${role.replace('.', '-')}` };
}

// ---- records (the fields the screens read) --------------------------------------------------

export interface StemMeasuredFacts {
  bpm?: { value: number; confidence?: number | null } | null;
  key?: { pitchClass: string; mode: string; confidence?: number | null } | null;
}

export interface StemFileView {
  role: string;
  durationSec: number;
  peakDb: number;
  rmsDb?: number;
  bytes?: number;
  peaks?: { min: number[]; max: number[] } | null;
  silent?: boolean;
  measured?: StemMeasuredFacts | null;
}

export interface StemSetView {
  id: string;
  createdAt: number;
  providerName: string;
  providerVersion: string;
  model: string;
  modelLabel: string;
  backend: string;
  computeMs: number;
  residualDb: number;
  notice?: string | null;
  stems: StemFileView[];
}

export type StemJobStatus = 'queued' | 'running' | 'done' | 'error' | 'cancelled';

export interface StemJobView {
  id: string;
  trackId: string;
  providerId: string;
  providerName: string;
  backend: string;
  status: StemJobStatus;
  progress: number;
  stage?: string;
  runningOn?: string;
  notice?: string;
  error?: string;
  createdAt: number;
  updatedAt: number;
}

export interface TrackStemsView {
  sets: StemSetView[];
  job?: StemJobView | null;
}

export interface StemProviderView {
  id: string;
  name: string;
  version: string;
  label: string;
  description: string;
  model: string;
  stems: string[];
  ready: boolean;
  license?: { code: string; model?: string | null } | null;
}

export interface StemsSnapshot {
  settings: { defaultProvider?: string; backend: string };
  providers: StemProviderView[];
}

export interface StemMixResult {
  trackId: string;
  path: string;
  peakDb: number | null;
}

// ---- texts ----------------------------------------------------------------------------------

export function tempoText(bpm: number): string {
  const r = Math.round(bpm * 10) / 10;
  return `${Number.isInteger(r) ? r.toFixed(0) : r.toFixed(1)} BPM`;
}

export function confidenceText(confidence: number | null | undefined): string {
  if (confidence === null || confidence === undefined) return 'confidence not reported';
  return `${Math.round(confidence * 100)}% confidence`;
}

export function clockText(seconds: number): string {
  const whole = Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0;
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

export function backendText(backend: string | null | undefined): string {
  if (backend === 'gpu') return 'GPU';
  if (backend === 'cpu') return 'CPU';
  return 'Auto';
}

export const GAIN_MIN = -60;
export const GAIN_MAX = 6;

export function gainText(gainDb: number): string {
  if (gainDb <= GAIN_MIN) return '-inf dB';
  return `${gainDb > 0 ? '+' : ''}${gainDb.toFixed(1)} dB`;
}

export function panText(pan: number): string {
  const amount = Math.round(Math.abs(pan) * 100);
  if (amount === 0) return 'Centre';
  return `${pan < 0 ? 'Left' : 'Right'} ${amount}`;
}

export function peakText(peakDb: number | null): string {
  if (peakDb === null) return 'silent';
  return `${peakDb.toFixed(1)} dBFS peak${peakDb > 0 ? ' (clipping)' : ''}`;
}

export type Tone = 'success' | 'warning' | 'danger';

export function residualQuality(residualDb: number): { text: string; tone: Tone } {
  if (residualDb <= -25) return { text: 'clean re-sum', tone: 'success' };
  if (residualDb <= -15) return { text: 'some bleed', tone: 'warning' };
  return { text: 'heavy bleed', tone: 'danger' };
}

export function computeTimeText(ms: number): string {
  const seconds = Math.round(ms / 1000);
  if (seconds < 60) return `${seconds} s`;
  return `${Math.floor(seconds / 60)} min ${String(seconds % 60).padStart(2, '0')} s`;
}

// ---- measured facts ---------------------------------------------------------------------------

export interface StemBadge {
  kind: 'tempo' | 'key';
  icon: IconName;
  text: string;
  title: string;
}

export function stemBadges(stem: StemFileView): StemBadge[] {
  const lower = roleInfo(stem.role).label.toLowerCase();
  const out: StemBadge[] = [];
  const bpm = stem.measured?.bpm;
  if (bpm && typeof bpm.value === 'number') {
    out.push({
      kind: 'tempo',
      icon: 'metronome',
      text: tempoText(bpm.value),
      title: `Tempo measured on the ${lower} stem, ${confidenceText(bpm.confidence)}`,
    });
  }
  const key = stem.measured?.key;
  if (key) {
    out.push({
      kind: 'key',
      icon: 'key',
      text: `${key.pitchClass} ${key.mode}`,
      title: `Key measured on the ${lower} stem, ${confidenceText(key.confidence)}`,
    });
  }
  return out;
}

export interface SummaryFact {
  icon: IconName;
  text: string;
  title: string;
}

/** The set's tempo (from the drums stem) and key (from the most confident stem). */
export function setSummary(set: StemSetView | null): SummaryFact[] {
  if (!set) return [];
  const out: SummaryFact[] = [];
  const drumsBpm = set.stems.find((s) => s.role === 'stem.drums')?.measured?.bpm;
  if (drumsBpm && typeof drumsBpm.value === 'number') {
    out.push({ icon: 'metronome', text: tempoText(drumsBpm.value), title: 'Tempo measured on the drums stem' });
  }
  let best: StemFileView | null = null;
  let bestConfidence = -Infinity;
  for (const s of set.stems) {
    const key = s.measured?.key;
    if (!key) continue;
    const c = typeof key.confidence === 'number' ? key.confidence : 0;
    if (c > bestConfidence) {
      best = s;
      bestConfidence = c;
    }
  }
  const key = best?.measured?.key;
  if (best && key) {
    out.push({
      icon: 'key',
      text: `${key.pitchClass} ${key.mode}`,
      title: `Key measured on the ${roleInfo(best.role).label.toLowerCase()} stem`,
    });
  }
  return out;
}

// ---- lanes and the mix request ----------------------------------------------------------------

export interface LaneState {
  muted: boolean;
  solo: boolean;
  gainDb: number;
  pan: number;
}

export function defaultLane(): LaneState {
  return { muted: false, solo: false, gainDb: 0, pan: 0 };
}

export function laneAudible(lane: LaneState, lanes: Iterable<LaneState>): boolean {
  for (const l of lanes) if (l.solo) return lane.solo;
  return !lane.muted;
}

/** The element volume of a lane: silence at the floor, and never above 1 (0 dB). */
export function laneVolume(lane: LaneState, audible: boolean): number {
  if (!audible || lane.gainDb <= GAIN_MIN) return 0;
  return Math.min(1, 10 ** (lane.gainDb / 20));
}

const roundTo = (x: number, unit: number) => Number((Math.round(x / unit) * unit).toFixed(2));
const limit = (x: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, x));

export function normalizeGain(gainDb: number): number {
  if (!Number.isFinite(gainDb)) return gainDb === Infinity ? GAIN_MAX : GAIN_MIN;
  return limit(roundTo(gainDb, 0.1), GAIN_MIN, GAIN_MAX);
}

export function normalizePan(pan: number): number {
  if (!Number.isFinite(pan)) return pan === Infinity ? 1 : pan === -Infinity ? -1 : 0;
  return limit(roundTo(pan, 0.01), -1, 1);
}

export interface MixChannel {
  role: string;
  gainDb: number;
  pan: number;
  mute: boolean;
  solo: boolean;
}

export interface MixRequest {
  trackId: string;
  setId: string;
  channels: MixChannel[];
}

export function buildMixRequest(trackId: string, set: StemSetView, lanes: ReadonlyMap<string, LaneState>): MixRequest {
  const channels: MixChannel[] = [];
  for (const stem of set.stems) {
    const lane = lanes.get(stem.role);
    if (!lane) continue;
    channels.push({
      role: stem.role,
      gainDb: normalizeGain(lane.gainDb),
      pan: normalizePan(lane.pan),
      mute: lane.muted,
      solo: lane.solo,
    });
  }
  return { trackId, setId: set.id, channels };
}

// The channels that answer the stem settings, a take's stems and a rendered mix.
declare module '../core/channels' {
  interface Channels {
    'stems:track': Channel<[trackId: string], TrackStemsView>;
    'stems:split': Channel<[trackId: string, providerId?: string], TrackStemsView>;
    'stems:cancel': Channel<[trackId: string], TrackStemsView>;
    'stems:remove': Channel<[trackId: string, setId: string], TrackStemsView>;
    'stems:snapshot': Channel<[], StemsSnapshot>;
    'stems:set-settings': Channel<[settings: Partial<StemsSnapshot['settings']>], StemsSnapshot>;
    'stems:mix': Channel<[request: MixRequest], StemMixResult>;
  }
}

/** What a stems export into a folder says once done: how many stems it wrote and where; empty for
 * a reply that names no folder (the dialog was cancelled). */
export function exportedText(data: unknown): string {
  const d = (data && typeof data === 'object' ? data : {}) as { stems?: unknown; into?: unknown };
  if (typeof d.into !== 'string' || typeof d.stems !== 'number') return '';
  return `${d.stems === 1 ? '1 stem' : `${d.stems} stems`} written to ${d.into}`;
}
