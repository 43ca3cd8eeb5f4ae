// Prompt starters and key names shared by the create screens.

export interface PromptStarter {
  id: string;
  name: string;
  prompt: string;
  negativePrompt: string;
}

const NEGATIVE = 'commercial pop, tropical house, big-room EDM, cheerful major-key hook, radio vocal chorus, generic supersaw';

function starter(id: string, name: string, prompt: string): PromptStarter {
  return Object.freeze({ id, name, prompt, negativePrompt: NEGATIVE });
}

export const PROMPT_STARTERS: readonly PromptStarter[] = Object.freeze([
  starter(
    'neuro-dnb',
    'Neuro DnB',
    'instrumental neurofunk drum and bass, 174 bpm, F minor, tense two-step drums, syncopated reese bass call and response, metallic FM snarls, sparse dystopian pads, eight-bar DJ intro, escalating pre-drop tension, brutal half-time switch, detailed fills and impact tails',
  ),
  starter(
    'liquid-dnb',
    'Liquid DnB',
    'instrumental liquid drum and bass, 174 bpm, D minor, rolling breakbeats, warm sub bass, jazzy Rhodes chords, airy atmosphere, restrained melodic motif, sixteen-bar intro, flowing breakdown, controlled lift into a rolling second drop',
  ),
  starter(
    'dubstep-riddim',
    'Dubstep / Riddim',
    'instrumental dubstep riddim, 140 bpm, F minor, half-time drums, square-wave bass growls, syncopated call-and-response bass rhythm, stop-start gaps, filtered intro, tense build, heavy drop, sparse second breakdown and final impact',
  ),
  starter(
    'melodic-bass',
    'Melodic Bass',
    'instrumental melodic bass, 150 bpm, A minor, emotive minor-key chord progression, wide textured saw layers, vocal-like lead without words, punchy future-bass drums, cinematic intro, tension build, melodic drop with bass movement, reflective outro',
  ),
  starter(
    'halftime-neurohop',
    'Halftime / Neurohop',
    'instrumental halftime neurohop, 85 bpm, E minor, swung hip-hop drums, deep reese bass, granular glitches, dub sirens, dark cinematic texture, spacious verse groove, syncopated bass drop, sparse break and final low-end hit',
  ),
  starter(
    'drumstep',
    'Drumstep',
    'instrumental drumstep, 174 bpm, G minor, alternating full-time drum and bass breaks with half-time drop, distorted reese bass, sharp snare impacts, aggressive fills, dark riser, double-time energy, compact arrangement and final stop',
  ),
]);

export const CANONICAL_KEY_PITCH_CLASSES = Object.freeze([
  'C',
  'C#',
  'D',
  'D#',
  'E',
  'F',
  'F#',
  'G',
  'G#',
  'A',
  'A#',
  'B',
] as const);
