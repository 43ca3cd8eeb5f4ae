// The closed vocabulary of design tokens. Every colour, radius, shadow, space, type and motion
// value of the renderer is one of these, as a CSS custom property on the root element.

export const SKIN_TOKENS = Object.freeze([
  'color.bg.base',
  'color.bg.elevated',
  'color.bg.subtle',
  'color.bg.inset',
  'color.text.primary',
  'color.text.secondary',
  'color.text.muted',
  'color.text.inverse',
  'color.border.subtle',
  'color.border.default',
  'color.border.strong',
  'color.accent',
  'color.state.danger',
  'color.state.warning',
  'color.state.success',
  'color.state.info',
  'radius.none',
  'radius.sm',
  'radius.md',
  'radius.lg',
  'radius.full',
  'shadow.sm',
  'shadow.md',
  'shadow.lg',
  'space.0',
  'space.1',
  'space.2',
  'space.3',
  'space.4',
  'space.5',
  'space.6',
  'space.8',
  'space.12',
  'font.family.ui',
  'font.family.mono',
  'font.family.display',
  'font.size.xs',
  'font.size.sm',
  'font.size.body',
  'font.size.md',
  'font.size.lg',
  'font.size.xl',
  'font.size.display',
  'font.weight.regular',
  'font.weight.medium',
  'font.weight.semibold',
  'font.weight.bold',
  'motion.duration-fast',
  'motion.duration-base',
  'motion.ease-standard',
  'wave.fg',
  'wave.bg',
  'wave.peak',
  'wave.playhead',
  'stem.vocals',
  'stem.drums',
  'stem.bass',
  'stem.other',
  'stem.guitar',
  'stem.piano',
] as const);

export type SkinToken = (typeof SKIN_TOKENS)[number];
const tokenSet = new Set<string>(SKIN_TOKENS);

export function isSkinToken(value: unknown): value is SkinToken {
  return typeof value === 'string' && tokenSet.has(value);
}

export function tokenToCssVar(token: string): string {
  return `--${token.replaceAll('.', '-')}`;
}

const GROUP_LABELS: Record<string, string> = {
  color: 'Color',
  radius: 'Radius',
  shadow: 'Shadow',
  space: 'Spacing',
  font: 'Typography',
  motion: 'Motion',
  wave: 'Waveform',
};

export interface TokenGroup {
  id: string;
  label: string;
  tokens: { token: SkinToken; kind: 'color' | 'text' }[];
}

export function tokenKind(token: string): 'color' | 'text' {
  return token.startsWith('color.') || token.startsWith('wave.') ? 'color' : 'text';
}

/** Tokens grouped by their first segment, in token order. */
export function tokenGroups(): TokenGroup[] {
  const groups: TokenGroup[] = [];
  for (const token of SKIN_TOKENS) {
    const id = token.split('.')[0];
    let g = groups.find((x) => x.id === id);
    if (!g) {
      g = { id, label: GROUP_LABELS[id] ?? id, tokens: [] };
      groups.push(g);
    }
    g.tokens.push({ token, kind: tokenKind(token) });
  }
  return groups;
}

/** Keeps tokens whose name contains the trimmed, lower-cased query; drops empty groups. */
export function filterTokenGroups(groups: TokenGroup[], query: string): TokenGroup[] {
  const q = query.trim().toLowerCase();
  return groups.map((g) => ({ ...g, tokens: g.tokens.filter((t) => t.token.includes(q)) })).filter((g) => g.tokens.length > 0);
}
