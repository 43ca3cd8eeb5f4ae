// The skin editor's file steps: the export of a skin's edits and the import of a skin file onto
// a built-in skin. A file that cannot be read changes nothing.
import { buildDescriptor, parseSkinFile, serializeSkin, setAllOverrides, skinFileName, type SkinDescriptor } from '../../skins';
import type { KeyValueStorage } from '../../prefs/storage';
import { prefsStorage } from '../../prefs/mirror';

export interface SkinExport {
  fileName: string;
  text: string;
  descriptor: SkinDescriptor;
}

export function exportSkin(skinId: string, overrides: Record<string, string>): SkinExport {
  const descriptor = buildDescriptor(skinId, overrides);
  return { fileName: skinFileName(descriptor.id), text: serializeSkin(descriptor), descriptor };
}

export type SkinImport = { ok: true; baseId: string; warning: string } | { ok: false; error: string };

/** Replaces the base skin's overrides with the file's, or answers why the file was refused. */
export function importSkin(text: string, storage: KeyValueStorage | null = prefsStorage()): SkinImport {
  const parsed = parseSkinFile(text);
  if (!parsed.ok) return parsed;
  setAllOverrides(parsed.baseId, parsed.overrides, storage);
  const count = Object.keys(parsed.overrides).length;
  const extras: string[] = [];
  if (parsed.baseFellBack) extras.push(`unknown base, applied to “${parsed.baseId}”`);
  if (parsed.droppedTokens.length > 0) extras.push(`${parsed.droppedTokens.length} unknown token(s) ignored`);
  const warning =
    `Imported “${parsed.descriptor.name}” — ${count} token(s) onto the ${parsed.baseId} skin. ` +
    'Unsigned sideload (not from the catalog).' +
    (extras.length > 0 ? ` ${extras.join('; ')}.` : '');
  return { ok: true, baseId: parsed.baseId, warning };
}

/** Offers the text as a download under the file name. */
export function downloadText(fileName: string, text: string, doc: Document = document): void {
  const url = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
  const a = doc.createElement('a');
  a.href = url;
  a.download = fileName;
  doc.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

/** Each token's value as the root's computed style has it now. */
export function readTokenValues(tokens: readonly string[], root: HTMLElement = document.documentElement): Record<string, string> {
  const style = getComputedStyle(root);
  const out: Record<string, string> = {};
  for (const t of tokens) out[t] = style.getPropertyValue(`--${t.replaceAll('.', '-')}`).trim();
  return out;
}
