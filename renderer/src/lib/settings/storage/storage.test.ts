import { fireEvent, render, screen, waitFor, within } from '@testing-library/svelte';
import { afterEach, describe, expect, it } from 'vitest';
import type { Reply } from '../../core/reply';
import type { ModelShelfApi } from '../../features/engine_modules';
import { fakeHost, flush, installFakeCore } from '../../../test/fakes';
import ModelShelfPanel from './ModelShelfPanel.svelte';
import StoragePanel from './StoragePanel.svelte';
import { humanBytes, lastUsedLabel, shelfRow, type ShelfEntry } from './shelf';

/** The row of one pack, once the card lists it. */
const rowOf = (card: HTMLElement, id: string) =>
  waitFor(() => {
    const row = card.querySelector(`li[data-plugin="${id}"]`);
    if (!row) throw new Error(`no row ${id} yet`);
    return row as HTMLElement;
  });

const day = (y: number, m: number, d: number, h = 12, min = 0) => new Date(y, m, d, h, min).getTime();

describe('shelf texts', () => {
  it.each([
    [1536, '1.5 KB'],
    [15_360, '15 KB'],
    [1000, '1000 B'],
    [-5, '0 B'],
    [3 * 1024 ** 3, '3.0 GB'],
    [2 * 1024 ** 5, '2048 TB'],
  ])('%s bytes read %s', (bytes, text) => expect(humanBytes(bytes)).toBe(text));

  it.each([
    [null, day(2026, 11, 20), 'Never used'],
    [day(2026, 11, 20, 8), day(2026, 11, 20, 23), 'Last used today'],
    [day(2026, 11, 19, 23, 59), day(2026, 11, 20, 0, 1), 'Last used yesterday'],
    [day(2026, 11, 10), day(2026, 11, 20), 'Last used 10 days ago'],
    [day(2026, 11, 21), day(2026, 11, 20), 'Last used today'],
  ])('last use %s at %s reads %s', (last, now, text) => expect(lastUsedLabel(last, now)).toBe(text));

  it('builds a row: name or id, kind label, distinct licences, commercial use and memory need', () => {
    const entry: ShelfEntry = {
      pluginId: 'vx.engine',
      name: '',
      kind: 'engine',
      bytesOnDisk: 1536,
      modelLicenses: [{ spdx: 'Apache-2.0' }, { spdx: '' }, { spdx: 'Apache-2.0' }, { spdx: 'MIT' }],
      license: 'ignored',
      commercial: 'creatorOnly',
      minVramMb: 8192,
      lastUsed: null,
    };
    expect(shelfRow(entry, day(2026, 11, 20))).toEqual({
      pluginId: 'vx.engine',
      name: 'vx.engine',
      kind: 'Music engine',
      size: '1.5 KB',
      license: 'Licence: Apache-2.0, MIT',
      commercial: 'Commercial use: Creator only',
      memory: 'Needs 8 GB VRAM',
      lastUsed: 'Never used',
    });
    const other = shelfRow({ ...entry, name: 'Mine', kind: 'vocoder', modelLicenses: [], minVramMb: 0, commercial: 'no' }, 0);
    expect([other.name, other.kind, other.license, other.commercial, other.memory]).toEqual([
      'Mine',
      'vocoder',
      'Licence: ignored',
      'Commercial use: No',
      null,
    ]);
    expect(shelfRow({ ...entry, minVramMb: 12_800 }, 0).memory).toBe('Needs 12.5 GB VRAM');
  });
});

function shelfApi(entries: ShelfEntry[], remove: (id: string) => Promise<Reply<unknown>>) {
  const calls: string[] = [];
  let list = [...entries];
  const api: ModelShelfApi = {
    shelf: async () => {
      calls.push('shelf');
      return { ok: true, data: list } as never;
    },
    remove: async (id) => {
      calls.push(`remove ${id}`);
      const r = await remove(id);
      if (r.ok) list = list.filter((e) => e.pluginId !== id);
      return r as never;
    },
  };
  return { api, calls };
}

const ENTRIES: ShelfEntry[] = [
  {
    pluginId: 'a',
    name: 'Engine A',
    kind: 'engine',
    bytesOnDisk: 2 * 1024 ** 3,
    commercial: 'yes',
    license: 'MIT',
    lastUsed: null,
  },
  {
    pluginId: 'b',
    name: 'Separator B',
    kind: 'processor',
    bytesOnDisk: 1024,
    commercial: 'unknown',
    license: '',
    lastUsed: null,
  },
];

describe('the model shelf card', () => {
  it('cancel sends nothing; a confirmed removal frees and reads the shelf again', async () => {
    const fake = shelfApi(ENTRIES, async () => ({ ok: true, data: { freedBytes: 2 * 1024 ** 3 } }));
    render(ModelShelfPanel, { props: { api: fake.api } });
    const card = screen.getByRole('region', { name: 'Model shelf' });
    const rowA = await rowOf(card, 'a');
    expect(rowA.textContent).toContain('Music engine, 2.0 GB');
    await fireEvent.click(within(rowA).getByRole('button', { name: 'Remove' }));
    within(rowA).getByText('Remove Engine A?');
    await fireEvent.click(within(rowA).getByRole('button', { name: 'Cancel' }));
    expect(within(rowA).queryByText('Remove Engine A?')).toBeNull();
    expect(fake.calls).toEqual(['shelf']);

    await fireEvent.click(within(rowA).getByRole('button', { name: 'Remove' }));
    await fireEvent.click(within(rowA).getByRole('button', { name: 'Remove' }));
    await within(card).findByText('Freed 2.0 GB');
    expect(fake.calls).toEqual(['shelf', 'remove a', 'shelf']);
    expect(card.querySelector('li[data-plugin="a"]')).toBeNull();
    expect(card.querySelector('li[data-plugin="b"]')).not.toBeNull();
  });

  it.each([
    [
      'a failure answer',
      async () => ({ ok: false, error: 'the pack is in use' }),
      'Could not remove the model: the pack is in use',
    ],
    [
      'a thrown error',
      async () => {
        throw new Error('gone');
      },
      'Could not remove the model.',
    ],
  ])('after %s the rows stay', async (_, remove, notice) => {
    const fake = shelfApi(ENTRIES, remove as () => Promise<Reply<unknown>>);
    render(ModelShelfPanel, { props: { api: fake.api } });
    const card = screen.getByRole('region', { name: 'Model shelf' });
    const rowB = await rowOf(card, 'b');
    await fireEvent.click(within(rowB).getByRole('button', { name: 'Remove' }));
    await fireEvent.click(within(rowB).getByRole('button', { name: 'Remove' }));
    await within(card).findByText(notice);
    expect(card.querySelectorAll('li')).toHaveLength(2);
  });

  it('an unreadable shelf says so; an empty one says no models', async () => {
    const failing: ModelShelfApi = {
      shelf: async () => ({ ok: false, error: 'store locked' }) as never,
      remove: async () => ({}) as never,
    };
    const view = render(ModelShelfPanel, { props: { api: failing } });
    await screen.findByText('Could not read the model shelf: store locked');
    view.unmount();
    render(ModelShelfPanel, { props: { api: shelfApi([], async () => ({ ok: true, data: {} })).api } });
    await screen.findByText('No models installed.');
  });
});

describe('the data location card', () => {
  afterEach(() => {
    delete (window as unknown as Record<string, unknown>).__WEVO__;
  });

  it('shows the path and a pending move; a failed restart ends busy with the error', async () => {
    const core = installFakeCore({
      'storage:location': { ok: true, data: { dataPath: '/data/quarn', pendingDataPath: '/big/quarn' } },
    });
    render(StoragePanel);
    const card = screen.getByRole('region', { name: 'Data location' });
    expect(card.textContent).toContain('stay in the app profile.');
    expect(card.textContent).not.toMatch(/Windows|macOS|Mac\b/);
    await within(card).findByText('/data/quarn');
    expect(card.textContent).toContain('Quarn will move managed data to /big/quarn when it restarts.');
    // No shell here: the move and the restart are refused by the client, and no backup button.
    expect(within(card).queryByRole('button', { name: 'Library Backup...' })).toBeNull();
    await fireEvent.click(within(card).getByRole('button', { name: 'Restart and move data' }));
    await within(card).findByText('storage:restart-to-apply needs the native app and is not available in this client');
    expect((within(card).getByRole('button', { name: 'Restart and move data' }) as HTMLButtonElement).disabled).toBe(false);
    expect(core.callsOf('storage:restart-to-apply')).toHaveLength(0);
  });

  it('offers the backup window only when the shell answers exactly true, and says when it cannot open', async () => {
    installFakeCore({ 'storage:location': { ok: true, data: { dataPath: '/d' } } });
    const host = fakeHost({ library_backup_available: 'yes' });
    (window as unknown as Record<string, unknown>).__WEVO__ = host;
    const view = render(StoragePanel);
    await screen.findByText('/d');
    await flush();
    expect(screen.queryByRole('button', { name: 'Library Backup...' })).toBeNull();
    view.unmount();

    host.answers.library_backup_available = true;
    host.answers.library_backup_open = new Error('no window');
    render(StoragePanel);
    await fireEvent.click(await screen.findByRole('button', { name: 'Library Backup...' }));
    await screen.findByText("Library Backup couldn't be opened. Try again from Settings > Storage.");
    expect(host.commands.map((c) => c.cmd)).toContain('library_backup_open');
  });
});
