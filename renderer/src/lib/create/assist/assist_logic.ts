// Text assistance: what a brief asks, what it may cost, and how replies become text for Create.
import { lineSyllables, TAG_LINE } from '../lyrics/syllables';
import type { Channel } from '../../core/channels';

export type AssistTask = 'song-ideas' | 'lyrics-assistance';

export interface AssistModel {
  id: string;
  name: string;
  free?: boolean;
  inputPerMillion?: number;
  outputPerMillion?: number;
}

export interface AssistProvider {
  id: string;
  name: string;
  available: boolean;
  reason?: string;
  defaultModel?: string;
  models: AssistModel[];
}

export interface AssistOptions {
  providers: AssistProvider[];
}

export interface LyricsBrief {
  topic: string;
  mood: string;
  language: string;
  structure: string;
}
export interface IdeasBrief {
  seed: string;
}

export interface AssistRequest {
  provider: string;
  model: string;
  task: AssistTask;
  brief: LyricsBrief | IdeasBrief;
}

export const LOCAL_PROVIDER = 'local';

export const LYRICS_STRUCTURES = Object.freeze([
  { key: 'short', label: 'Short (verse, chorus)', sections: ['verse', 'chorus', 'verse', 'chorus'] },
  {
    key: 'standard',
    label: 'Standard (verse, chorus, bridge)',
    sections: ['verse', 'chorus', 'verse', 'chorus', 'bridge', 'chorus'],
  },
  {
    key: 'full',
    label: 'Full (intro to outro)',
    sections: ['intro', 'verse', 'pre-chorus', 'chorus', 'verse', 'pre-chorus', 'chorus', 'bridge', 'chorus', 'outro'],
  },
] as const);

export const BRIEF_LIMITS = Object.freeze({ topic: 400, mood: 80, language: 40, seed: 300 });
export const MAX_TOKENS: Readonly<Record<AssistTask, number>> = Object.freeze({
  'lyrics-assistance': 1200,
  'song-ideas': 200,
});

export const OPENROUTER_DISCLOSURE =
  'OpenRouter may route a request across model providers. Quarn requests use only the selected model with provider fallback disabled, and ask OpenRouter to skip providers that retain prompts. The model and routing policy are shown before each submission.';
export const ROUTING_LINE = 'This model only; provider fallback off; no prompt retention';
export const LOCAL_DISCLOSURE =
  'Runs on this computer. Your brief goes only to the model server on the loopback address and port set in Settings, Local model. No cost and no cloud service.';

export function disclosureFor(providerId: string): string {
  return providerId === LOCAL_PROVIDER ? LOCAL_DISCLOSURE : OPENROUTER_DISCLOSURE;
}

// The texts the text-assistance service sends with a request; the estimate counts them.
const STYLE_SYSTEM =
  'You suggest a style prompt for a music generator. Reply with exactly one line of 6 to 14 comma-separated lowercase descriptors: genre, subgenre, key instruments, tempo in bpm, mood, vocal type or instrumental, production character. No sentences, no explanation, no quotes, no numbering.';
const LYRICS_SYSTEM =
  'You write song lyrics for a music generator. Reply with the lyrics only: no title, no commentary, no markdown, no code fences. Start every section with its tag alone on a line, using only these tags: [intro], [verse], [pre-chorus], [chorus], [bridge], [outro]. Keep lines short, rhythmic and singable, four to eight lines per section. Write the lyrics in ';

function structureSections(key: string): readonly string[] {
  return (LYRICS_STRUCTURES.find((s) => s.key === key) ?? LYRICS_STRUCTURES[1]).sections;
}

/** The system and user texts of a request, as the service builds them. */
export function requestMessages(task: AssistTask, brief: LyricsBrief | IdeasBrief): [string, string] {
  if (task === 'song-ideas') {
    const seed = (brief as IdeasBrief).seed.trim();
    return [STYLE_SYSTEM, seed === '' ? 'Suggest something fresh and specific.' : `Starting point: ${seed}`];
  }
  const b = brief as LyricsBrief;
  const tags = structureSections(b.structure)
    .map((s) => `[${s}]`)
    .join(', ');
  let user = `Topic: ${b.topic.trim()}`;
  if (b.mood.trim() !== '') user += `\nMood: ${b.mood.trim()}`;
  user += `\nSections, in order: ${tags}`;
  return [`${LYRICS_SYSTEM}${b.language.trim() || 'English'}.`, user];
}

export function estimateUsd(task: AssistTask, brief: LyricsBrief | IdeasBrief, model: AssistModel | null): number | null {
  if (!model) return null;
  const inPrice = model.inputPerMillion;
  const outPrice = model.outputPerMillion;
  if (typeof inPrice !== 'number' && typeof outPrice !== 'number') return null;
  const [system, user] = requestMessages(task, brief);
  const input = Math.ceil((system.length + user.length) / 4) + 16;
  const output = MAX_TOKENS[task];
  return (input * (inPrice ?? 0) + output * (outPrice ?? 0)) / 1_000_000;
}

export function priceLabel(providerId: string, model: AssistModel | null, estimate: number | null): string | null {
  if (providerId === LOCAL_PROVIDER) return 'None; runs on this computer';
  if (!model) return null;
  if (model.free) return 'Free model (as reported by OpenRouter)';
  if (estimate === null) return 'Price not reported by OpenRouter';
  const amount = estimate < 0.0001 ? 'under $0.0001' : `up to $${estimate.toFixed(4)}`;
  return `Estimated ${amount} for this request (OpenRouter-reported prices)`;
}

/** The text handed to Create: the preview alone, or appended to what is there. */
export function merged(task: AssistTask, mode: 'append' | 'replace', current: string, preview: string): string {
  const result = preview.trim();
  if (mode === 'replace' || current.trim() === '') return result;
  return task === 'song-ideas' ? `${current.trim()}, ${result}` : `${current.trim()}\n\n${result}`;
}

// ---- line assist -----------------------------------------------------------------------------

export const SUGGESTION_LIMIT = 3;
export const LINE_LIMIT = 240;
export const NO_HELPER =
  'No text helper is set up. Add an OpenRouter key in Settings, Cloud providers, or turn on Local model in Settings.';
export const NOT_A_LINE = 'Put the cursor on a lyric line (not a tag or blank line) first.';
export const NO_SUGGESTION = 'No usable suggestion came back. Try again.';
export const LINE_CHANGED = 'The line changed since you asked. Ask again.';
export const CHECKING_HELPER = 'Checking for a text helper...';

export type ProviderChoice = { provider: AssistProvider; model: string } | { reason: string };

export function pickProvider(options: AssistOptions): ProviderChoice {
  for (const p of options.providers) {
    const model = p.defaultModel ?? p.models[0]?.id;
    if (p.available && model) return { provider: p, model };
  }
  const reason = options.providers.find((p) => typeof p.reason === 'string' && p.reason !== '')?.reason;
  return { reason: reason ? `${NO_HELPER} ${reason}` : NO_HELPER };
}

export interface LineRange {
  start: number;
  end: number;
  line: string;
}

export function lineAt(text: string, caret: number): LineRange {
  const at = Math.min(Math.max(Number.isFinite(caret) ? Math.trunc(caret) : text.length, 0), text.length);
  const start = at === 0 ? 0 : text.lastIndexOf('\n', at - 1) + 1;
  const nl = text.indexOf('\n', at);
  const end = nl < 0 ? text.length : nl;
  return { start, end, line: text.slice(start, end) };
}

export function isLyricLine(line: string): boolean {
  return line.trim() !== '' && !TAG_LINE.test(line);
}

export function lineRequest(providerId: string, model: string, line: string): AssistRequest {
  const cut = line.trim().slice(0, LINE_LIMIT);
  const n = lineSyllables(cut) ?? 0;
  return {
    provider: providerId,
    model,
    task: 'lyrics-assistance',
    brief: {
      topic: `Rewrite one lyric line ${SUGGESTION_LIMIT} different ways, one version per line, same meaning, about ${n} syllables each: "${cut}"`,
      mood: '',
      language: 'English',
      structure: 'short',
    },
  };
}

export function parseSuggestions(reply: string, original: string): string[] {
  const seen = new Set<string>([original.trim().toLowerCase()]);
  const out: string[] = [];
  for (const raw of reply.split('\n')) {
    if (out.length >= SUGGESTION_LIMIT) break;
    if (TAG_LINE.test(raw)) continue;
    const line = raw
      .replace(/^\s*(?:[-*]|\d+[.)])\s*/, '')
      .trim()
      .replace(/^["\u201c'\u2018]+/, '')
      .replace(/["\u201d'\u2019]+$/, '')
      .trim();
    if (line === '' || seen.has(line.toLowerCase())) continue;
    seen.add(line.toLowerCase());
    out.push(line);
  }
  return out;
}

/** The text with the asked line replaced, or null when the line changed meanwhile. */
export function acceptSuggestion(text: string, range: LineRange, suggestion: string): { text: string; cursor: number } | null {
  if (text.slice(range.start, range.end) !== range.line) return null;
  return {
    text: text.slice(0, range.start) + suggestion + text.slice(range.end),
    cursor: range.start + suggestion.length,
  };
}

// The channel that answers the text assistance options.
declare module '../../core/channels' {
  interface Channels {
    'text-assist:options': Channel<[task: AssistTask], AssistOptions>;
  }
}
