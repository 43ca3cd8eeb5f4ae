// Syllable counts of lyric lines: a rule-of-thumb English counter, local to one word, so that the
// column beside the lyrics can be recomputed on every keystroke.

export const DIGIT_SYLLABLES: readonly number[] = Object.freeze([2, 1, 1, 1, 1, 1, 1, 2, 1, 1]);

export const EXCEPTIONS: Readonly<Record<string, number>> = Object.freeze({
  every: 3,
  everything: 4,
  everyone: 4,
  everybody: 5,
  fire: 2,
  hour: 2,
  our: 2,
  flower: 2,
  flowers: 2,
  power: 2,
  people: 2,
  being: 2,
  business: 2,
  poem: 2,
  quiet: 2,
  science: 2,
  idea: 3,
  really: 2,
  create: 2,
  creates: 2,
  created: 3,
  maybe: 2,
  forever: 3,
  somewhere: 2,
  someone: 2,
  sometimes: 2,
  something: 2,
  anywhere: 3,
  lonely: 2,
  loneliness: 3,
  evening: 2,
  diamond: 2,
  diamonds: 2,
  hundred: 2,
  naked: 2,
  wicked: 2,
  sacred: 2,
});

/** A line that holds nothing but one bracketed section tag. */
export const TAG_LINE = /^\s*\[[^\]]*\]\s*$/;

const CONSONANT_END = /[^aeiouy]$/;
const SPLIT_PAIRS = /(?<![cstg])ia|iu|(?<![cstgx])io(?!n)|eo|(?<![qg])ua|uo|ii|ie(?=t)|y(?=i)/g;
const SILENT_SUFFIX = /[aeiouy][^aeiouy]e(?:ly|ty|teen|less|ness|ful|ment)$/;

function adjustEnding(w: string): string {
  const le = /[^aeiouy](le|les|led)$/.exec(w);
  if (le) return w.slice(0, w.length - le[1].length) + 'al';
  if (/[^aeiou]ed$/.test(w) && !/(?:ted|ded)$/.test(w)) return w.slice(0, -2);
  if (/[^aeiouy]es$/.test(w) && !/(?:ses|xes|zes|ches|shes|ces|ges)$/.test(w)) return w.slice(0, -2);
  if (/[^aeiouy]e$/.test(w)) return w.slice(0, -1);
  return w;
}

export function baseSyllables(word: string): number {
  const known = EXCEPTIONS[word];
  if (known !== undefined) return known;
  if (word.length <= 3) return 1;
  const w = adjustEnding(word);
  let count = (w.match(/[aeiouy]+/g) ?? []).length;
  if (SILENT_SUFFIX.test(word)) count -= 1;
  count += (w.match(SPLIT_PAIRS) ?? []).length;
  return Math.max(count, 1);
}

export function wordSyllables(raw: string): number {
  let w = raw.toLowerCase().replace(/[\u2018\u2019]/g, "'");
  if (/^\d+$/.test(w)) return [...w].reduce((sum, d) => sum + DIGIT_SYLLABLES[Number(d)], 0);
  w = w.replace(/[^a-z']/g, '');
  let extra = 0;
  if (w.endsWith("n't")) {
    const stem = w.slice(0, -3);
    if (!['ca', 'wo', 'do', 'ai'].includes(stem) && (CONSONANT_END.test(stem) || stem === 'does')) extra = 1;
    w = stem;
  } else if (w.endsWith("'ve") && CONSONANT_END.test(w.slice(0, -3))) {
    w = w.slice(0, -3);
    extra = 1;
  }
  const apostrophe = w.indexOf("'");
  if (apostrophe >= 0) w = w.slice(0, apostrophe);
  if (w === '') return 0;
  return Math.max(1, baseSyllables(w)) + extra;
}

/** The line's count, or null for a tag-only line and a line without words. */
export function lineSyllables(line: string): number | null {
  if (TAG_LINE.test(line)) return null;
  const words = line.replace(/\[[^\]]*\]/g, ' ').match(/[\p{L}\p{N}'\u2019]+/gu);
  if (!words) return null;
  return words.reduce((sum, w) => sum + wordSyllables(w), 0);
}

export function syllableColumn(text: string): (number | null)[] {
  return text.split('\n').map(lineSyllables);
}
