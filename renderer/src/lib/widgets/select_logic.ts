// The keyboard and placement rules of the list select, kept apart from the component so that
// they can be tested as plain functions.

export interface SelectOption<V = string> {
  value: V;
  label: string;
}

/** A type-ahead run restarts when more than this passed since the last character. */
export const TYPEAHEAD_RESET_MS = 500;

export function clampIndex(i: number, count: number): number {
  if (count <= 0) return -1;
  return Math.min(Math.max(i, 0), count - 1);
}

/**
 * The option a type-ahead buffer finds: a buffer of one repeated character cycles through the
 * labels starting with it from after the current option; otherwise the whole buffer is matched
 * from the current option on. Case-insensitive, wrapping; -1 when nothing matches.
 */
export function typeAheadMatch(labels: readonly string[], current: number, buffer: string): number {
  const n = labels.length;
  if (n === 0 || buffer === '') return -1;
  const lower = buffer.toLowerCase();
  const repeated = [...lower].every((c) => c === lower[0]);
  const needle = repeated ? lower[0] : lower;
  const start = repeated ? current + 1 : Math.max(current, 0);
  for (let k = 0; k < n; k++) {
    const i = (((start + k) % n) + n) % n;
    if (labels[i].toLowerCase().startsWith(needle)) return i;
  }
  return -1;
}

export interface PopupPlacement {
  upwards: boolean;
  maxHeight: number;
  left: number;
  minWidth: number;
  /** Distance of the list's top edge from the viewport top (downwards) or of its bottom edge
   * from the viewport bottom (upwards). */
  offset: number;
}

export function placePopup(
  button: { top: number; bottom: number; left: number; width: number },
  viewportHeight: number,
): PopupPlacement {
  const below = viewportHeight - button.bottom - 4;
  const above = button.top - 4;
  const upwards = below < 220 && above > below;
  const room = upwards ? above : below;
  return {
    upwards,
    maxHeight: Math.max(room - 8, 120),
    left: button.left,
    minWidth: button.width,
    offset: upwards ? viewportHeight - button.top + 4 : button.bottom + 4,
  };
}

export type SelectKeyOutcome =
  | { kind: 'open'; index: number }
  | { kind: 'move'; index: number }
  | { kind: 'commit'; index: number; keepFocus: boolean }
  | { kind: 'close' }
  | { kind: 'none' };

/** What a navigation key does (type-ahead is handled separately). */
export function selectKey(
  key: string,
  alt: boolean,
  open: boolean,
  active: number,
  current: number,
  count: number,
): SelectKeyOutcome {
  if (count === 0) return { kind: 'none' };
  const here = clampIndex(current < 0 ? 0 : current, count);
  if (!open) {
    switch (key) {
      case 'ArrowDown':
      case 'ArrowUp':
      case 'Enter':
      case ' ':
        return { kind: 'open', index: here };
      case 'Home':
        return { kind: 'open', index: 0 };
      case 'End':
        return { kind: 'open', index: count - 1 };
      default:
        return { kind: 'none' };
    }
  }
  const at = clampIndex(active, count);
  switch (key) {
    case 'ArrowUp':
      if (alt) return { kind: 'commit', index: at, keepFocus: true };
      return { kind: 'move', index: clampIndex(at - 1, count) };
    case 'ArrowDown':
      return { kind: 'move', index: clampIndex(at + 1, count) };
    case 'PageDown':
      return { kind: 'move', index: clampIndex(at + 10, count) };
    case 'PageUp':
      return { kind: 'move', index: clampIndex(at - 10, count) };
    case 'Home':
      return { kind: 'move', index: 0 };
    case 'End':
      return { kind: 'move', index: count - 1 };
    case 'Enter':
    case ' ':
      return { kind: 'commit', index: at, keepFocus: true };
    case 'Tab':
      return { kind: 'commit', index: at, keepFocus: false };
    case 'Escape':
      return { kind: 'close' };
    default:
      return { kind: 'none' };
  }
}

/** The segment a key moves to in a segmented control, or -1 for keys it does not handle. */
export function segmentKey(key: string, current: number, count: number): number {
  if (count === 0) return -1;
  const at = current < 0 ? 0 : current;
  switch (key) {
    case 'ArrowRight':
    case 'ArrowDown':
      return (at + 1) % count;
    case 'ArrowLeft':
    case 'ArrowUp':
      return (at - 1 + count) % count;
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    default:
      return -1;
  }
}
