// Estimated line times of a take's lyrics: each line weighs its syllables plus two, an
// instrumental section 16, and the take's length is shared out by weight.
import { lineSyllables } from '../create/lyrics/syllables';

export interface TimedLine {
  index: number;
  text: string;
  startSec: number;
  endSec: number;
}
export interface TimedSection {
  label: string;
  startSec: number;
  endSec: number;
  instrumental: boolean;
  lines: TimedLine[];
}
export interface LyricTiming {
  approximate: true;
  sections: TimedSection[];
}

const TAG_LINE = /^\s*\[([^\]]*)\]\s*$/;
const INSTRUMENTAL_WEIGHT = 16;

interface Draft {
  label: string;
  tagged: boolean;
  texts: string[];
}

export function estimateLineTimes(lyrics: string | null | undefined, durationSec: number): LyricTiming | null {
  if (!(Number.isFinite(durationSec) && durationSec > 0) || !lyrics) return null;
  const drafts: Draft[] = [];
  let current: Draft | null = null;
  for (const raw of lyrics.split(/\r?\n/)) {
    const tag = TAG_LINE.exec(raw);
    if (tag) {
      current = { label: tag[1].trim(), tagged: true, texts: [] };
      drafts.push(current);
    } else if (raw.trim() !== '') {
      if (!current) {
        current = { label: 'Untagged', tagged: false, texts: [] };
        drafts.push(current);
      }
      current.texts.push(raw);
    }
  }
  // Labels used by two or more tagged sections (and not ending in a digit) are numbered.
  const counts = new Map<string, number>();
  for (const d of drafts) if (d.tagged) counts.set(d.label, (counts.get(d.label) ?? 0) + 1);
  const seen = new Map<string, number>();
  for (const d of drafts) {
    if (!d.tagged || (counts.get(d.label) ?? 0) < 2 || /\d$/.test(d.label)) continue;
    const n = (seen.get(d.label) ?? 0) + 1;
    seen.set(d.label, n);
    d.label = `${d.label} ${n}`;
  }
  const weighed = drafts.map((d) => ({
    label: d.label,
    lines: d.texts
      .map((t) => t.trim())
      .filter((t) => t !== '')
      .map((t) => ({ text: t, syllables: lineSyllables(t) }))
      .filter((l): l is { text: string; syllables: number } => l.syllables !== null && l.syllables > 0),
  }));
  if (!weighed.some((s) => s.lines.length > 0)) return null;
  const total = weighed.reduce(
    (sum, s) => sum + (s.lines.length === 0 ? INSTRUMENTAL_WEIGHT : s.lines.reduce((a, l) => a + l.syllables + 2, 0)),
    0,
  );
  const unit = durationSec / total;
  let at = 0;
  let index = 0;
  const cap = (t: number) => Math.min(durationSec, t);
  const sections: TimedSection[] = weighed.map((s) => {
    const start = at;
    if (s.lines.length === 0) {
      at += INSTRUMENTAL_WEIGHT;
      return { label: s.label, startSec: start * unit, endSec: cap(at * unit), instrumental: true, lines: [] };
    }
    const lines = s.lines.map((l) => {
      const from = at;
      at += l.syllables + 2;
      return { index: index++, text: l.text, startSec: from * unit, endSec: cap(at * unit) };
    });
    return { label: s.label, startSec: start * unit, endSec: cap(at * unit), instrumental: false, lines };
  });
  return { approximate: true, sections };
}

export function activeLine(timing: LyricTiming | null, playheadSec: number | null): number | null {
  if (!timing || playheadSec === null) return null;
  for (const s of timing.sections) {
    for (const l of s.lines) if (l.startSec <= playheadSec && playheadSec < l.endSec) return l.index;
  }
  return null;
}

export interface SeekingPlayer<T> {
  readonly activeId: string | null;
  readonly canSeek: boolean;
  select(track: T, autoplay: boolean): void;
  commitSeek(t: number): void;
}

/** Seeks the player to a time of a take, selecting and starting the take first when needed. */
export function createLyricSeeker<T extends { id: string }>(player: SeekingPlayer<T>) {
  let pending: { track: T; sec: number } | null = null;
  const retry = () => {
    if (!pending || player.activeId !== pending.track.id || !player.canSeek) return;
    const { sec } = pending;
    pending = null;
    player.commitSeek(sec);
  };
  return {
    seek(track: T, sec: number): void {
      pending = { track, sec: Math.max(0, sec) };
      if (player.activeId !== track.id) player.select(track, true);
      retry();
    },
    retry,
    get pending() {
      return pending;
    },
  };
}
