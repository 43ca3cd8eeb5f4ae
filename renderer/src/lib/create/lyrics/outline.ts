// The song's sections as the outline beside the lyrics shows them, and the section tags.

export const SECTION_TAGS = Object.freeze([
  'Intro',
  'Verse',
  'Pre-Chorus',
  'Chorus',
  'Bridge',
  'Drop',
  'Breakdown',
  'Outro',
  'Instrumental',
] as const);

export interface OutlineSection {
  label: string;
  start: number;
  body: number;
  lines: number;
  prelude: boolean;
}

const SECTION_LINE = /^\s*\[([^\]]+)\]\s*$/;

export function parseOutline(text: string): OutlineSection[] {
  const sections: OutlineSection[] = [];
  let current: OutlineSection | null = null;
  let offset = 0;
  for (const line of text.split('\n')) {
    const tag = SECTION_LINE.exec(line);
    if (tag) {
      current = {
        label: tag[1].trim(),
        start: offset,
        body: Math.min(offset + line.length + 1, text.length),
        lines: 0,
        prelude: false,
      };
      sections.push(current);
    } else if (line.trim() !== '') {
      if (!current) {
        // Its body starts at its first non-blank line: blank lines at the top are skipped.
        current = { label: 'Untagged', start: 0, body: offset, lines: 0, prelude: true };
        sections.push(current);
      }
      current.lines += 1;
    }
    offset += line.length + 1;
  }
  return numberRepeats(sections);
}

/** Repeated labels (that do not already end in a digit) are numbered in order of appearance. */
export function numberRepeats(sections: OutlineSection[]): OutlineSection[] {
  const counts = new Map<string, number>();
  for (const s of sections) if (!s.prelude) counts.set(s.label, (counts.get(s.label) ?? 0) + 1);
  const seen = new Map<string, number>();
  return sections.map((s) => {
    if (s.prelude || (counts.get(s.label) ?? 0) < 2 || /\d$/.test(s.label)) return s;
    const n = (seen.get(s.label) ?? 0) + 1;
    seen.set(s.label, n);
    return { ...s, label: `${s.label} ${n}` };
  });
}

export function sectionSummary(s: OutlineSection): string {
  return `${s.label}, ${s.lines} ${s.lines === 1 ? 'line' : 'lines'}`;
}

export interface EditorState {
  text: string;
  cursor: number;
}

function clampOffset(v: number, length: number): number {
  if (!Number.isFinite(v)) return length;
  return Math.min(Math.max(Math.trunc(v), 0), length);
}

/** Replaces the selection by the tag on a line of its own; the caret goes after it. */
export function insertTag(text: string, start: number, end: number, tag: string): EditorState {
  const a = clampOffset(start, text.length);
  const b = clampOffset(end, text.length);
  const from = Math.min(a, b);
  const to = Math.max(a, b);
  const before = text.slice(0, from);
  const after = text.slice(to);
  const inserted = (before !== '' && !before.endsWith('\n') ? '\n' : '') + `[${tag}]` + (after.startsWith('\n') ? '' : '\n');
  return { text: before + inserted + after, cursor: from + inserted.length };
}

export type EditorKeyAction = { kind: 'tag'; tag: string } | { kind: 'undo' } | { kind: 'redo' } | null;

export interface KeyLike {
  key: string;
  code?: string;
  altKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
}

export function editorKeyAction(e: KeyLike): EditorKeyAction {
  if (e.altKey && !e.ctrlKey && !e.metaKey && !e.shiftKey) {
    const byCode = /^Digit([1-9])$/.exec(e.code ?? '');
    const digit = byCode ? byCode[1] : /^[1-9]$/.test(e.key) ? e.key : null;
    return digit ? { kind: 'tag', tag: SECTION_TAGS[Number(digit) - 1] } : null;
  }
  if ((e.ctrlKey || e.metaKey) && !e.altKey) {
    const k = e.key.toLowerCase();
    if (k === 'z') return e.shiftKey ? { kind: 'redo' } : { kind: 'undo' };
    if (k === 'y' && !e.shiftKey) return { kind: 'redo' };
  }
  return null;
}
