// The caption tag vocabulary and the rules that turn tags and free text into one caption.

export const TAG_CATEGORIES = ['genre', 'mood', 'instrument', 'vocal', 'tempo', 'production'] as const;
export type TagCategory = (typeof TAG_CATEGORIES)[number];

export const TAG_SEPARATOR = ', ';

// Packed lists, one category per block: one tag a line would be 300 lines of words.
// prettier-ignore
export const TAGS_BY_CATEGORY: Readonly<Record<TagCategory, readonly string[]>> = Object.freeze({
  genre: [
    'acid house', 'acid jazz', 'afrobeat', 'afrobeats', 'alt rock', 'amapiano', 'ambient',
    'baile funk', 'ballad', 'baroque pop', 'bebop', 'big band', 'bluegrass', 'blues', 'blues rock',
    'bossa nova', 'breakbeat', 'breakcore', 'britpop', 'chillhop', 'chillwave', 'chiptune',
    'cinematic', 'classical', 'country', 'cumbia', 'dancehall', 'dark ambient', 'darkwave',
    'deep house', 'disco', 'doom metal', 'downtempo', 'dream pop', 'drill', 'drum and bass', 'dub',
    'dubstep', 'electro', 'electro swing', 'emo', 'eurodance', 'folk', 'footwork', 'funk',
    'future bass', 'future garage', 'gabber', 'garage rock', 'glitch hop', 'gospel', 'grime',
    'grunge', 'hard rock', 'hardcore', 'hardstyle', 'heavy metal', 'hip hop', 'house', 'hyperpop',
    'idm', 'indie folk', 'indie pop', 'indie rock', 'industrial', 'jazz', 'jazz fusion',
    'jersey club', 'jungle', 'k-pop', 'latin', 'liquid drum and bass', 'lo-fi hip hop', 'math rock',
    'minimal techno', 'neo soul', 'neurofunk', 'new wave', 'noise rock', 'nu disco', 'orchestral',
    'phonk', 'pop', 'pop punk', 'post-punk', 'post-rock', 'progressive house', 'psytrance', 'punk',
    'r&b', 'reggae', 'reggaeton', 'riddim', 'rock', 'rockabilly', 'salsa', 'samba', 'shoegaze',
    'ska', 'soul', 'surf rock', 'synth-pop', 'synthwave', 'tech house', 'techno', 'trance', 'trap',
    'trip hop', 'uk garage', 'vaporwave', 'world',
  ],
  mood: [
    'aggressive', 'angry', 'anthemic', 'atmospheric', 'bittersweet', 'bright', 'brooding', 'calm',
    'carefree', 'cheerful', 'cold', 'confident', 'dark', 'dreamy', 'driving', 'eerie', 'elegant',
    'emotional', 'energetic', 'epic', 'euphoric', 'festive', 'gloomy', 'groovy', 'haunting',
    'heavy', 'hopeful', 'hypnotic', 'intense', 'intimate', 'joyful', 'laid-back', 'lonely',
    'melancholic', 'menacing', 'mysterious', 'nostalgic', 'ominous', 'peaceful', 'playful',
    'powerful', 'psychedelic', 'raw', 'relaxed', 'romantic', 'sad', 'sensual', 'serene', 'sinister',
    'smooth', 'somber', 'sparse', 'spiritual', 'suspenseful', 'tender', 'tense', 'triumphant',
    'uplifting', 'warm', 'whimsical',
  ],
  instrument: [
    '808', 'acoustic guitar', 'analog synth', 'arpeggiator', 'bagpipes', 'banjo', 'bass guitar',
    'bells', 'bongos', 'brass section', 'cello', 'choir', 'claps', 'clarinet', 'congas', 'cowbell',
    'distorted guitar', 'double bass', 'drum machine', 'electric guitar', 'electric piano',
    'fiddle', 'flute', 'glockenspiel', 'hammond organ', 'handpan', 'harmonica', 'harp',
    'harpsichord', 'horns', 'kalimba', 'koto', 'live drums', 'mandolin', 'marimba', 'mellotron',
    'modular synth', 'oboe', 'organ', 'pads', 'piano', 'pipe organ', 'reese bass', 'rhodes',
    'saxophone', 'shaker', 'sitar', 'slide guitar', 'steel drums', 'string section', 'strings',
    'sub bass', 'supersaw', 'synth bass', 'synth lead', 'tabla', 'taiko', 'tambourine', 'theremin',
    'timpani', 'trombone', 'trumpet', 'tuba', 'ukulele', 'upright bass', 'vibraphone', 'viola',
    'violin', 'vocoder', 'wobble bass', 'xylophone',
  ],
  vocal: [
    'a cappella', 'ad-libs', 'airy vocals', 'auto-tuned vocals', 'backing vocals', 'belting',
    'breathy vocals', 'call and response', 'chant', 'child choir', 'choral', 'crooning', 'duet',
    'falsetto', 'female vocals', 'gang vocals', 'growl', 'harmonies', 'humming', 'instrumental',
    'male vocals', 'mumbled vocals', 'no vocals', 'operatic', 'rap', 'raspy vocals', 'scat',
    'screamed vocals', 'soft vocals', 'spoken word', 'vocal chops', 'vocal samples',
    'whispered vocals', 'yodel',
  ],
  tempo: [
    '100 bpm', '110 bpm', '120 bpm', '128 bpm', '140 bpm', '150 bpm', '160 bpm', '170 bpm',
    '174 bpm', '180 bpm', '60 bpm', '70 bpm', '80 bpm', '90 bpm', 'double time', 'fast',
    'half time', 'medium tempo', 'mid-tempo', 'moderate', 'rubato', 'shuffle', 'slow',
    'steady pulse', 'swing', 'syncopated', 'up-tempo', 'very fast', 'very slow', 'waltz time',
  ],
  production: [
    'big drop', 'bitcrushed', 'boom bap', 'build-up', 'chopped samples', 'clean mix', 'compressed',
    'crisp', 'distorted', 'dry', 'dusty', 'dynamic', 'filtered', 'four on the floor', 'glitchy',
    'gritty', 'heavy sound design', 'hi-fi', 'layered', 'live recording', 'lo-fi', 'long intro',
    'lush', 'minimal', 'muddy', 'overdriven', 'polished', 'punchy', 'radio-friendly',
    'reverb-heavy', 'saturated', 'sidechained', 'sparse arrangement', 'stereo wide', 'tape hiss',
    'underground', 'vinyl crackle', 'wall of sound', 'warm analog', 'wet',
  ],
});

/** Every tag, in category order. */
export const BUNDLED_TAGS: readonly string[] = Object.freeze(TAG_CATEGORIES.flatMap((c) => TAGS_BY_CATEGORY[c]));

const rankOf = new Map<string, number>();
TAG_CATEGORIES.forEach((c, i) => {
  for (const tag of TAGS_BY_CATEGORY[c]) rankOf.set(tag, i);
});

export function tagCategory(tag: string): TagCategory | null {
  const r = rankOf.get(tag);
  return r === undefined ? null : TAG_CATEGORIES[r];
}

export function tagRank(tag: string): number {
  return rankOf.get(tag) ?? TAG_CATEGORIES.length;
}

export function normaliseTag(tag: string): string {
  return tag.replaceAll(',', ' ').trim().replace(/\s+/g, ' ').toLowerCase();
}

function codeUnitCompare(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

export function orderTags(tags: readonly string[]): string[] {
  const seen = new Set<string>();
  const kept: string[] = [];
  for (const raw of tags) {
    const t = normaliseTag(raw);
    if (t === '' || seen.has(t)) continue;
    seen.add(t);
    kept.push(t);
  }
  return kept.sort((a, b) => tagRank(a) - tagRank(b) || codeUnitCompare(a, b));
}

/** The chosen tags with the text still standing in their entry field, each comma-separated piece a tag. */
export function withTyped(tags: readonly string[], typed: string): string[] {
  return [...tags, ...typed.split(',')];
}

export function serialiseCaption(tags: readonly string[], free: string): string {
  const list = orderTags(tags).join(TAG_SEPARATOR);
  if (list === '') return free;
  if (free === '') return list;
  return `${list}${TAG_SEPARATOR}${free}`;
}

/** The free text of a caption, or null when the caption no longer starts with the tags. */
export function freeText(caption: string, tags: readonly string[]): string | null {
  const list = orderTags(tags).join(TAG_SEPARATOR);
  if (list === '') return caption;
  if (caption === list) return '';
  if (caption.startsWith(list + TAG_SEPARATOR)) return caption.slice(list.length + TAG_SEPARATOR.length);
  return null;
}
