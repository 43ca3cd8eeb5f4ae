// The song page's rules: which actions a take offers and why one is unavailable, the extension
// presets, region selection on a waveform and how it is spoken, and the take's fact texts.
import { DETECTED_KEY_TITLE, DETECTED_TEMPO_TITLE } from '../analysis_sources';
import type { LibraryTrack } from '../core/types';
import { advertisesCover, advertisesExtend, advertisesRepaint, type OfferedOperations, type Region } from '../derive/requests';
import type { ExtendPrefill } from '../library/derive_dialogs.svelte';
import type { Channel } from '../core/channels';

export type SongActionId = 'extend' | 'extend-drop' | 'extend-outro' | 'transition' | 'replace' | 'cover' | 'stems' | 'export';

export interface SongAction {
  id: SongActionId;
  label: string;
  icon: string;
  enabled: boolean;
  reason: string;
}

export interface ActionFlags {
  extendDialog: boolean;
  coverDialog: boolean;
  replaceDialog: boolean;
  exportMenu: boolean;
  hasRegion: boolean;
  tempo: boolean;
}

export const REASONS = Object.freeze({
  off: 'Turned off in this build',
  engine: 'The current engine cannot do this',
  region: 'Select a region on the waveform first',
});

export interface ExtendPreset {
  id: 'extend-drop' | 'extend-outro';
  label: string;
  icon: string;
  bars: number;
  guessSec: number;
  suffix: string;
}

export const EXTEND_PRESETS: readonly ExtendPreset[] = Object.freeze([
  { id: 'extend-drop', label: 'Extend into a drop', icon: 'flame', bars: 16, guessSec: 30, suffix: 'builds into a big drop' },
  {
    id: 'extend-outro',
    label: 'Make an outro',
    icon: 'chevron-right',
    bars: 8,
    guessSec: 15,
    suffix: 'outro, energy falls away, clean ending',
  },
]);

function gated(flag: boolean, capable: boolean): { enabled: boolean; reason: string } {
  if (!flag) return { enabled: false, reason: REASONS.off };
  if (!capable) return { enabled: false, reason: REASONS.engine };
  return { enabled: true, reason: '' };
}

export function songActions(descriptor: OfferedOperations | null | undefined, flags: ActionFlags): SongAction[] {
  const extend = gated(flags.extendDialog, advertisesExtend(descriptor));
  const actions: SongAction[] = [
    { id: 'extend', label: 'Extend', icon: 'chevron-right', ...extend },
    ...EXTEND_PRESETS.map((p) => ({ id: p.id, label: p.label, icon: p.icon, ...extend })),
  ];
  if (flags.tempo)
    actions.push({ id: 'transition', label: 'Transition into a track', icon: 'layers', enabled: true, reason: '' });
  let replace = gated(flags.replaceDialog, advertisesRepaint(descriptor));
  if (replace.enabled && !flags.hasRegion) replace = { enabled: false, reason: REASONS.region };
  actions.push({ id: 'replace', label: 'Replace section', icon: 'edit', ...replace });
  actions.push({ id: 'cover', label: 'Cover', icon: 'remix', ...gated(flags.coverDialog, advertisesCover(descriptor)) });
  // The take's stems section, the one the track drawer shows: with the song page on, the drawer
  // never opens from a row, and the stems are split and played here.
  actions.push({ id: 'stems', label: 'Stems', icon: 'stems', enabled: true, reason: '' });
  actions.push({
    id: 'export',
    label: 'Export',
    icon: 'download',
    enabled: flags.exportMenu,
    reason: flags.exportMenu ? '' : REASONS.off,
  });
  return actions;
}

export interface SectionsView {
  duration?: number;
  bpm?: number;
  downbeats?: number[];
  segments?: { start: number; end: number; bars: number; cluster: number }[];
  transitions?: { t: number; type: string; magnitude: number }[];
  key?: { key: string; scale: string; camelot: string };
}

export const NO_GRID_NOTE = 'No beat grid was found, so this starts at the end of the track and the length is a guess.';
const round3 = (x: number) => Math.round(x * 1000) / 1000;

export function hasTempo(view: SectionsView | null | undefined): boolean {
  return typeof view?.bpm === 'number' && Number.isFinite(view.bpm) && view.bpm > 0;
}

export function presetPrefill(preset: ExtendPreset, prompt: string, view: SectionsView | null | undefined): ExtendPrefill {
  const stem = (prompt ?? '').trim().replace(/[,.\s]+$/u, '');
  const text = stem !== '' ? `${stem}, ${preset.suffix}` : preset.suffix;
  const duration = typeof view?.duration === 'number' && Number.isFinite(view.duration) ? view.duration : 0;
  const beats = hasTempo(view) ? (view!.downbeats ?? []).filter((d) => Number.isFinite(d) && d >= 0 && d <= duration) : [];
  if (beats.length === 0) return { seconds: preset.guessSec, prompt: text, note: NO_GRID_NOTE };
  const start = Math.max(...beats);
  const bar = (4 * 60) / view!.bpm!;
  const seconds = round3(Math.min(120, Math.max(10, start + preset.bars * bar - duration)));
  return { seconds, prompt: text, note: '', startSec: round3(start) };
}

// ---- region selection ------------------------------------------------------------------------

export interface Selection {
  anchorSec: number;
  focusSec: number;
}

export const KEY_SHORTCUTS =
  'Shift+ArrowLeft Shift+ArrowRight Control+Shift+ArrowLeft Control+Shift+ArrowRight ArrowLeft ArrowRight Home End Escape';

export function clampSec(t: number, duration: number): number {
  const d = Number.isFinite(duration) && duration > 0 ? duration : 0;
  if (!Number.isFinite(t)) return 0;
  return Math.min(d, Math.max(0, t));
}

export function pointerSec(x: number, railLeft: number, railWidth: number, duration: number): number {
  if (!(railWidth > 0)) return 0;
  return clampSec(((x - railLeft) / railWidth) * duration, duration);
}

export function regionOf(sel: Selection, duration: number): Region | null {
  const a = clampSec(sel.anchorSec, duration);
  const b = clampSec(sel.focusSec, duration);
  if (a === b) return null;
  return { startSec: Math.min(a, b), endSec: Math.max(a, b) };
}

export interface KeyLike {
  key: string;
  shiftKey?: boolean;
  ctrlKey?: boolean;
  metaKey?: boolean;
}

export function keySelection(e: KeyLike, sel: Selection, duration: number): Selection | null {
  const cursor = clampSec(sel.focusSec, duration);
  const step = e.ctrlKey || e.metaKey ? 5 : 1;
  let next: number;
  switch (e.key) {
    case 'ArrowLeft':
      next = cursor - step;
      break;
    case 'ArrowRight':
      next = cursor + step;
      break;
    case 'Home':
      next = 0;
      break;
    case 'End':
      next = duration;
      break;
    case 'Escape':
      return { anchorSec: cursor, focusSec: cursor };
    default:
      return null;
  }
  const focus = clampSec(next, duration);
  return { anchorSec: e.shiftKey ? clampSec(sel.anchorSec, duration) : focus, focusSec: focus };
}

export function clock(t: number): string {
  const tenths = Math.round((Number.isFinite(t) ? t : 0) * 10);
  const minutes = Math.floor(tenths / 600);
  const seconds = (tenths - minutes * 600) / 10;
  return `${minutes}:${seconds.toFixed(1).padStart(4, '0')}`;
}

export function regionText(sel: Selection, duration: number): string {
  const r = regionOf(sel, duration);
  if (!r) return `No region. Cursor at ${clock(clampSec(sel.focusSec, duration))}`;
  return `Region ${clock(r.startSec)} to ${clock(r.endSec)}, ${clock(r.endSec - r.startSec)} long`;
}

export function regionBox(region: Region, duration: number): { left: number; width: number } {
  if (!(duration > 0)) return { left: 0, width: 0 };
  return { left: (region.startSec / duration) * 100, width: ((region.endSec - region.startSec) / duration) * 100 };
}

export function rangeSelection(start: number, end: number, duration: number): Selection {
  return { anchorSec: clampSec(start, duration), focusSec: clampSec(end, duration) };
}

export function selectsRange(sel: Selection, start: number, end: number, duration: number): boolean {
  const a = regionOf(sel, duration);
  const b = regionOf(rangeSelection(start, end, duration), duration);
  return !!a && !!b && a.startSec === b.startSec && a.endSec === b.endSec;
}

// ---- facts -----------------------------------------------------------------------------------

export function songDurationSec(take: Pick<LibraryTrack, 'durationSec' | 'requestedDurationSec'>): number {
  for (const d of [take.durationSec, take.requestedDurationSec]) {
    if (typeof d === 'number' && Number.isFinite(d) && d > 0) return d;
  }
  return 0;
}

/** Minutes and two-digit seconds, rounded down; missing or negative times read –:––. */
export function timeText(t: number | null | undefined): string {
  if (typeof t !== 'number' || !Number.isFinite(t) || t < 0) return '–:––';
  const s = Math.floor(t);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export interface FactChip {
  label: string;
  value: string;
  /** The analysis the value comes from, for a tempo or a key. */
  title?: string;
}

/** The head's facts; tempo and key are the take's detected facts, as on its library row. */
export function factChips(take: LibraryTrack): FactChip[] {
  const chips: FactChip[] = [];
  const bpm = take.detected?.bpm;
  if (typeof bpm === 'number' && Number.isFinite(bpm) && bpm > 0)
    chips.push({ label: 'BPM', value: String(Math.round(bpm)), title: DETECTED_TEMPO_TITLE });
  const pc = take.detected?.keyPitchClass;
  if (typeof pc === 'string' && pc !== '') {
    const value = take.detected?.keyMode ? `${pc} ${take.detected.keyMode}` : pc;
    chips.push({ label: 'Key', value, title: DETECTED_KEY_TITLE });
  }
  const d = songDurationSec(take);
  if (d > 0) chips.push({ label: 'Length', value: timeText(d) });
  return chips;
}

const TAG_LINE = /^\s*\[[^\]]*\]\s*$/;

export function recipeRows(take: LibraryTrack): { label: string; value: string }[] {
  const rows: { label: string; value: string }[] = [];
  if ((take.prompt ?? '').trim() !== '') rows.push({ label: 'Prompt', value: take.prompt });
  if (take.preset) rows.push({ label: 'Preset', value: take.preset });
  if (typeof take.seed === 'number') rows.push({ label: 'Seed', value: String(take.seed) });
  if (take.requestedDurationSec !== undefined) rows.push({ label: 'Asked for', value: timeText(take.requestedDurationSec) });
  if (take.lyrics) {
    const n = take.lyrics.split(/\r?\n/).filter((l) => l.trim() !== '' && !TAG_LINE.test(l)).length;
    if (n > 0) rows.push({ label: 'Lyrics', value: `${n} ${n === 1 ? 'line' : 'lines'}` });
  }
  return rows;
}

export function formatAudio(take: Pick<LibraryTrack, 'format' | 'audio'>): string {
  const fmt = (take.format ?? '').toUpperCase();
  const a = take.audio;
  if (!a) return fmt;
  const rate = typeof a.sampleRateHz === 'number' ? a.sampleRateHz : 0;
  const khz = rate % 1000 === 0 ? String(rate / 1000) : (rate / 1000).toFixed(1);
  const ch = a.channels === 1 ? 'mono' : a.channels === 2 ? 'stereo' : `${a.channels} ch`;
  const type = a.codec === 'ieee-float' ? 'float' : 'PCM';
  return [fmt, `${khz} kHz`, ch, `${a.bitsPerSample}-bit ${type}`].join(' · ');
}

const GENERATION_LABELS: Record<string, string> = {
  queued: 'Queued',
  lm: 'Composing',
  synth: 'Rendering',
  finishing: 'Finishing',
  done: 'Done',
  error: 'Failed',
};

export function formatGeneration(status: string): string {
  return GENERATION_LABELS[status] ?? status;
}

// The channel that answers a take's sections.
declare module '../core/channels' {
  interface Channels {
    'library:sections': Channel<[trackId: string], SectionsView>;
  }
}
