// A take, its generation record and the Core answers a recipe is prepared from, for the recipe
// tests of the library's store and of the song page's recipe buttons.
import type { LibraryTrack } from '../lib/core/types';
import type { GenerationRecord } from '../lib/library/detail';
import type { RecipeDeps } from '../lib/library/recipe_share';

export const SHA_MODEL = 'b'.repeat(64);
export const SHA_STYLE = 'c'.repeat(64);
export const take = (extra: Partial<LibraryTrack> & { lineage?: unknown } = {}): LibraryTrack => ({
  id: 'root',
  name: 'Demo: mix/final?',
  prompt: 'warm house',
  createdAt: 1,
  rating: 0,
  format: 'wav',
  tags: ['house'],
  seed: 5,
  ...extra,
});

export const generation = (
  over: Partial<GenerationRecord['request']> = {},
  config: Record<string, unknown> = {},
): GenerationRecord => ({
  engine: { pluginId: 'vx.ace', pluginVersion: ' 1.2.0 ' },
  request: {
    prompt: 'warm house',
    lyrics: 'la la',
    seed: 5,
    durationSec: 30,
    config: { synthModel: 'turbo', steps: 8, ...config },
    ...over,
  },
});

const CATALOG = {
  plugins: [
    {
      manifest: {
        id: 'vx.ace',
        version: '1.2.0',
        assets: [
          { path: 'models/acestep-turbo.safetensors', sha256: SHA_MODEL },
          { path: 'README.md', sha256: 'd'.repeat(64) },
        ],
      },
    },
  ],
};

export function deps(
  details: Record<string, GenerationRecord | null>,
  opts: { lineage?: RecipeDeps['lineage']; adapters?: unknown[] } = {},
): RecipeDeps {
  return {
    detail: async (id) => ({ ok: true, data: { track: { id }, generation: details[id] ?? undefined } }),
    lineage: opts.lineage === undefined ? null : opts.lineage,
    catalog: async () => ({ ok: true, data: CATALOG }),
    adapters: async () => ({ ok: true, data: opts.adapters ?? [] }),
  };
}
