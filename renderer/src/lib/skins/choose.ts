// A skin chosen by the user: stored, applied, and its overrides applied (which also clears the
// previous skin's inline values).
import { prefsStorage } from '../prefs/mirror';
import type { KeyValueStorage } from '../prefs/storage';
import { applySkin, writeSkin } from './builtin';
import { applyOverrides } from './overrides';

export function chooseSkin(
  id: string,
  root: HTMLElement = document.documentElement,
  installedIds: ReadonlySet<string> = new Set(),
  storage: KeyValueStorage | null = prefsStorage(),
): string {
  const stored = writeSkin(id, storage, installedIds);
  const applied = applySkin(stored, root, installedIds);
  applyOverrides(applied, root, storage);
  return applied;
}
