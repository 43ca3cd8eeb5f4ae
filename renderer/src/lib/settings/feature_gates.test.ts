import { fireEvent, render, screen } from '@testing-library/svelte';
import { describe, expect, it } from 'vitest';
import FeatureGatesPanel from './FeatureGatesPanel.svelte';
import { FEATURE_GATES, gateOn, startWithPreviewsOn, type KeyValueStorage } from '../prefs/storage';

class MapStorage implements KeyValueStorage {
  readonly map = new Map<string, string>();
  getItem(key: string): string | null {
    return this.map.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    this.map.set(key, value);
  }
  removeItem(key: string): void {
    this.map.delete(key);
  }
}

const switchFor = (label: string) => screen.getByRole('switch', { name: label }) as HTMLInputElement;

describe('FeatureGatesPanel', () => {
  it('lists every switch, on only where the stored value is exactly "1"', () => {
    const storage = new MapStorage();
    storage.setItem('quarn.gate.songPage', '1');
    storage.setItem('quarn.gate.lineage', 'true');
    storage.setItem('quarn.gate.playlists', '1 ');
    render(FeatureGatesPanel, { storage });
    const switches = screen.getAllByRole('switch') as HTMLInputElement[];
    expect(switches).toHaveLength(FEATURE_GATES.length);
    expect(switches.filter((s) => s.checked).map((s) => s.getAttribute('aria-describedby'))).toEqual(['gate-effect-songPage']);
    expect(switchFor('Track lineage').checked).toBe(false);
  });

  it('writes "1" under the exact key when turned on and removes the key when turned off', async () => {
    const storage = new MapStorage();
    storage.setItem('quarn.gate.lineage', 'yes');
    render(FeatureGatesPanel, { storage });

    await fireEvent.click(switchFor('Song page'));
    expect(storage.map.get('quarn.gate.songPage')).toBe('1');
    expect(switchFor('Song page').checked).toBe(true);

    await fireEvent.click(switchFor('Song page'));
    expect(storage.map.has('quarn.gate.songPage')).toBe(false);
    expect(switchFor('Song page').checked).toBe(false);

    // A stray value shows off; turning on then off leaves no key at all.
    await fireEvent.click(switchFor('Track lineage'));
    expect(storage.map.get('quarn.gate.lineage')).toBe('1');
    await fireEvent.click(switchFor('Track lineage'));
    expect([...storage.map.keys()]).toEqual([]);
  });

  it('says when each change takes effect', () => {
    render(FeatureGatesPanel, { storage: new MapStorage() });
    const description = (label: string) =>
      document.getElementById(switchFor(label).getAttribute('aria-describedby') ?? '')?.textContent;
    expect(description('Style tag chips in the prompt')).toBe('Takes effect after restart.');
    expect(description('Song page')).toBe('Takes effect the next time you open a song.');
  });

  it('shows all off and reports a refused save when storage cannot be read or written', async () => {
    const broken: KeyValueStorage = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('denied');
      },
      removeItem: () => {
        throw new Error('denied');
      },
    };
    render(FeatureGatesPanel, { storage: broken });
    const switches = screen.getAllByRole('switch') as HTMLInputElement[];
    expect(switches.every((s) => !s.checked)).toBe(true);
    await fireEvent.click(switchFor('Song page'));
    expect(switchFor('Song page').checked).toBe(false);
    expect(screen.getByRole('alert').textContent).toContain('Song page');
    expect(gateOn('songPage', broken)).toBe(false);
  });

  it('renders with no storage at all', () => {
    render(FeatureGatesPanel, { storage: null });
    expect((screen.getAllByRole('switch') as HTMLInputElement[]).some((s) => s.checked)).toBe(false);
  });
});

describe('startWithPreviewsOn', () => {
  it("turns every switch on at a launcher's first start only, and keeps the user's later choices", async () => {
    const storage = new MapStorage();
    // Not asked (the normal program), or asked with anything but true: nothing changes.
    for (const asked of [undefined, 'on', 1]) expect(startWithPreviewsOn(asked, storage)).toBe(false);
    expect([...storage.map.keys()]).toEqual([]);

    expect(startWithPreviewsOn(true, storage)).toBe(true);
    expect(FEATURE_GATES.filter((g) => !gateOn(g, storage))).toEqual([]);
    render(FeatureGatesPanel, { storage });
    expect((screen.getAllByRole('switch') as HTMLInputElement[]).every((s) => s.checked)).toBe(true);

    // The user turns one off; the next start of the same profile leaves it off.
    await fireEvent.click(switchFor('Song page'));
    expect(startWithPreviewsOn(true, storage)).toBe(false);
    expect(gateOn('songPage', storage)).toBe(false);
    expect(gateOn('coverDialog', storage)).toBe(true);
  });
});
