import { fireEvent, render, screen, waitFor, within } from '@testing-library/svelte';
import { describe, expect, it } from 'vitest';
import { flush, installFakeCore } from '../../test/fakes';
import { reactive } from '../../test/reactive.svelte';
import {
  categoryLabel,
  FALLBACK_NOTE,
  originLabel,
  pickerEntries,
  styleCategory,
  styleRegistryName,
  trainingVisible,
  type StyleRecord,
  type Training,
} from './registry';
import StylePicker from './StylePicker.svelte';
import TrainingsSection from './TrainingsSection.svelte';

const HASH = 'a1b2c3d4e5f6' + '0'.repeat(52);
const rec = (displayName: string, extra: Partial<StyleRecord> = {}): StyleRecord => ({
  id: displayName,
  displayName,
  sha256: HASH,
  format: 'safetensors',
  origin: 'yours',
  ...extra,
});

describe('style names and labels', () => {
  it.each([
    ['Deep Texture #2', 'deep-texture-2-a1b2c3d4'],
    ['!!!', 'style-a1b2c3d4'],
    ['  Groove -- Machine  ', 'groove-machine-a1b2c3d4'],
    ['x'.repeat(50), `${'x'.repeat(40)}-a1b2c3d4`],
    ['Ünïcode Tape', 'n-code-tape-a1b2c3d4'],
  ])('%s is known to the engine as %s', (name, registry) => {
    expect(styleRegistryName(name, HASH)).toBe(registry);
  });

  it.each([
    ['Deep Texture #2', 'Texture'],
    ['Groove texture', 'Texture'],
    ['Late GROOVE', 'Groove'],
    ['Choir', 'Other'],
  ])('%s is in category %s', (name, category) => {
    expect(styleCategory(name)).toBe(category);
  });

  it.each([
    ['texture', 'Texture'],
    ['groove', 'Groove'],
    ['ambience', 'ambience'],
  ])('a training in category %s carries the badge %s', (category, badge) => {
    expect(categoryLabel(category)).toBe(badge);
  });

  it.each<[Pick<StyleRecord, 'origin' | 'sourceOfferId'>, string]>([
    [{ origin: 'yours' }, 'Yours'],
    [{ origin: 'downloaded' }, 'Community'],
    [{ origin: 'imported', sourceOfferId: 'o-1' }, 'Community'],
    [{ origin: 'imported' }, 'Imported'],
  ])('%o is labelled %s', (r, label) => {
    expect(originLabel(r)).toBe(label);
  });

  it('offers only safetensors records, searched by name or origin, loaded when the engine lists them', () => {
    const records = [rec('Dust'), rec('Glass', { origin: 'downloaded' }), rec('Old', { format: 'peft' })];
    const live = [styleRegistryName('Dust', HASH)];
    expect(pickerEntries(records, live, '').map((e) => [e.record.displayName, e.loaded])).toEqual([
      ['Dust', true],
      ['Glass', false],
    ]);
    expect(pickerEntries(records, null, '').every((e) => !e.loaded)).toBe(true);
    expect(pickerEntries(records, live, 'COMMUN').map((e) => e.record.displayName)).toEqual(['Glass']);
  });

  const training = (extra: Partial<Training>): Training => ({
    id: 't',
    name: 'Tape',
    tags: ['lofi'],
    categories: [],
    yours: false,
    bytes: 0,
    downloadCount: 0,
    updatedAt: '2026-01-01T00:00:00Z',
    ...extra,
  });
  it.each([
    { t: {}, f: { category: 'groove' }, shown: false },
    { t: {}, f: { category: 'other' }, shown: true },
    { t: { categories: ['groove'] }, f: { category: 'other' }, shown: false },
    { t: { categories: ['groove'] }, f: { category: 'groove' }, shown: true },
    { t: {}, f: { query: ' LOFI ' }, shown: true },
    { t: { categories: ['texture'] }, f: { query: 'textu' }, shown: true },
    { t: {}, f: { query: 'choir' }, shown: false },
    { t: {}, f: { origins: ['trained'] }, shown: false },
    { t: { yours: true }, f: { origins: ['trained'] }, shown: true },
    { t: { yours: true }, f: { origins: ['community'] }, shown: true },
  ] as const)('training $t with $f shown: $shown', ({ t, f, shown }) => {
    expect(trainingVisible(training(t as Partial<Training>), { query: '', category: 'all', origins: [], ...(f as object) })).toBe(
      shown,
    );
  });
});

describe('the style picker', () => {
  it('a style deleted meanwhile is cleared once the live list is known, with the note', async () => {
    installFakeCore({ 'adapters:list': { ok: true, data: [rec('Dust')] } });
    const steering = reactive({ adapter: 'gone-12345678', adapterScale: 0.7 as number | null });
    const { rerender } = render(StylePicker, { steering, liveAdapters: null });
    await flush();
    expect(steering.adapter).toBe('gone-12345678');
    await rerender({ steering, liveAdapters: [] });
    await waitFor(() => expect(steering.adapter).toBe(''));
    expect(steering.adapterScale).toBeNull();
    expect(screen.getByRole('status').textContent).toBe(FALLBACK_NOTE);
  });

  it('a style the engine has not loaded cannot be chosen until a restart; a loaded one swaps', async () => {
    const core = installFakeCore({
      'adapters:list': { ok: true, data: [rec('Dust'), rec('Glass Texture', { origin: 'downloaded', sha256: 'f'.repeat(64) })] },
      'perf:restartEngine': { ok: true, data: null },
    });
    const dust = styleRegistryName('Dust', HASH);
    const steering = reactive({ adapter: dust, adapterScale: null as number | null });
    render(StylePicker, { steering, liveAdapters: [dust] });
    const current = await screen.findByRole('button', { name: /Style Dust/ });
    expect(within(current).getByText('Yours')).toBeTruthy();
    await fireEvent.click(current);
    const list = screen.getByRole('listbox', { name: 'Styles' });
    const glass = within(list).getByRole('option', { name: /Glass Texture/ });
    expect(glass.getAttribute('aria-disabled')).toBe('true');
    expect(glass.getAttribute('title')).toBe('Restart the engine to load this style.');
    await fireEvent.click(glass);
    expect(steering.adapter).toBe(dust);
    // One restart button for the list, outside the options.
    expect(within(list).queryByRole('button', { name: 'Restart engine' })).toBeNull();
    await fireEvent.click(screen.getByRole('button', { name: 'Restart engine' }));
    expect(core.callsOf('perf:restartEngine')).toHaveLength(1);

    await fireEvent.click(within(list).getByRole('option', { name: 'None' }));
    expect(steering).toEqual({ adapter: '', adapterScale: null });
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(screen.getByRole('button', { name: 'Style None' })).toBeTruthy();
  });

  it('shows the scale while a style is chosen, and the community browser closes on Escape with the focus back', async () => {
    const core = installFakeCore({
      'adapters:list': { ok: true, data: [rec('Dust')] },
      'styles:index': { ok: true, data: { entries: [] } },
    });
    const dust = styleRegistryName('Dust', HASH);
    const steering = reactive({ adapter: '', adapterScale: null as number | null });
    render(StylePicker, { steering, liveAdapters: [dust] });
    const current = await screen.findByRole('button', { name: 'Style None' });
    await fireEvent.click(current);
    await fireEvent.click(screen.getByRole('option', { name: /Dust/ }));
    expect(steering.adapter).toBe(dust);
    const scale = screen.getByLabelText('Scale') as HTMLInputElement;
    expect([scale.min, scale.max, scale.step, scale.placeholder]).toEqual(['0', '2', '0.05', '1.0']);

    await fireEvent.click(screen.getByRole('button', { name: /Style Dust/ }));
    await fireEvent.click(screen.getByRole('button', { name: 'Browse more…' }));
    const dialog = screen.getByRole('dialog', { name: 'Browse community trainings' });
    await waitFor(() =>
      expect(within(dialog).getByText('Nothing here yet. Train something and it will appear for everyone.')).toBeTruthy(),
    );
    const reads = core.callsOf('adapters:list').length;
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    // Closing the browser reads the library again.
    await waitFor(() => expect(core.callsOf('adapters:list')).toHaveLength(reads + 1));
  });
});

describe('the style picker, reading and restarting', () => {
  it('reads the library on every opening, so a style added meanwhile is listed', async () => {
    let records = [rec('Dust')];
    const core = installFakeCore({ 'adapters:list': () => ({ ok: true, data: records }) });
    const steering = reactive({ adapter: '', adapterScale: null as number | null });
    render(StylePicker, { steering, liveAdapters: [] });
    const current = await screen.findByRole('button', { name: 'Style None' });
    await fireEvent.click(current);
    await waitFor(() => expect(core.callsOf('adapters:list')).toHaveLength(2));
    expect(screen.queryByRole('option', { name: /Fresh Groove/ })).toBeNull();
    await fireEvent.click(current);
    records = [rec('Dust'), rec('Fresh Groove', { sha256: 'b'.repeat(64) })];
    await fireEvent.click(current);
    expect(await screen.findByRole('option', { name: /Fresh Groove/ })).toBeTruthy();
    expect(core.callsOf('adapters:list')).toHaveLength(3);
  });

  it('a library that could not be read is not known: a chosen style stays until a read succeeds', async () => {
    let reply: unknown = { ok: false, error: 'library busy' };
    installFakeCore({ 'adapters:list': () => reply });
    const steering = reactive({ adapter: 'gone-12345678', adapterScale: 0.7 as number | null });
    render(StylePicker, { steering, liveAdapters: [] });
    await flush();
    expect(steering).toEqual({ adapter: 'gone-12345678', adapterScale: 0.7 });
    expect(screen.queryByRole('status')).toBeNull();
    reply = { ok: true, data: [rec('Dust')] };
    await fireEvent.click(screen.getByRole('button', { name: /Style gone-12345678/ }));
    await waitFor(() => expect(steering.adapter).toBe(''));
    expect(screen.getByRole('status').textContent).toBe(FALLBACK_NOTE);
  });

  it('offers one restart for all unloaded styles and reports when it has run', async () => {
    let restarted = 0;
    const core = installFakeCore({
      'adapters:list': {
        ok: true,
        data: [rec('Dust'), rec('Glass', { sha256: 'c'.repeat(64) }), rec('Tape', { sha256: 'd'.repeat(64) })],
      },
      'perf:restartEngine': { ok: true, data: null },
    });
    const steering = reactive({ adapter: '', adapterScale: null as number | null });
    render(StylePicker, { steering, liveAdapters: [styleRegistryName('Dust', HASH)], onrestarted: () => restarted++ });
    await fireEvent.click(await screen.findByRole('button', { name: 'Style None' }));
    await screen.findByRole('option', { name: /Glass/ });
    const restarts = screen.getAllByRole('button', { name: 'Restart engine' });
    expect(restarts).toHaveLength(1);
    await fireEvent.click(restarts[0]);
    await waitFor(() => expect(restarted).toBe(1));
    expect(core.callsOf('perf:restartEngine')).toHaveLength(1);
  });

  it('no restart is offered when every style is loaded', async () => {
    installFakeCore({ 'adapters:list': { ok: true, data: [rec('Dust')] } });
    const steering = reactive({ adapter: '', adapterScale: null as number | null });
    render(StylePicker, { steering, liveAdapters: [styleRegistryName('Dust', HASH)] });
    await fireEvent.click(await screen.findByRole('button', { name: 'Style None' }));
    await screen.findByRole('option', { name: /Dust/ });
    expect(screen.queryByRole('button', { name: 'Restart engine' })).toBeNull();
  });

  it('shows the scale for a chosen style the engine has loaded even when the library does not list it', async () => {
    installFakeCore({ 'adapters:list': { ok: true, data: [] } });
    const steering = reactive({ adapter: 'warm-tape', adapterScale: 0.5 as number | null });
    render(StylePicker, { steering, liveAdapters: ['warm-tape'] });
    await flush();
    expect(screen.getByRole('button', { name: 'Style warm-tape' })).toBeTruthy();
    expect((screen.getByLabelText('Scale') as HTMLInputElement).value).toBe('0.5');
    expect(steering.adapter).toBe('warm-tape');
  });

  it('the community browser breaks its note where the restart hint continues', async () => {
    installFakeCore({ 'adapters:list': { ok: true, data: [] }, 'styles:index': { ok: true, data: { entries: [] } } });
    const steering = reactive({ adapter: '', adapterScale: null as number | null });
    render(StylePicker, { steering, liveAdapters: [] });
    await fireEvent.click(await screen.findByRole('button', { name: 'Style None' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Browse more…' }));
    const dialog = screen.getByRole('dialog', { name: 'Browse community trainings' });
    const note = within(dialog).getByText(/A downloaded training joins your library immediately/);
    const lines = note.innerHTML.split(/<br\s*\/?>/).map((l) => l.replace(/\s+/g, ' ').trim());
    expect(lines).toEqual([
      'A downloaded training joins your library immediately; restart the engine from the picker to',
      'make it selectable.',
    ]);
  });
});

describe('community trainings', () => {
  const entries = [
    {
      id: 'old',
      name: 'Old Tape',
      tags: [],
      categories: ['texture'],
      yours: false,
      bytes: 1572864,
      downloadCount: 1,
      updatedAt: '2025-03-01T10:00:00Z',
    },
    {
      id: 'new',
      name: 'New Groove',
      tags: ['drums', 'funk'],
      categories: ['groove'],
      yours: true,
      bytes: 10485760,
      downloadCount: 12,
      updatedAt: '2026-02-01T10:00:00Z',
      installedAdapterId: 'ad-1',
    },
  ];

  it('lists newest first, downloads one at a time with its progress, and reports a failed removal', async () => {
    let finish!: (v: unknown) => void;
    const core = installFakeCore({
      'styles:index': { ok: true, data: { entries } },
      'styles:download': () => new Promise((r) => (finish = r)),
      'styles:remove': { ok: false, error: 'adapter is in use by the engine' },
    });
    let changed = 0;
    render(TrainingsSection, { filters: { query: '', category: 'all', origins: [] }, onLibraryChanged: () => changed++ });
    const grid = await screen.findByRole('list', { name: 'Community trainings' });
    const cards = within(grid)
      .getAllByRole('heading', { level: 4 })
      .map((h) => h.textContent);
    expect(cards).toEqual(['New Groove', 'Old Tape']);
    expect(within(grid).getByText('10.0 MB · 12 downloads · Updated 2026-02-01')).toBeTruthy();
    expect(within(grid).getByText('1.5 MB · 1 download · Updated 2025-03-01')).toBeTruthy();
    expect(within(grid).getByRole('list', { name: 'Training tags' }).textContent).toContain('funk');

    await fireEvent.click(within(grid).getByRole('button', { name: 'Download' }));
    expect(within(grid).getByRole('button', { name: 'Starting' })).toBeTruthy();
    expect((within(grid).getByRole('button', { name: 'Remove' }) as HTMLButtonElement).disabled).toBe(true);
    core.push('styles:download-progress', { id: 'other', percent: 10 });
    core.push('styles:download-progress', { id: 'old', percent: 40 });
    await waitFor(() => expect(within(grid).getByRole('button', { name: 'Downloading 40%' })).toBeTruthy());
    finish({ ok: true, data: null });
    await waitFor(() => expect(changed).toBe(1));

    await fireEvent.click(within(grid).getByRole('button', { name: 'Remove' }));
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('adapter is in use by the engine'));
    expect(core.callsOf('styles:remove')[0].args).toEqual(['ad-1']);
    expect(core.callsOf('styles:index')[0].args).toEqual([false]);
    await fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    expect(core.callsOf('styles:index')[1].args).toEqual([true]);
  });

  it.each([
    {
      answer: { ok: false, error: 'offline' },
      filters: {},
      text: 'The community library is unreachable. Downloaded and imported styles keep working.',
    },
    {
      answer: { ok: true, data: { entries: [] } },
      filters: {},
      text: 'Nothing here yet. Train something and it will appear for everyone.',
    },
    {
      answer: { ok: true, data: { entries } },
      filters: { query: 'choir' },
      text: 'No community trainings match — clear filters.',
    },
  ])('shows "$text"', async ({ answer, filters, text }) => {
    installFakeCore({ 'styles:index': answer });
    render(TrainingsSection, { filters: { query: '', category: 'all', origins: [], ...filters } });
    expect(screen.getByText('Loading community trainings…')).toBeTruthy();
    await waitFor(() => expect(screen.getByText(text)).toBeTruthy());
  });
});
