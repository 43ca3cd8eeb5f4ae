import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { stem, stemSet } from '../../test/stems';
import {
  backendText,
  buildMixRequest,
  clockText,
  computeTimeText,
  confidenceText,
  defaultLane,
  exportedText,
  gainText,
  laneAudible,
  laneVolume,
  panText,
  peakText,
  residualQuality,
  roleInfo,
  setSummary,
  stemBadges,
  STEM_ROLES,
  tempoText,
  type LaneState,
} from './stem_text';

const set = stemSet;

describe('stem role vocabulary', () => {
  it('names, draws and colours each role', () => {
    expect(STEM_ROLES.map((r) => [r, roleInfo(r).label, roleInfo(r).icon, roleInfo(r).colorVar])).toEqual([
      ['stem.vocals', 'Vocals', 'mic', '--stem-vocals'],
      ['stem.drums', 'Drums', 'drum', '--stem-drums'],
      ['stem.bass', 'Bass', 'bass', '--stem-bass'],
      ['stem.other', 'Other', 'layers', '--stem-other'],
      ['stem.guitar', 'Guitar', 'guitar', '--stem-guitar'],
      ['stem.piano', 'Piano', 'piano', '--stem-piano'],
    ]);
  });

  it('uses lane colours the style sheet defines', () => {
    const css = readFileSync(join(process.cwd(), 'src', 'styles', 'tokens.css'), 'utf8');
    for (const role of STEM_ROLES) expect(css).toContain(`${roleInfo(role).colorVar}:`);
  });
});

describe('stem texts', () => {
  it.each([
    [tempoText(120), '120 BPM'],
    [tempoText(119.96), '120 BPM'],
    [tempoText(127.44), '127.4 BPM'],
    [confidenceText(null), 'confidence not reported'],
    [confidenceText(0.876), '88% confidence'],
    [clockText(0), '0:00'],
    [clockText(-4), '0:00'],
    [clockText(125.9), '2:05'],
    [backendText('gpu'), 'GPU'],
    [backendText('cpu'), 'CPU'],
    [backendText('auto'), 'Auto'],
    [backendText('metal'), 'Auto'],
    // A stems export says how many it wrote and where; a cancelled one (0, null) says nothing.
    [exportedText({ stems: 4, into: '/home/u/Music' }), '4 stems written to /home/u/Music'],
    [exportedText({ stems: 1, into: '/tmp/x' }), '1 stem written to /tmp/x'],
    [exportedText(0), ''],
    [exportedText(null), ''],
    [exportedText({ stems: 4 }), ''],
    [gainText(-60), '-inf dB'],
    [gainText(-12.5), '-12.5 dB'],
    [gainText(0), '0.0 dB'],
    [gainText(6), '+6.0 dB'],
    [panText(0), 'Centre'],
    [panText(0.004), 'Centre'],
    [panText(-0.35), 'Left 35'],
    [panText(1), 'Right 100'],
    [peakText(null), 'silent'],
    [peakText(-1.234), '-1.2 dBFS peak'],
    [peakText(0.4), '0.4 dBFS peak (clipping)'],
    [computeTimeText(800), '1 s'],
    [computeTimeText(59_400), '59 s'],
    [computeTimeText(65_000), '1 min 05 s'],
    [computeTimeText(3_725_000), '62 min 05 s'],
  ])('%s', (got, want) => expect(got).toBe(want));

  it('grades the re-sum residual', () => {
    expect([-40, -25, -24.9, -15, -14.9].map((db) => residualQuality(db))).toEqual([
      { text: 'clean re-sum', tone: 'success' },
      { text: 'clean re-sum', tone: 'success' },
      { text: 'some bleed', tone: 'warning' },
      { text: 'some bleed', tone: 'warning' },
      { text: 'heavy bleed', tone: 'danger' },
    ]);
  });
});

describe('measured facts', () => {
  it('gives one badge per measured fact of a stem', () => {
    const s = stem('stem.drums', {
      measured: { bpm: { value: 124.04, confidence: 0.91 }, key: { pitchClass: 'F#', mode: 'minor', confidence: null } },
    });
    expect(stemBadges(s)).toEqual([
      { kind: 'tempo', icon: 'metronome', text: '124 BPM', title: 'Tempo measured on the drums stem, 91% confidence' },
      { kind: 'key', icon: 'key', text: 'F# minor', title: 'Key measured on the drums stem, confidence not reported' },
    ]);
    expect(stemBadges(stem('stem.bass'))).toEqual([]);
  });

  it('takes the tempo from the drums and the key from the most confident stem, the first on ties', () => {
    const s = set([
      stem('stem.vocals', { measured: { bpm: { value: 90 }, key: { pitchClass: 'A', mode: 'minor', confidence: 0.5 } } }),
      stem('stem.drums', { measured: { bpm: { value: 128, confidence: 0.4 } } }),
      stem('stem.bass', { measured: { key: { pitchClass: 'C', mode: 'major', confidence: 0.8 } } }),
      stem('stem.other', { measured: { key: { pitchClass: 'G', mode: 'major', confidence: 0.8 } } }),
    ]);
    expect(setSummary(s)).toEqual([
      { icon: 'metronome', text: '128 BPM', title: 'Tempo measured on the drums stem' },
      { icon: 'key', text: 'C major', title: 'Key measured on the bass stem' },
    ]);
  });

  it('counts a missing key confidence as 0 and shows nothing without facts', () => {
    const s = set([
      stem('stem.vocals', { measured: { key: { pitchClass: 'D', mode: 'minor', confidence: null } } }),
      stem('stem.piano', { measured: { key: { pitchClass: 'E', mode: 'major', confidence: 0 } } }),
    ]);
    expect(setSummary(s)).toEqual([{ icon: 'key', text: 'D minor', title: 'Key measured on the vocals stem' }]);
    expect(setSummary(set([stem('stem.drums')]))).toEqual([]);
    expect(setSummary(null)).toEqual([]);
  });
});

describe('lanes', () => {
  const lane = (over: Partial<LaneState> = {}): LaneState => ({ ...defaultLane(), ...over });

  it('hears exactly the soloed lanes while any solo is on, muted or not', () => {
    const lanes = [lane({ solo: true }), lane({ solo: true, muted: true }), lane(), lane({ muted: true })];
    expect(lanes.map((l) => laneAudible(l, lanes))).toEqual([true, true, false, false]);
    const noSolo = [lane(), lane({ muted: true })];
    expect(noSolo.map((l) => laneAudible(l, noSolo))).toEqual([true, false]);
  });

  it('plays at the lane gain, silent at the floor and never louder than 0 dB', () => {
    expect(laneVolume(lane({ gainDb: -60 }), true)).toBe(0);
    expect(laneVolume(lane({ gainDb: -6 }), true)).toBeCloseTo(0.5012, 4);
    expect(laneVolume(lane({ gainDb: 0 }), true)).toBe(1);
    expect(laneVolume(lane({ gainDb: 6 }), true)).toBe(1);
    expect(laneVolume(lane({ gainDb: 0 }), false)).toBe(0);
  });

  it('sends every lane of the set in set order, gain and pan rounded and limited', () => {
    const s = set([stem('stem.drums'), stem('stem.vocals'), stem('stem.bass')]);
    const lanes = new Map<string, LaneState>([
      ['stem.vocals', lane({ gainDb: 3.04, pan: -0.333, solo: true })],
      ['stem.drums', lane({ gainDb: -75, pan: 1.6, muted: true })],
      ['stem.bass', lane({ gainDb: 9, pan: 0.125 })],
    ]);
    expect(buildMixRequest('t1', s, lanes)).toEqual({
      trackId: 't1',
      setId: 'set-1',
      channels: [
        { role: 'stem.drums', gainDb: -60, pan: 1, mute: true, solo: false },
        { role: 'stem.vocals', gainDb: 3, pan: -0.33, mute: false, solo: true },
        { role: 'stem.bass', gainDb: 6, pan: 0.13, mute: false, solo: false },
      ],
    });
    expect(buildMixRequest('t1', s, new Map([['stem.bass', lane()]])).channels.map((c) => c.role)).toEqual(['stem.bass']);
  });
});
