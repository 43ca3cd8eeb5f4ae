// The Core client is the bottom layer of the page: the feature modules and the local settings are
// built on it, so nothing in core/ may import from them (the boot step that joins them lives in
// app/). This test fails on any such import, test files included.
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

// Vitest runs from the renderer folder.
const libRoot = join(process.cwd(), 'src', 'lib');
const coreDir = join(libRoot, 'core');
const FORBIDDEN = ['features', 'settings'];

/** Every module specifier of static imports, re-exports and dynamic imports in `source`. */
export function importSpecifiers(source: string): string[] {
  const found: string[] = [];
  const patterns = [
    /\b(?:import|export)\s[^'"`;]*?\bfrom\s*['"]([^'"]+)['"]/g,
    /\bimport\s*['"]([^'"]+)['"]/g,
    /\bimport\(\s*['"]([^'"]+)['"]\s*\)/g,
  ];
  for (const p of patterns) for (const m of source.matchAll(p)) found.push(m[1]);
  return found;
}

/** The forbidden layer a specifier written in `fromFile` reaches, or null. */
export function forbiddenLayer(fromFile: string, specifier: string): string | null {
  if (!specifier.startsWith('.')) return null;
  const target = relative(libRoot, resolve(dirname(fromFile), specifier));
  const top = target.split(/[\\/]/)[0];
  return FORBIDDEN.includes(top) ? top : null;
}

function files(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const path = join(dir, e.name);
    if (e.isDirectory()) return files(path);
    return /\.(ts|svelte)$/.test(e.name) ? [path] : [];
  });
}

describe('core layering', () => {
  it('finds every form of import', () => {
    const source = [
      "import { a } from '../features/boot';",
      "import type { B } from '../prefs/mirror';",
      "export { c } from '../features/context';",
      "import '../settings/side_effect';",
      "const d = await import('../features/nav.svelte');",
      'import {\n  e,\n  f,\n} from "./http";',
    ].join('\n');
    expect(importSpecifiers(source)).toEqual([
      '../features/boot',
      '../prefs/mirror',
      '../features/context',
      './http',
      '../settings/side_effect',
      '../features/nav.svelte',
    ]);
  });

  it('tells a reach into features/ or settings/ from a neighbour of the same name', () => {
    const from = join(coreDir, 'client.ts');
    expect(forbiddenLayer(from, '../features/boot')).toBe('features');
    expect(forbiddenLayer(from, '../settings')).toBe('settings');
    expect(forbiddenLayer(from, './features')).toBeNull();
    expect(forbiddenLayer(from, './http')).toBeNull();
    expect(forbiddenLayer(from, '../../test/fakes')).toBeNull();
    expect(forbiddenLayer(from, 'svelte')).toBeNull();
  });

  it('no file in core/ imports from features/ or settings/', () => {
    const faults: string[] = [];
    // This file's own samples above are strings, not imports.
    for (const file of files(coreDir).filter((f) => !f.endsWith('layering.test.ts'))) {
      for (const spec of importSpecifiers(readFileSync(file, 'utf8'))) {
        const layer = forbiddenLayer(file, spec);
        if (layer) faults.push(`${relative(libRoot, file)} imports ${spec}`);
      }
    }
    expect(faults).toEqual([]);
  });
});
