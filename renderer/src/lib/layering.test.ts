// The folders of the page in layers, lowest first: a file imports only from its own folder and
// from the folders below it, so no circle of imports can form between folders. An import that
// reaches up is allowed only when it is listed below with its reason; a listed import that is no
// longer made fails too, so the list only shrinks. Test files are held to the same order.
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

// Vitest runs from the renderer folder.
const libRoot = join(process.cwd(), 'src', 'lib');

/** Every folder (and file) at the top of src/lib, lowest layer first. */
export const LAYERS: readonly string[] = [
  'analysis_sources.ts', // names of the analyses a figure comes from; imports nothing
  'derive', // request, recipe and caption logic of derived takes; pure, imports nothing
  'core', // the Core client, the channel table and the records it names
  'prefs', // the local preference keys, the display document, the Core mirroring
  'skins',
  'features', // the per-area Core modules and the nav request store
  'queue', // the generation queue's store and its labels
  'playback', // the player store and its time ranges
  'chrome', // icons, switches, badges, the title bar and the nav
  'widgets',
  'views',
  'styles',
  'stylesview',
  'recipe',
  'processors',
  'library', // the library's stores: takes, curation, lineage, details, recipes, the derive dialogs' state
  'personas',
  'songtools',
  'stems',
  'samplepack',
  'create',
  'setup',
  'settings',
  'training',
  'progress',
  'song',
  'libraryview', // the library screen and the take drawer; the song page shows in its place
  'player',
  'plugins',
  'home',
  'queueview',
  'frame', // the app frame: every screen, the panels and the toasts
  'app', // the boot step, loaded as its own chunk
];

/** Imports that reach a higher layer, each with the reason it stays ("file -> module"). */
export const EXCEPTIONS: Readonly<Record<string, string>> = {};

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

/** The top folder (or file) of src/lib that `path` lies in, or null outside it. */
function layerOf(path: string): string | null {
  const rel = relative(libRoot, path);
  if (rel.startsWith('..')) return null;
  return rel.split(/[\\/]/)[0];
}

/** The layer above its own that a specifier written in `fromFile` reaches, or null. */
export function forbiddenLayer(fromFile: string, specifier: string): string | null {
  if (!specifier.startsWith('.')) return null;
  const from = layerOf(fromFile);
  const to = layerOf(resolve(dirname(fromFile), specifier));
  if (from === null || to === null || from === to) return null;
  return LAYERS.indexOf(to) > LAYERS.indexOf(from) ? to : null;
}

function files(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const path = join(dir, e.name);
    if (e.isDirectory()) return files(path);
    return /\.(ts|svelte)$/.test(e.name) ? [path] : [];
  });
}

/** Every import in src/lib that reaches a higher layer, as "file -> module". */
function upwardImports(): string[] {
  const found: string[] = [];
  // This file's own samples below are strings, not imports.
  for (const file of files(libRoot).filter((f) => f !== join(libRoot, 'layering.test.ts'))) {
    for (const spec of importSpecifiers(readFileSync(file, 'utf8'))) {
      if (!forbiddenLayer(file, spec)) continue;
      found.push(`${relative(libRoot, file)} -> ${relative(libRoot, resolve(dirname(file), spec))}`);
    }
  }
  return [...new Set(found)].sort();
}

describe('layering of src/lib', () => {
  it('finds every form of import', () => {
    const source = [
      "import { a } from '../features/boot';",
      "import type { B } from '../settings/prefs';",
      "export { c } from '../features/context';",
      "import '../settings/side_effect';",
      "const d = await import('../features/nav.svelte');",
      'import {\n  e,\n  f,\n} from "./http";',
    ].join('\n');
    expect(importSpecifiers(source)).toEqual([
      '../features/boot',
      '../settings/prefs',
      '../features/context',
      './http',
      '../settings/side_effect',
      '../features/nav.svelte',
    ]);
  });

  it('tells a reach into features/ or settings/ from a neighbour of the same name', () => {
    const from = join(libRoot, 'core', 'client.ts');
    expect(forbiddenLayer(from, '../features/boot')).toBe('features');
    expect(forbiddenLayer(from, '../settings')).toBe('settings');
    expect(forbiddenLayer(from, './features')).toBeNull();
    expect(forbiddenLayer(from, './http')).toBeNull();
    expect(forbiddenLayer(from, '../../test/fakes')).toBeNull();
    expect(forbiddenLayer(from, 'svelte')).toBeNull();
  });

  it('tells a reach up from a reach down', () => {
    const from = join(libRoot, 'libraryview', 'screen', 'Library.svelte');
    expect(forbiddenLayer(from, '../../frame/App.svelte')).toBe('frame');
    expect(forbiddenLayer(from, '../../core/bridge')).toBeNull();
    expect(forbiddenLayer(from, '../../library/library.svelte')).toBeNull();
    expect(forbiddenLayer(from, './view_logic')).toBeNull();
    expect(forbiddenLayer(join(libRoot, 'derive', 'requests.ts'), '../analysis_sources')).toBeNull();
    expect(forbiddenLayer(join(libRoot, 'analysis_sources.ts'), './derive/requests')).toBe('derive');
  });

  it('places every folder of src/lib in the order, once', () => {
    const present = readdirSync(libRoot, { withFileTypes: true })
      .filter((e) => e.isDirectory() || (/\.(ts|svelte)$/.test(e.name) && !/\.test\.ts$/.test(e.name)))
      .map((e) => e.name)
      .sort();
    expect([...LAYERS].sort()).toEqual(present);
    expect(new Set(LAYERS).size).toBe(LAYERS.length);
  });

  it('no file imports a higher layer except the listed imports, and every listed one is still made', () => {
    expect(upwardImports()).toEqual(Object.keys(EXCEPTIONS).sort());
  });
});
