// Tag chips over a caption: the chosen tags lead the caption in canonical order and the rest is
// free text the user types.
import { BUNDLED_TAGS, freeText, normaliseTag, serialiseCaption } from '../../derive/caption_tags';

export { freeText, normaliseTag, orderTags, serialiseCaption } from '../../derive/caption_tags';

export const MAX_SUGGESTIONS = 8;

/** The chip lists of the prompt and the negative prompt; they live with the renderer, unstored. */
export class ChipState {
  tags = $state<string[]>([]);
  avoid = $state<string[]>([]);
}

export const chipState = new ChipState();

function wordStarts(tag: string, q: string): boolean {
  return tag.startsWith(q) || tag.split(/[ -]/).some((w) => w.startsWith(q));
}

/** Vocabulary tags for a query: word-prefix hits first, then other tags containing it. */
export function suggest(query: string, chosen: readonly string[]): string[] {
  const q = normaliseTag(query);
  if (q === '') return [];
  const taken = new Set(chosen.map(normaliseTag));
  const pool = BUNDLED_TAGS.filter((t) => !taken.has(t));
  const first = pool.filter((t) => wordStarts(t, q));
  const rest = pool.filter((t) => !wordStarts(t, q) && t.includes(q));
  return [...first, ...rest].slice(0, MAX_SUGGESTIONS);
}

/** What the text area shows: the free text after the tags, or the whole caption. */
export function captionView(caption: string, tags: readonly string[]): string {
  return freeText(caption, tags) ?? caption;
}

export function captionWrite(tags: readonly string[], typed: string): string {
  return serialiseCaption(tags, typed);
}

export function retag(caption: string, oldTags: readonly string[], newTags: readonly string[]): string {
  return serialiseCaption(newTags, freeText(caption, oldTags) ?? caption);
}
