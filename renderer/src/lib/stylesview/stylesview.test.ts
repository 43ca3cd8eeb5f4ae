import { fireEvent, render, screen, waitFor, within as inside } from '@testing-library/svelte';
import { describe, expect, it } from 'vitest';
import { fakeHost, flush, installFakeCore } from '../../test/fakes';
import { createWevoNative } from '../core/wevo';
import CatalogSection from './CatalogSection.svelte';
import LibrarySection from './LibrarySection.svelte';
import LocalImportSection from './LocalImportSection.svelte';
import {
  inLibrary,
  offerPercent,
  offerVisible,
  originLabel,
  styleVisible,
  type InstalledStyle,
  type StyleFilters,
  type StyleOffer,
} from './styles_view';

const offer = (id: string, extra: Partial<StyleOffer> = {}): StyleOffer => ({
  id,
  name: `Offer ${id}`,
  maker: 'maker',
  description: 'A style.',
  lane: 'community',
  compatibility: 'unverified',
  rights: 'commercial-claim',
  format: 'safetensors',
  tags: ['Bass'],
  installable: true,
  sourceUrl: `https://example.org/${id}`,
  sourceRevision: '0'.repeat(40),
  claimedLicense: 'MIT (publisher claim)',
  terms: 'Read them.',
  claimedBaseModel: 'ACE-Step 1.5',
  requiresRiskAcknowledgement: true,
  ...extra,
});
const style = (id: string, extra: Partial<InstalledStyle> = {}): InstalledStyle => ({
  id,
  displayName: `Style ${id}`,
  bytes: 1048576 * 2,
  ...extra,
});
const all: StyleFilters = { query: '', category: 'all', origins: [] };

describe('the rules of the Styles screen', () => {
  it.each([
    [{ ...all, query: ' BASS ' }, true],
    [{ ...all, query: 'maker' }, true],
    [{ ...all, query: 'nothing' }, false],
    [{ ...all, category: 'texture' as const }, false],
    [{ ...all, category: 'other' as const }, true],
    [{ ...all, origins: ['community' as const] }, true],
    [{ ...all, origins: ['experimental' as const] }, false],
  ])('a community offer under %j is shown: %s', (filters, shown) => {
    expect(offerVisible(offer('a'), filters)).toBe(shown);
  });

  it('an offer is in the library by its id, or by its source for a style without one', () => {
    expect(inLibrary(offer('a'), [style('x', { sourceOfferId: 'a' })])).toBe(true);
    expect(inLibrary(offer('a'), [style('x', { sourceOfferId: 'b', sourceUrl: 'https://example.org/a' })])).toBe(false);
    expect(inLibrary(offer('a'), [style('x', { sourceUrl: 'https://example.org/a' })])).toBe(true);
    expect(inLibrary(offer('a', { sourceUrl: '' }), [style('x', { sourceUrl: '' })])).toBe(false);
  });

  it('the progress counts only for the offer the latest event names, with a size', () => {
    expect(offerPercent('a', { offerId: 'a', received: 50, total: 200 })).toBe(25);
    expect(offerPercent('a', { offerId: 'a', received: 300, total: 200 })).toBe(100);
    expect(offerPercent('a', { offerId: 'b', received: 50, total: 200 })).toBeNull();
    expect(offerPercent('a', { offerId: 'a', received: 50, total: 0 })).toBeNull();
  });

  it.each<[Partial<InstalledStyle>, string, string[]]>([
    [{ origin: 'yours', visibility: 'private' }, 'Private', ['trained']],
    [{ origin: 'yours' }, 'Trained by you', ['trained']],
    [{ origin: 'downloaded' }, 'Downloaded', ['community']],
    [{ sourceOfferId: 'exp' }, 'Experimental', ['experimental']],
    [{ sourceOfferId: 'com' }, 'Community', ['community']],
    [{}, 'Imported', []],
  ])('a style %j is labelled %s', (extra, label, origins) => {
    const lanes = new Map([
      ['exp', 'experimental'],
      ['com', 'community'],
    ]);
    expect(originLabel(style('s', extra), lanes)).toMatchObject({ label, origins });
    // With the Experimental chip only, styles of other origins disappear.
    expect(styleVisible(style('s', extra), lanes, { ...all, origins: ['experimental'] })).toBe(label === 'Experimental');
  });
});

describe('the curated section', () => {
  it('an offer without file data says it cannot be installed and links nowhere', async () => {
    installFakeCore({
      'adapters:offers': {
        ok: true,
        data: [offer('listed', { installable: false, sourceUrl: '', maker: '', availabilityNote: 'No file yet.' }), offer('b')],
      },
      'adapters:list': { ok: true, data: [] },
    });
    render(CatalogSection, { filters: all });
    const card = await screen.findByRole('article', { name: 'Offer listed' });
    expect(inside(card).getByText(/Not installable in the app\. No file yet\./)).toBeTruthy();
    expect(inside(card).queryByRole('link')).toBeNull();
    expect(inside(card).queryByRole('switch')).toBeNull();
    const other = screen.getByRole('article', { name: 'Offer b' });
    expect(inside(other).getByRole('link', { name: 'Source and terms' }).getAttribute('href')).toBe('https://example.org/b');
    expect(screen.getByText('2 available')).toBeTruthy();
  });

  it('an add passes the acknowledgement and the disclosure, then reloads the library', async () => {
    const core = installFakeCore({
      'adapters:offers': { ok: true, data: [offer('a')] },
      'adapters:list': { ok: true, data: [] },
      'adapters:install-offer': { ok: true, data: { id: 'safetensors-1' } },
    });
    let changed = 0;
    render(CatalogSection, { filters: all, onLibraryChanged: () => (changed += 1) });
    const add = await screen.findByRole('button', { name: 'Acknowledge to add' });
    expect((add as HTMLButtonElement).disabled).toBe(true);
    await fireEvent.click(screen.getByRole('switch'));
    await fireEvent.click(await screen.findByRole('button', { name: 'Add to library' }));
    const dialog = await screen.findByRole('dialog');
    expect(inside(dialog).getByText(/Offer a is a community or local style/)).toBeTruthy();
    const confirm = inside(dialog).getByRole('button', { name: 'Add to library' }) as HTMLButtonElement;
    expect(confirm.disabled).toBe(true);
    await fireEvent.click(inside(dialog).getByRole('switch'));
    await fireEvent.click(confirm);
    await waitFor(() => expect(changed).toBe(1));
    expect(core.callsOf('adapters:install-offer').map((c) => c.args)).toEqual([['a', true]]);
  });

  it('a slow library read shows its own error while the offers stay', async () => {
    installFakeCore({
      'adapters:offers': { ok: true, data: [offer('a')] },
      'adapters:list': () => new Promise(() => {}),
    });
    render(CatalogSection, { filters: all });
    await screen.findByRole('article', { name: 'Offer a' });
    await waitFor(
      () => expect(screen.getByRole('alert').textContent).toBe('Installed styles could not be read. Reload styles.'),
      {
        timeout: 7000,
      },
    );
    expect(screen.getByRole('article', { name: 'Offer a' })).toBeTruthy();
  }, 10000);
});

describe('the local import and the library', () => {
  it('a cancelled picker keeps the form; a blank name is asked for first', async () => {
    // The picker is the shell's: the gesture goes through its command, and answers nothing.
    const host = fakeHost({ core_gesture: { ok: true, data: null } });
    installFakeCore({}, createWevoNative(host));
    render(LocalImportSection, {});
    await fireEvent.click(screen.getByRole('button', { name: 'Add local style' }));
    await fireEvent.click(screen.getByRole('switch'));
    await fireEvent.click(screen.getByRole('button', { name: 'Choose file' }));
    expect(screen.getByRole('alert').textContent).toBe('Name this style before choosing its file.');
    await fireEvent.input(screen.getByPlaceholderText('e.g. My midnight synth sound'), { target: { value: 'Night' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Choose PEFT folder' }));
    const dialog = await screen.findByRole('dialog');
    await fireEvent.click(inside(dialog).getByRole('switch'));
    await fireEvent.click(inside(dialog).getByRole('button', { name: 'Choose style file' }));
    await flush();
    expect(host.commands).toEqual([
      {
        cmd: 'core_gesture',
        args: {
          channel: 'adapters:import-from-dialog',
          args: ['peft', { displayName: 'Night', sourceUrl: '', claimedLicense: '', terms: '', claimedBaseModel: '' }, true],
        },
      },
    ]);
    expect((screen.getByPlaceholderText('e.g. My midnight synth sound') as HTMLInputElement).value).toBe('Night');
  });

  it('lists the styles with their origin and size, and removes one', async () => {
    let listed: InstalledStyle[] = [style('a', { origin: 'yours' }), style('b', { sourceOfferId: 'exp' })];
    const core = installFakeCore({
      'adapters:list': () => ({ ok: true, data: listed }),
      'adapters:offers': { ok: true, data: [offer('exp', { lane: 'experimental' })] },
      'adapters:remove': (id: unknown) => {
        listed = listed.filter((s) => s.id !== id);
        return { ok: true, data: null };
      },
    });
    let stamp = 0;
    const view = render(LibrarySection, { filters: all, libraryStamp: stamp, onLibraryChanged: () => (stamp += 1) });
    const card = await screen.findByRole('article', { name: 'Style b' });
    // The lane comes with the offers, read after the list.
    expect(await inside(card).findByText('Experimental')).toBeTruthy();
    expect(inside(card).getByText('2.0 MB')).toBeTruthy();
    expect(screen.getByText('Total on disk: 4.0 MB')).toBeTruthy();
    await fireEvent.click(inside(card).getByRole('button', { name: 'Remove' }));
    await waitFor(() => expect(stamp).toBe(1));
    await view.rerender({ filters: all, libraryStamp: stamp });
    await waitFor(() => expect(screen.queryByRole('article', { name: 'Style b' })).toBeNull());
    expect(core.callsOf('adapters:remove').map((c) => c.args)).toEqual([['b']]);
  });
});
