// The channels the page can call, written to channel-map.json for the Core's own tests, which
// check that some registration step of the Core answers each of them. The file is generated
// from the sources; this test fails when it is stale (UPDATE_CHANNEL_MAP=1 rewrites it).
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import ts from 'typescript';
import { describe, expect, it } from 'vitest';
import { CHANNEL_MAP, NATIVE_HOST_CHANNELS, NATIVE_ONLY_CHANNELS, NATIVE_OPTIONAL_CHANNELS } from './channels';

// Vitest runs from the renderer folder.
const here = join(process.cwd(), 'src', 'lib', 'core');
const libRoot = join(here, '..');
const mapFile = join(here, 'channel-map.json');

function sources(dir: string): string[] {
  const out: string[] = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) out.push(...sources(path));
    else if (/\.(ts|svelte)$/.test(entry.name) && !/\.test\.ts$/.test(entry.name)) out.push(path);
  }
  return out;
}

/** Channels of the bridge's map, the native lists and every literal `invoke('…')` call. */
export function pageChannels(): { channels: string[]; shell: string[] } {
  const all = new Set<string>();
  for (const methods of Object.values(CHANNEL_MAP))
    for (const entry of Object.values(methods)) if (typeof entry === 'string') all.add(entry);
  for (const c of [...NATIVE_ONLY_CHANNELS, ...NATIVE_OPTIONAL_CHANNELS, ...NATIVE_HOST_CHANNELS]) all.add(c);
  const call = /\binvoke\(\s*'([a-z-]+:[a-zA-Z-]+)'/g;
  for (const file of sources(libRoot)) for (const m of readFileSync(file, 'utf8').matchAll(call)) all.add(m[1]);
  const channels = [...all].sort();
  // The window commands are answered by the shell itself, never by the Core.
  const shell = channels.filter((c) => c.startsWith('window:'));
  return { channels, shell };
}

/**
 * The channels the table names: every member of `interface Channels`, in core/channels.ts and in
 * the feature folders that add the channels whose records they declare.
 */
export function tableChannels(): string[] {
  const names: string[] = [];
  for (const file of sources(libRoot)) {
    const text = readFileSync(file, 'utf8');
    if (!text.includes('interface Channels')) continue;
    const source = ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true);
    const visit = (node: ts.Node): void => {
      if (ts.isInterfaceDeclaration(node) && node.name.text === 'Channels') {
        for (const m of node.members) if (m.name && ts.isStringLiteral(m.name)) names.push(m.name.text);
      }
      ts.forEachChild(node, visit);
    };
    visit(source);
  }
  return names.sort();
}

describe('channel map file', () => {
  it('matches the channels the page sources call', () => {
    const want = JSON.stringify(pageChannels(), null, 2) + '\n';
    if (process.env.UPDATE_CHANNEL_MAP === '1') writeFileSync(mapFile, want);
    expect(readFileSync(mapFile, 'utf8')).toBe(want);
  });

  it('finds calls made outside the bridge map', () => {
    const { channels } = pageChannels();
    // Feature modules call these through `invoke` rather than the bridge map.
    for (const c of ['engine:doctor', 'library:playlists', 'vexlo:siblings', 'track:attachments']) expect(channels).toContain(c);
    expect(channels).not.toContain('plugins:install-progress');
  });

  it('holds the same channels as the typed table, each named once', () => {
    const table = tableChannels();
    expect(table.filter((c, i) => table.indexOf(c) !== i)).toEqual([]);
    const { channels } = JSON.parse(readFileSync(mapFile, 'utf8')) as { channels: string[] };
    expect(table).toEqual(channels);
  });
});
