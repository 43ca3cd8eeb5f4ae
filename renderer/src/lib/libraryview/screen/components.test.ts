import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import type { Reply } from '../../core/reply';
import type { LibraryTrack } from '../../core/types';
import type { DropSignal, ImportAudioApi } from '../../features/shell_modules';
import type { WorkspacesApi } from '../../features/library_modules';
import { queue } from '../../queue/queue.svelte';
import DetectedFacts from '../DetectedFacts.svelte';
import BpmRange from './BpmRange.svelte';
import EmptyTrashDialog from './EmptyTrashDialog.svelte';
import FolderRow from './FolderRow.svelte';
import ImportAudio from './ImportAudio.svelte';
import TrackRow from './TrackRow.svelte';
import WorkspaceTabs from './WorkspaceTabs.svelte';
import { WorkspacesState } from './workspaces.svelte';

const take = (over: Partial<LibraryTrack> = {}): LibraryTrack => ({
  id: 't1',
  name: 'Night drive',
  prompt: 'warm synthwave',
  createdAt: 1_700_000_000_000,
  rating: 0,
  format: 'wav',
  tags: [],
  durationSec: 187,
  ...over,
});

const display = {
  showTargetMetadata: true,
  showDetectedAnalysis: true,
  showPreset: true,
  showDate: true,
  showSeed: false,
  sortOrder: 'newest' as const,
};

function renderRow(over: Record<string, unknown> = {}) {
  const props = {
    track: take(),
    display,
    folders: [{ id: 'f1', name: 'All Tracks', createdAt: 0, sortOrder: 0 }],
    removing: false,
    active: false,
    playing: false,
    onplay: vi.fn(),
    onremix: vi.fn(),
    ondetail: vi.fn(),
    onrename: vi.fn(async () => null as string | null),
    onrate: vi.fn(),
    onmove: vi.fn(async () => true),
    onremove: vi.fn(async () => true),
    onreveal: vi.fn(),
    ondragout: vi.fn(),
    ...over,
  };
  render(TrackRow, { props });
  return props;
}

describe('track row', () => {
  it('shows the duration and names the user folder apart from the sidebar entries', () => {
    renderRow();
    expect(screen.getByText('3:07')).toBeTruthy();
    const picker = screen.getByRole('combobox', { name: 'Folder for Night drive' });
    expect(
      within(picker)
        .getAllByRole('option')
        .map((o) => o.textContent),
    ).toEqual(['No folder', 'All Tracks (user folder)']);
  });

  it.each([
    { revealed: false, badges: ['Candidate A'] },
    { revealed: true, badges: ['Candidate A', 'turbo-expert', '12 steps'] },
  ])('a take of a blind pair (revealed: $revealed) shows $badges', ({ revealed, badges }) => {
    const before = { snapshot: queue.snapshot, loaded: queue.loaded };
    queue.snapshot = {
      version: 1,
      paused: false,
      pendingCount: 0,
      entries: [
        {
          id: 'e1',
          status: 'done',
          request: { prompt: 'warm synthwave', durationSec: 30 },
          job: { status: 'done', progress: 1, result: { trackId: 't1' } },
          comparison: { groupId: 'g1', blindLabel: 'A', revealed },
        },
      ],
    } as never;
    queue.loaded = true;
    try {
      renderRow({ track: take({ preset: 'turbo-expert', config: { steps: 12 } }) });
      const meta = document.querySelector('.meta')!;
      expect([...meta.querySelectorAll('.badge')].map((b) => b.textContent)).toEqual(badges);
    } finally {
      queue.snapshot = before.snapshot;
      queue.loaded = before.loaded;
    }
  });

  it('renames with the draft as typed, and makes no call for the same name or a blank one', async () => {
    const props = renderRow();
    const start = async () => {
      await fireEvent.click(screen.getByRole('button', { name: 'Rename Night drive' }));
      return screen.getByRole('textbox', { name: 'Rename Night drive' }) as HTMLInputElement;
    };
    let field = await start();
    await fireEvent.input(field, { target: { value: '  Night drive  ' } });
    await fireEvent.keyDown(field, { key: 'Enter' });
    await waitFor(() => expect(screen.queryByRole('textbox')).toBeNull());
    expect(props.onrename).not.toHaveBeenCalled();

    field = await start();
    await fireEvent.input(field, { target: { value: '   ' } });
    await fireEvent.keyDown(field, { key: 'Enter' });
    expect((await screen.findByRole('alert')).textContent).toBe('Enter a track name.');
    expect(field.getAttribute('aria-invalid')).toBe('true');
    expect(props.onrename).not.toHaveBeenCalled();

    await fireEvent.input(field, { target: { value: 'Night drive 2' } });
    await fireEvent.keyDown(field, { key: 'Enter' });
    await waitFor(() => expect(props.onrename).toHaveBeenCalledWith('Night drive 2'));
  });

  it('keeps editing and shows the refusal when the rename fails', async () => {
    renderRow({ onrename: vi.fn(async () => 'unknown track t1') });
    await fireEvent.click(screen.getByRole('button', { name: 'Rename Night drive' }));
    const field = screen.getByRole('textbox', { name: 'Rename Night drive' });
    await fireEvent.input(field, { target: { value: 'Other' } });
    await fireEvent.keyDown(field, { key: 'Enter' });
    expect((await screen.findByRole('alert')).textContent).toBe('unknown track t1');
    expect(screen.getByRole('textbox', { name: 'Rename Night drive' })).toBeTruthy();
  });

  it('puts the picker back when a move fails', async () => {
    const props = renderRow({ onmove: vi.fn(async () => false) });
    const picker = screen.getByRole('combobox', { name: 'Folder for Night drive' }) as HTMLSelectElement;
    await fireEvent.change(picker, { target: { value: 'f1' } });
    await waitFor(() => expect(props.onmove).toHaveBeenCalledWith('f1'));
    await waitFor(() => expect(picker.value).toBe(''));
  });

  it('a busy row disables play and its actions', () => {
    renderRow({ removing: true });
    expect((screen.getByRole('button', { name: 'Play Night drive' }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'Like Night drive' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("keeps the end that tells takes of one prompt apart in sight, and shows a derived take's kind and time", () => {
    const base = 'Night bus through rain, warm pads, slow drums, an\u2026';
    const at = (h: number, m: number) => new Date(2026, 2, 4, h, m).getTime();
    renderRow({
      track: take({ id: 'c', name: `${base} \u2014 11 (cover)`, lineage: { operation: 'cover' }, createdAt: at(14, 32) }),
    });
    const name = screen.getByTitle('Double-click to rename');
    // The stored name shows whole; only its start may be cut short on a narrow row.
    expect(name.textContent).toBe(`${base} \u2014 11 (cover)`);
    expect(name.querySelector('.head')?.textContent).toBe(base);
    expect(name.querySelector('.tail')?.textContent).toBe(' \u2014 11 (cover)');
    const when = name.parentElement!.querySelector('.take-when')!.textContent!;
    expect(when).toMatch(/^Cover · \d{1,2}:32\b/);
    cleanup();

    renderRow({ track: take({ id: 'o', name: `${base} \u2014 12`, createdAt: at(9, 5) }) });
    const original = screen.getByTitle('Double-click to rename');
    expect(original.querySelector('.tail')?.textContent).toBe(' \u2014 12');
    // An original take has no kind, only its time.
    expect(original.parentElement!.querySelector('.take-when')!.textContent).toMatch(/^\d{1,2}:05\b/);
  });

  it('cancels a drag that starts on a control and hands other drags to the shell', async () => {
    const props = renderRow();
    await fireEvent.dragStart(screen.getByRole('combobox', { name: 'Folder for Night drive' }));
    expect(props.ondragout).not.toHaveBeenCalled();
    await fireEvent.dragStart(screen.getByText('3:07'));
    expect(props.ondragout).toHaveBeenCalledTimes(1);
  });
});

describe('folder row', () => {
  it('refuses a blank name, shows a refusal under the row, and leaves editing on success', async () => {
    const onrename = vi.fn(async (name: string) => (name === 'Taken' ? 'a folder named "Taken" already exists' : null));
    render(FolderRow, {
      props: {
        folder: { id: 'f1', name: 'Demos', createdAt: 0, sortOrder: 0 },
        count: 2,
        active: false,
        onselect: vi.fn(),
        onrename,
        onremove: vi.fn(async () => true),
      },
    });
    expect(screen.getByLabelText('2 tracks')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Rename folder Demos' }));
    const field = screen.getByRole('textbox', { name: 'Rename folder Demos' });
    await fireEvent.input(field, { target: { value: ' ' } });
    await fireEvent.keyDown(field, { key: 'Enter' });
    expect((await screen.findByRole('alert')).textContent).toBe('Enter a folder name.');
    await fireEvent.input(field, { target: { value: 'Taken' } });
    await fireEvent.keyDown(field, { key: 'Enter' });
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('a folder named "Taken" already exists'));
    expect(screen.getByRole('alert').id).toBe('folder-error-f1');
    await fireEvent.input(field, { target: { value: 'Sketches' } });
    await fireEvent.keyDown(field, { key: 'Enter' });
    await waitFor(() => expect(screen.queryByRole('textbox')).toBeNull());
    expect(onrename).toHaveBeenLastCalledWith('Sketches');
  });
  it('a refused rename brings the focus back to the field it fell from during the save; Escape then gives it to the rename button', async () => {
    let answer: (refusal: string | null) => void = () => {};
    const onrename = vi.fn(() => new Promise<string | null>((resolve) => (answer = resolve)));
    render(FolderRow, {
      props: {
        folder: { id: 'f1', name: 'Demos', createdAt: 0, sortOrder: 0 },
        count: 2,
        active: false,
        onselect: vi.fn(),
        onrename,
        onremove: vi.fn(async () => true),
      },
    });
    await fireEvent.click(screen.getByRole('button', { name: 'Rename folder Demos' }));
    const field = screen.getByRole('textbox', { name: 'Rename folder Demos' });
    await waitFor(() => expect(document.activeElement).toBe(field));
    await fireEvent.input(field, { target: { value: 'Taken' } });
    await fireEvent.keyDown(field, { key: 'Enter' });
    await waitFor(() => expect(onrename).toHaveBeenCalledWith('Taken'));
    field.blur();
    expect(document.activeElement).toBe(document.body);
    answer('a folder named "Taken" already exists');
    await waitFor(() => expect(document.activeElement).toBe(field));
    expect(screen.getByRole('alert').textContent).toBe('a folder named "Taken" already exists');
    await fireEvent.keyDown(field, { key: 'Escape' });
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Rename folder Demos' })));
    expect(onrename).toHaveBeenCalledTimes(1);
  });
});

describe('tempo range and trash dialog', () => {
  it('reads Any at the ends and keeps the bounds in order', async () => {
    const onchange = vi.fn();
    render(BpmRange, { props: { min: 40, max: 220, onchange } });
    expect(screen.getByText('Detected BPM: Any to Any')).toBeTruthy();
    const to = screen.getByRole('slider', { name: 'Detected BPM to' });
    await fireEvent.input(to, { target: { value: '120' } });
    await fireEvent.change(to);
    expect(onchange).toHaveBeenLastCalledWith(40, 120);
    const from = screen.getByRole('slider', { name: 'Detected BPM from' });
    await fireEvent.input(from, { target: { value: '150' } });
    await fireEvent.change(from);
    expect(onchange).toHaveBeenLastCalledWith(120, 120);
    expect(screen.getByText('Detected BPM: 120 BPM to 120 BPM')).toBeTruthy();
  });

  it('offers no delete button for an empty trash', () => {
    render(EmptyTrashDialog, { props: { count: 0, onconfirm: vi.fn(), oncancel: vi.fn() } });
    expect(screen.getByText('The trash is already empty.')).toBeTruthy();
    expect(screen.queryByRole('button', { name: /^Delete/ })).toBeNull();
  });

  it('names the takes it deletes and cancels on Escape', async () => {
    const oncancel = vi.fn();
    render(EmptyTrashDialog, { props: { count: 3, onconfirm: vi.fn(), oncancel } });
    expect(screen.getByRole('button', { name: 'Delete 3 takes' })).toBeTruthy();
    await fireEvent.keyDown(screen.getByRole('alertdialog'), { key: 'Escape' });
    expect(oncancel).toHaveBeenCalledTimes(1);
  });
});

describe('audio import', () => {
  function fakeImport(answers: Reply<unknown>[]) {
    let drop: ((s: DropSignal) => void) | null = null;
    const calls: unknown[] = [];
    const api: ImportAudioApi = {
      importAudio: async (options) => {
        calls.push(options);
        // The fakes answer shapes off the contract too, so the import's own checks are tried.
        return (answers.shift() ?? { ok: true, data: null }) as Reply<never>;
      },
      onDrop: (l) => {
        drop = l;
        return () => (drop = null);
      },
    };
    return { api, calls, drop: (s: DropSignal) => drop?.(s) };
  }

  it('a drop with the switch off imports nothing and says so once', async () => {
    const f = fakeImport([]);
    render(ImportAudio, { props: { onImported: vi.fn(), api: f.api, enabled: () => true } });
    f.drop({ phase: 'drop', count: 3 });
    await screen.findByText('Turn on "I made this or have the rights" before importing.');
    expect(screen.getAllByText(/Turn on/)).toHaveLength(1);
    expect(f.calls).toEqual([]);
  });

  it('imports dropped files in turn and stops at a cancel', async () => {
    const f = fakeImport([
      { ok: true, data: take({ id: 'a', name: 'First' }) },
      { ok: true, data: null },
      { ok: true, data: take({ id: 'c', name: 'Third' }) },
    ]);
    const onImported = vi.fn();
    render(ImportAudio, { props: { onImported, api: f.api, enabled: () => true, rights: true } });
    f.drop({ phase: 'drop', count: 3 });
    await screen.findByText('Imported "First".');
    await waitFor(() => expect(f.calls).toHaveLength(2));
    expect(f.calls).toEqual([
      { rightsAcknowledged: true, source: 'drop' },
      { rightsAcknowledged: true, source: 'drop' },
    ]);
    expect(onImported).toHaveBeenCalledTimes(1);
    await waitFor(() => expect(screen.queryByText(/Importing/)).toBeNull());
    expect(screen.queryByText('Imported "Third".')).toBeNull();
  });

  it('shows nothing while the gate is off', () => {
    render(ImportAudio, { props: { onImported: vi.fn(), api: fakeImport([]).api, enabled: () => false } });
    expect(screen.queryByRole('heading', { name: 'Import audio' })).toBeNull();
  });
});

describe('workspace tabs', () => {
  const ws = (id: string, name: string) => ({
    id,
    name,
    createdAt: 1,
    updatedAt: 1,
    filter: {},
    folderIds: [id],
    unfiled: false,
  });

  function api(list = [ws('w1', 'Mixing'), ws('w2', 'Drafts')]): WorkspacesApi & { calls: string[] } {
    const calls: string[] = [];
    // `never` lets a fake answer null where the contract has a workspace, as a broken Core might.
    const ok = (data: unknown) => Promise.resolve({ ok: true as const, data: data as never });
    return {
      calls,
      list: () => (calls.push('list'), ok(list)),
      create: (name) => (
        calls.push(`create ${name}`),
        Promise.resolve({ ok: false as const, error: 'a workspace named "x" already exists' })
      ),
      rename: () => ok(null),
      update: () => ok(null),
      remove: (id) => (calls.push(`delete ${id}`), ok(list.find((w) => w.id === id))),
    };
  }

  it('moves between tabs with the arrow keys and applies each', async () => {
    const state = new WorkspacesState(api());
    const onapply = vi.fn();
    render(WorkspaceTabs, {
      props: { workspaces: state, current: () => ({ filter: {}, folderIds: [], unfiled: false }), onapply, enabled: () => true },
    });
    const all = await screen.findByRole('tab', { name: 'All' });
    await screen.findByRole('tab', { name: 'Drafts' });
    expect(all.getAttribute('tabindex')).toBe('0');
    await fireEvent.keyDown(all, { key: 'ArrowLeft' });
    expect(onapply).toHaveBeenLastCalledWith(expect.objectContaining({ id: 'w2' }));
    expect(screen.getByRole('tab', { name: 'Drafts' }).getAttribute('aria-selected')).toBe('true');
    await fireEvent.keyDown(screen.getByRole('tab', { name: 'Drafts' }), { key: 'Home' });
    expect(onapply).toHaveBeenLastCalledWith(null);
  });

  it('a refused save shows the Core text, and a delete returns to All', async () => {
    const a = api();
    const state = new WorkspacesState(a);
    const onapply = vi.fn();
    render(WorkspaceTabs, {
      props: { workspaces: state, current: () => ({ filter: {}, folderIds: [], unfiled: false }), onapply, enabled: () => true },
    });
    await fireEvent.click(await screen.findByRole('tab', { name: 'Mixing' }));
    await fireEvent.input(screen.getByRole('textbox', { name: 'Workspace name' }), { target: { value: 'x' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Save as workspace' }));
    await screen.findByText('The workspace couldn\'t be saved: a workspace named "x" already exists');
    await fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    await screen.findByText('Deleted workspace Mixing.');
    expect(a.calls).toContain('delete w1');
    expect(onapply).toHaveBeenLastCalledWith(null);
    expect(screen.queryByRole('tab', { name: 'Mixing' })).toBeNull();
  });
});

describe('detected facts of the final audio', () => {
  it('show the tempo with one decimal unless whole and the key with its mode, each with its icon and title', () => {
    const cases: { detected: LibraryTrack['detected']; tempo: string | null; key: string | null }[] = [
      { detected: { bpm: 119.96, keyPitchClass: 'D#', keyMode: 'minor' }, tempo: '120 BPM', key: 'D# minor' },
      { detected: { bpm: 119.94 }, tempo: '119.9 BPM', key: null },
      { detected: { bpm: 117.31, keyPitchClass: 'A' }, tempo: '117.3 BPM', key: null },
      { detected: { keyPitchClass: 'C', keyMode: 'major' }, tempo: null, key: 'C major' },
      { detected: undefined, tempo: null, key: null },
    ];
    for (const c of cases) {
      const { container, unmount } = render(DetectedFacts, { props: { track: { detected: c.detected } } });
      const tempo = container.querySelector('[title="Detected tempo of the final audio"]');
      const key = container.querySelector('[title="Detected key of the final audio"]');
      expect(tempo?.textContent?.trim() ?? null).toBe(c.tempo);
      expect(key?.textContent?.trim() ?? null).toBe(c.key);
      if (tempo) expect(tempo.querySelector('use')?.getAttribute('href')).toBe('#i-metronome');
      if (key) expect(key.querySelector('use')?.getAttribute('href')).toBe('#i-key');
      unmount();
    }
  });
});
