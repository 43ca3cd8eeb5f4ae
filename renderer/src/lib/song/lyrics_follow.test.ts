import { describe, expect, it, vi } from 'vitest';
import { activeLine, createLyricSeeker, estimateLineTimes } from './lyrics_follow';

describe('estimated line times', () => {
  it('gives no timing without a length, without lyrics or without a singable line', () => {
    expect(estimateLineTimes('la la', 0)).toBeNull();
    expect(estimateLineTimes('la la', Number.NaN)).toBeNull();
    expect(estimateLineTimes('', 60)).toBeNull();
    expect(estimateLineTimes('...\n!!!', 60)).toBeNull();
    expect(estimateLineTimes('[Chorus]\n\n[Verse]', 60)).toBeNull();
  });

  it('shares the length out by weight, instrumental sections weighing 16', () => {
    // "la la" has 2 syllables: weight 4; the instrumental intro weighs 16; total 20 over 40 s.
    const t = estimateLineTimes('[Intro]\n[Verse]\nla la\n', 40)!;
    expect(t.sections.map((s) => [s.label, s.instrumental, s.startSec, s.endSec])).toEqual([
      ['Intro', true, 0, 32],
      ['Verse', false, 32, 40],
    ]);
    expect(t.sections[1].lines).toEqual([{ index: 0, text: 'la la', startSec: 32, endSec: 40 }]);
  });

  it('numbers repeated labels and keeps untagged lines first', () => {
    const t = estimateLineTimes('hey\n[Chorus]\nla\n[Chorus]\nla\n[Verse 2]\nna', 30)!;
    expect(t.sections.map((s) => s.label)).toEqual(['Untagged', 'Chorus 1', 'Chorus 2', 'Verse 2']);
    expect(t.sections.flatMap((s) => s.lines.map((l) => l.index))).toEqual([0, 1, 2, 3]);
    expect(t.sections[3].lines[0].endSec).toBe(30);
  });

  it('finds the active line, start inclusive and end exclusive', () => {
    const t = estimateLineTimes('la la\nla la', 8)!;
    expect(activeLine(t, 0)).toBe(0);
    expect(activeLine(t, 4)).toBe(1);
    expect(activeLine(t, 8)).toBeNull();
    expect(activeLine(t, null)).toBeNull();
  });
});

describe('the lyric seeker', () => {
  it('selects the take first and seeks once the player can', () => {
    const p = { activeId: null as string | null, canSeek: false, select: vi.fn(), commitSeek: vi.fn() };
    const seeker = createLyricSeeker(p);
    seeker.seek({ id: 't1' }, -3);
    expect(p.select).toHaveBeenCalledWith({ id: 't1' }, true);
    expect(p.commitSeek).not.toHaveBeenCalled();
    p.activeId = 't1';
    seeker.retry();
    expect(p.commitSeek).not.toHaveBeenCalled();
    p.canSeek = true;
    seeker.retry();
    expect(p.commitSeek).toHaveBeenCalledWith(0);
    seeker.retry();
    expect(p.commitSeek).toHaveBeenCalledTimes(1);
    seeker.seek({ id: 't1' }, 12);
    expect(p.select).toHaveBeenCalledTimes(1);
    expect(p.commitSeek).toHaveBeenLastCalledWith(12);
  });
});
