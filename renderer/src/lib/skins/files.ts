// ".quarn-skin" files: a skin saved as its base skin plus token overrides.
import { builtinSkin, DEFAULT_SKIN, type SkinTheme } from './builtin';
import { cleanOverrides, type TokenOverrides } from './overrides';

export const SKIN_FILE_EXTENSION = '.quarn-skin';

export interface SkinDescriptor {
  id: string;
  name: string;
  version: string;
  extends: string;
  tokens: TokenOverrides;
  theme?: SkinTheme;
}

export function skinFileName(idOrName: string): string {
  const base = idOrName
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '');
  return `${base || 'skin'}${SKIN_FILE_EXTENSION}`;
}

export function buildDescriptor(
  baseId: string,
  overrides: unknown,
  opts: { id?: string; name?: string; version?: string } = {},
): SkinDescriptor {
  const base = builtinSkin(baseId);
  const d: SkinDescriptor = {
    id: opts.id ?? `quarn.skin.${baseId}.custom`,
    name: opts.name ?? (base ? `${base.name} (custom)` : baseId),
    version: opts.version ?? '1.0.0',
    extends: baseId,
    tokens: cleanOverrides(overrides),
  };
  if (base) d.theme = base.theme;
  return d;
}

/** Two-space indentation, fields in file order, and a final newline. */
export function serializeSkin(d: SkinDescriptor): string {
  const ordered: Record<string, unknown> = {
    id: d.id,
    name: d.name,
    version: d.version,
    extends: d.extends,
    tokens: d.tokens,
  };
  if (d.theme !== undefined) ordered.theme = d.theme;
  return `${JSON.stringify(ordered, null, 2)}\n`;
}

export type ParsedSkinFile =
  | {
      ok: true;
      descriptor: SkinDescriptor;
      baseId: string;
      overrides: TokenOverrides;
      droppedTokens: string[];
      baseFellBack: boolean;
    }
  | { ok: false; error: string };

export function parseSkinFile(text: string): ParsedSkinFile {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return { ok: false, error: 'Not a valid .quarn-skin file (could not parse JSON).' };
  }
  if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) {
    return { ok: false, error: 'Not a valid skin descriptor.' };
  }
  const raw = parsed as Record<string, unknown>;
  const tokensRaw =
    typeof raw.tokens === 'object' && raw.tokens !== null && !Array.isArray(raw.tokens)
      ? (raw.tokens as Record<string, unknown>)
      : {};
  const overrides = cleanOverrides(tokensRaw);
  const droppedTokens = Object.keys(tokensRaw).filter((t) => !(t in overrides));
  if (Object.keys(overrides).length === 0) {
    return { ok: false, error: 'No recognised skin tokens in this file.' };
  }
  const named = typeof raw.extends === 'string' ? raw.extends : '';
  const base = builtinSkin(named);
  const baseId = base ? base.id : DEFAULT_SKIN;
  const baseFellBack = named !== '' && !base;
  const descriptor: SkinDescriptor = {
    id: typeof raw.id === 'string' && raw.id !== '' ? raw.id : `${baseId}.imported`,
    name: typeof raw.name === 'string' && raw.name !== '' ? raw.name : 'Imported skin',
    version: typeof raw.version === 'string' && raw.version !== '' ? raw.version : '1.0.0',
    extends: baseId,
    tokens: overrides,
    theme: builtinSkin(baseId)!.theme,
  };
  return { ok: true, descriptor, baseId, overrides, droppedTokens, baseFellBack };
}
