// A track library written on disk before the Core starts: "library.json" in the profile's tracks
// folder and one folder per take holding its "audio.wav".
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { sineWav } from './wav';

const ALPHABET = '0123456789abcdefghjkmnpqrstvwxyz';

/** A track id of the library's form: 26 lower-case Crockford base-32 digits. */
export function trackId(n: number): string {
  let tail = '';
  for (let i = 0, v = n; i < 8; i++, v = Math.floor(v / 32)) tail = ALPHABET[v % 32] + tail;
  return `01hf7yat00aaaaaaaa${tail}`;
}

export interface SeedTake {
  id: string;
  name: string;
  prompt: string;
  createdAt: number;
  tags?: string[];
  rating?: number;
  /** The take's audio; a very short tone when not given. */
  wav?: Buffer;
}

export function seedLibrary(tracksRoot: string, takes: readonly SeedTake[]): void {
  mkdirSync(tracksRoot, { recursive: true });
  const wav = sineWav(0.05);
  const records = takes.map((t) => {
    const folder = join(tracksRoot, t.id);
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, 'audio.wav'), t.wav ?? wav);
    return {
      id: t.id,
      createdAt: t.createdAt,
      updatedAt: t.createdAt,
      name: t.name,
      prompt: t.prompt,
      filePath: join(folder, 'audio.wav'),
      format: 'wav',
      rating: t.rating ?? 0,
      tags: t.tags ?? [],
    };
  });
  const doc = { version: 1, tracks: records, folders: [], prompts: [] };
  writeFileSync(join(tracksRoot, 'library.json'), `${JSON.stringify(doc, null, 1)}\n`);
}
