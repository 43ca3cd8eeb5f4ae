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
    ['', { view: 'home', track: null }],
    ['#view=library&track=01hf7yat00aaaaaaaa00000001', { view: 'library', track: '01hf7yat00aaaaaaaa00000001' }],
    ['#view=generate', { view: 'generate', track: null }],
    ['view=settings', { view: 'settings', track: null }],
    // Anything that is not one of the page's screens or takes is left out.
    ['#view=admin&track=', { view: 'home', track: null }],
    [`#view=library&track=${'x'.repeat(129)}`, { view: 'library', track: null }],
    ['#%E0%A4%A', { view: 'home', track: null }],
  ])('%s reads as %o', (hash, want) => {
    expect(readPlace(hash)).toEqual(want);
  });

  it.each([
    [{ view: 'home', track: null }, ''],
    [{ view: 'library', track: 't 1&x' }, '#view=library&track=t+1%26x'],
    [{ view: 'plugins', track: null }, '#view=plugins'],
  ] as const)('%o is written as %s and read back', (p, hash) => {
    expect(placeHash(p)).toBe(hash);
    expect(readPlace(hash)).toEqual(p);
  });

  it('starts where the address says, keeps its query and writes only changes', () => {
    const b = bar('http://wevo.localhost/index.html?coreUrl=x#view=library&track=t1');
    const place = createPlace(b);
    expect(place.start).toEqual({ view: 'library', track: 't1' });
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
});
