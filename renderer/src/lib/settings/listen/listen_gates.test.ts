import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { afterEach, describe, expect, it } from 'vitest';
import { fakeHost, installFakeCore } from '../../../test/fakes';
import Settings from '../Settings.svelte';
import ListenGateEntry from './ListenGateEntry.svelte';
import { LISTEN_GATES_KEY, NO_SHELL, regionMarker, verdictRow } from './listen_gates';

const store = (value: string | null) => ({
  getItem: (k: string) => (k === LISTEN_GATES_KEY ? value : null),
  setItem: () => {},
});

afterEach(() => {
  delete (window as unknown as { __WEVO__?: unknown }).__WEVO__;
  localStorage.clear();
});

describe('the listen gates', () => {
  it('shows nothing unless the switch is exactly "1", or when storage fails', () => {
    const failing = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {},
    };
    for (const storage of [store(null), store('true'), store('0'), store(' 1'), failing]) {
      const { container, unmount } = render(ListenGateEntry, { storage });
      expect(container.textContent?.trim()).toBe('');
      unmount();
    }
    render(ListenGateEntry, { storage: store('1') });
    expect(screen.getByRole('heading', { name: 'Listen gates (dev)' })).toBeTruthy();
  });

  it('writes one table row per verdict, cells cleaned', () => {
    const at = new Date(2026, 0, 5);
    const cases: [Parameters<typeof verdictRow>[0], string][] = [
      [
        { gate: 'extend', engine: 'ace-step', version: '1.2', seed: '42', verdict: 'pass', note: 'clean  seam' },
        '| 2026-01-05 | extend | ace-step | 1.2 | 42 | pass | clean seam |',
      ],
      [
        { gate: 'cover', engine: ' ', version: '', seed: '', verdict: 'fail', note: 'a | b\n\nnext line ' },
        '| 2026-01-05 | cover | - | - | - | fail | a \\| b next line |',
      ],
    ];
    for (const [fields, row] of cases) expect(verdictRow(fields, at)).toBe(row);
  });

  it('marks the region as clamped percentages, and nothing when the end is not after the start', () => {
    expect(regionMarker(2, 4, 8)).toEqual({ left: 25, width: 25 });
    expect(regionMarker(-1, 20, 10)).toEqual({ left: 0, width: 100 });
    expect(regionMarker(4, 4, 10)).toBeNull();
    expect(regionMarker(5, 3, 10)).toBeNull();
    expect(regionMarker(1, 3, 0)).toBeNull();
  });

  it('records through the shell and shows its refusal; without a shell it says to copy the row', async () => {
    render(ListenGateEntry, { storage: store('1') });
    await fireEvent.click(screen.getByRole('button', { name: /Extend/ }));
    const record = screen.getByRole('button', { name: 'Record verdict' }) as HTMLButtonElement;
    expect(record.disabled).toBe(true);
    expect(screen.getAllByText('Enter a take id to play.')).toHaveLength(2);
    await fireEvent.click(screen.getByRole('radio', { name: 'unsure' }));
    expect(record.disabled).toBe(false);
    await fireEvent.click(record);
    await waitFor(() => expect(screen.getByRole('status').textContent).toBe(NO_SHELL));

    const host = fakeHost({ listen_gate_record: new Error('listen gates are a dev-build tool') });
    (window as unknown as { __WEVO__: unknown }).__WEVO__ = host;
    await fireEvent.click(record);
    await waitFor(() => expect(screen.getByRole('status').textContent).toBe('listen gates are a dev-build tool'));
    const row = host.commands[0].args as { row: string };
    expect(row.row).toMatch(/^\| \d{4}-\d{2}-\d{2} \| extend \| ace-step \| - \| - \| unsure \| - \|$/);
    host.answers.listen_gate_record = '/tmp/gates.md';
    await fireEvent.click(record);
    await waitFor(() => expect(screen.getByRole('status').textContent).toBe('Recorded in /tmp/gates.md'));
  });

  it('plays a take id and shows the seam and marker only for a region that ends after its start', async () => {
    render(ListenGateEntry, { storage: store('1') });
    await fireEvent.click(screen.getByRole('button', { name: /Cover/ }));
    await fireEvent.input(screen.getByLabelText('Source take id'), { target: { value: ' t 1 ' } });
    const audio = document.querySelector('audio')!;
    expect(audio.getAttribute('src')).toContain('t%201');
    expect(screen.queryByRole('button', { name: /boundary/ })).toBeNull();
    await fireEvent.input(screen.getByLabelText('Region start (s)'), { target: { value: '1' } });
    await fireEvent.input(screen.getByLabelText('Region end (s)'), { target: { value: '3' } });
    await fireEvent.input(screen.getByLabelText('Take length (s)'), { target: { value: '10' } });
    expect(screen.getByRole('button', { name: 'Play around 1s boundary' })).toBeTruthy();
    const bar = screen.getByRole('img', { name: 'Source region marker' });
    expect((bar.firstElementChild as HTMLElement).style.left).toBe('10%');
    // Pressing the selected gate again closes its pair.
    await fireEvent.click(screen.getByRole('button', { name: /Cover/ }));
    expect(screen.queryByLabelText('Source take id')).toBeNull();
  });

  it('sits below the section cards and above the features in preview, never inside a section', async () => {
    installFakeCore({ 'skins:list': { ok: true, data: [] } });
    localStorage.setItem(LISTEN_GATES_KEY, '1');
    const view = render(Settings);
    const grid = view.container.querySelector('.grid')!;
    const panel = screen.getByRole('region', { name: 'Listen gates' });
    const preview = screen.getByRole('heading', { name: 'Features in preview' });
    expect(grid.compareDocumentPosition(panel) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(panel.compareDocumentPosition(preview) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    await fireEvent.click(view.container.querySelector('.card[data-section="appearance"]')!);
    expect(screen.queryByRole('region', { name: 'Listen gates' })).toBeNull();
  });
});
