import { describe, expect, it } from 'vitest';
import { flush, installFakeCore } from '../../test/fakes';
import { curationSlot } from '../features/library_modules';
import { player } from '../playback/player.svelte';
import { library } from './library.svelte';
import { vexloMessage } from './vexlo_message';

describe('library refresh', () => {
  it('asks again exactly once for any number of requests during a load, and feeds the player', async () => {
    curationSlot.set(null);
    let n = 0;
    const gates: (() => void)[] = [];
    installFakeCore({
      'library:list': () =>
        new Promise((resolve) => {
          const id = `t${++n}`;
          gates.push(() => resolve({ ok: true, data: [{ id, name: id }] }));
        }),
      'library:folders': { ok: false, error: 'Failed to fetch' },
    });
    const first = library.refresh();
    void library.refresh();
    void library.refresh();
    await flush();
    gates.shift()!();
    await flush();
    await flush();
    gates.shift()!();
    await first;
    expect(n).toBe(2);
    expect(library.tracks.map((t) => t.id)).toEqual(['t2']);
    expect(player.libraryTracks.map((t) => t.id)).toEqual(['t2']);
    expect(library.error).toBe('Quarn lost contact with its background service. Restart Quarn to reconnect.');
  });
});

describe('sibling wording', () => {
  it.each([
    { cause: { ok: false, error: 'not_accepted: old' }, text: "Lumen can't open this. Update Lumen, then try again." },
    { cause: 'transport: refused', text: "Lumen couldn't be reached. Make sure it's open, then try again." },
    { cause: 'weird_code: x', text: 'Fallback.' },
    { cause: 'not_found:x', text: 'Fallback.' },
    { cause: new Error('Failed to fetch'), text: 'Quarn lost contact with its background service. Restart Quarn to reconnect.' },
  ])('$cause', ({ cause, text }) => {
    expect(vexloMessage(cause, 'Fallback.', 'Lumen')).toBe(text);
  });

  it('names an unknown application "The other app"', () => {
    expect(vexloMessage('api_version_unsupported: 2', 'f')).toBe('The other app needs an update to work with Quarn.');
  });
});
