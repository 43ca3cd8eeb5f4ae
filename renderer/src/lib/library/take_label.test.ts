import { describe, expect, test } from 'vitest';
import { splitTakeName, takeCaption, takeKind, takeTime } from './take_label';

const CUT = 'Night bus through rain, warm pads, slow drums, an\u2026';

describe('the end of a take name', () => {
  test.each([
    [`${CUT} \u2014 4242`, CUT, ' \u2014 4242'],
    [`${CUT} \u2014 4242 (cover)`, CUT, ' \u2014 4242 (cover)'],
    [`${CUT} \u2014 7 (extended) (Replaced a section)`, CUT, ' \u2014 7 (extended) (Replaced a section)'],
    ['Night drive (repaint)', 'Night drive', ' (repaint)'],
    ['Night drive \u2014 2.5', 'Night drive', ' \u2014 2.5'],
  ])('%s keeps %s apart from %s', (name, head, tail) => {
    expect(splitTakeName(name)).toEqual({ head, tail });
  });

  test.each(['Night drive', 'Untitled', ' (cover)', 'Take \u2014 one', 'Mix - 5'])('%s has no end of its own', (name) => {
    expect(splitTakeName(name)).toEqual({ head: name, tail: '' });
  });
});

describe('kind and time of a take', () => {
  test.each([
    [{ operation: 'cover' }, 'Cover'],
    [{ operation: 'cover-nofsq' }, 'Close remix'],
    [{ operation: 'extend' }, 'Extended'],
    [{ operation: 'repaint' }, 'Replaced a section'],
    [{ operation: 'stem-mix' }, 'stem-mix'],
  ])('lineage %o reads %s', (lineage, kind) => {
    expect(takeKind(lineage)).toBe(kind);
  });

  test.each([undefined, null, {}, { operation: '  ' }, { operation: 3 }, 'cover'])('%o is an original take', (lineage) => {
    expect(takeKind(lineage)).toBeNull();
  });

  test('two takes of one minute read alike, a minute later differs; no moment reads nothing', () => {
    const at = (m: number, s = 0) => new Date(2026, 2, 4, 14, m, s).getTime();
    expect(takeTime(at(32, 1))).toBe(takeTime(at(32, 50)));
    expect(takeTime(at(33))).not.toBe(takeTime(at(32)));
    expect(takeTime(at(32))).toMatch(/\b32\b/);
    expect(takeTime(undefined)).toBe('');
    expect(takeTime(Number.NaN)).toBe('');
    expect(takeTime(0)).toBe('');
  });

  test('the caption joins the kind and the time, each only when there is one', () => {
    const ms = new Date(2026, 2, 4, 14, 32).getTime();
    expect(takeCaption('Cover', ms)).toMatch(/^Cover · \d{1,2}:32\b/);
    expect(takeCaption(null, ms)).toMatch(/^\d{1,2}:32\b/);
    expect(takeCaption(null, ms)).not.toContain('·');
    expect(takeCaption('Cover', undefined)).toBe('Cover');
    expect(takeCaption(null, undefined)).toBe('');
  });
});
