import { describe, expect, it } from 'vitest';
import { createPlace, placeHash, readPlace, type AddressBar } from './place.svelte';

/** An address bar of the page's own: the address each replaceState left. */
function bar(href: string): AddressBar & { writes: string[] } {
  const writes: string[] = [];
  const location = {
    href,
    get hash() {
      const at = this.href.indexOf('#');
      return at < 0 || at === this.href.length - 1 ? '' : this.href.slice(at);
    },
  };
  return {
    location,
    writes,
    history: {
      replaceState(_data, _unused, url) {
        location.href = url!;
        writes.push(url!);
      },
    },
  };
}

describe('the page place', () => {
  it.each([
    ['', { view: 'home', track: null, playing: null }],
    ['#view=library&track=01hf7yat00aaaaaaaa00000001', { view: 'library', track: '01hf7yat00aaaaaaaa00000001', playing: null }],
    ['#view=generate', { view: 'generate', track: null, playing: null }],
    ['view=settings', { view: 'settings', track: null, playing: null }],
    ['#view=generate&play=t2&at=61.5', { view: 'generate', track: null, playing: { id: 't2', atSec: 61.5 } }],
    ['#view=home&play=t2', { view: 'home', track: null, playing: { id: 't2', atSec: 0 } }],
    // Anything that is not one of the page's screens, takes or positions is left out.
    ['#view=admin&track=', { view: 'home', track: null, playing: null }],
    [`#view=library&track=${'x'.repeat(129)}`, { view: 'library', track: null, playing: null }],
    ['#%E0%A4%A', { view: 'home', track: null, playing: null }],
    ['#view=library&play=&at=3', { view: 'library', track: null, playing: null }],
    ['#view=library&play=t2&at=-4', { view: 'library', track: null, playing: { id: 't2', atSec: 0 } }],
    ['#view=library&play=t2&at=NaN', { view: 'library', track: null, playing: { id: 't2', atSec: 0 } }],
    ['#view=library&play=t2&at=1e9', { view: 'library', track: null, playing: { id: 't2', atSec: 0 } }],
  ])('%s reads as %o', (hash, want) => {
    expect(readPlace(hash)).toEqual(want);
  });

  it.each([
    [{ view: 'home', track: null, playing: null }, ''],
    [{ view: 'library', track: 't 1&x', playing: null }, '#view=library&track=t+1%26x'],
    [{ view: 'plugins', track: null, playing: null }, '#view=plugins'],
    [{ view: 'home', track: null, playing: { id: 't2', atSec: 12.3 } }, '#view=home&play=t2&at=12.3'],
    [{ view: 'library', track: 't1', playing: { id: 't1', atSec: 0 } }, '#view=library&track=t1&play=t1&at=0'],
  ] as const)('%o is written as %s and read back', (p, hash) => {
    expect(placeHash(p)).toBe(hash);
    expect(readPlace(hash)).toEqual(p);
  });

  it('starts where the address says, keeps its query and writes only changes', () => {
    const b = bar('http://wevo.localhost/index.html?coreUrl=x#view=library&track=t1');
    const place = createPlace(b);
    expect(place.start).toEqual({ view: 'library', track: 't1', playing: null });
    expect(place.view).toBe('library');
    expect(place.takeStartTrack()).toBe('t1');
    expect(place.takeStartTrack()).toBeNull();
    place.track = 't1';
    place.save();
    expect(b.writes).toEqual([]);
    place.track = null;
    place.view = 'settings';
    place.save();
    place.view = 'home';
    place.save();
    expect(b.writes).toEqual([
      'http://wevo.localhost/index.html?coreUrl=x#view=settings',
      'http://wevo.localhost/index.html?coreUrl=x',
    ]);
  });

  it('keeps the take in the player as the address had it until the player writes its own', () => {
    const b = bar('http://wevo.localhost/index.html#view=generate&play=t2&at=30');
    const place = createPlace(b);
    expect(place.playing).toEqual({ id: 't2', atSec: 30 });
    place.view = 'library';
    place.save();
    expect(place.takeStartPlaying()).toEqual({ id: 't2', atSec: 30 });
    expect(place.takeStartPlaying()).toBeNull();
    place.playing = { id: 't2', atSec: 31.26 };
    place.save();
    place.playing = null;
    place.save();
    expect(b.writes).toEqual([
      'http://wevo.localhost/index.html#view=library&play=t2&at=30',
      'http://wevo.localhost/index.html#view=library&play=t2&at=31.3',
      'http://wevo.localhost/index.html#view=library',
    ]);
  });
});
