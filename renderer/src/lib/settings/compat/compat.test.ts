import { fireEvent, render, screen, waitFor, within } from '@testing-library/svelte';
import { describe, expect, it } from 'vitest';
import type { Reply } from '../../core/reply';
import { CompatibilityStore, PREPARING, adapterLabel, memoryLine, type CompatApi } from './compat.svelte';
import EngineCompatibilityPanel from './EngineCompatibilityPanel.svelte';

const SHA = 'ab12cd34ef56' + '0'.repeat(52);
const record = (id: string, displayName: string, sha256 = SHA) => ({ id, displayName, sha256, format: 'safetensors' });

const proof = (vramMb: number | null = 812.5) => ({
  proofId: 'proof-1',
  completedAt: 5,
  selectedAdapter: 'quarn-adapter-a1',
  empty: { startupMs: 120, vramMb, lmModels: [], synthModels: [], adapters: [] },
  loaded: { startupMs: 180, vramMb: vramMb === null ? null : 900, lmModels: [], synthModels: [], adapters: ['quarn-adapter-a1'] },
  audio: { firstId: 'A', firstSha256: 'x', secondId: 'B', secondSha256: 'y' },
});

/** A page API double: answers by queue, records the calls, and lets the test push progress. */
function fakeApi(answers: { list?: Reply<unknown>[]; run?: () => Promise<Reply<unknown>>; reveal?: Reply<unknown> }) {
  const calls: [string, unknown[]][] = [];
  const listeners = new Set<(p: unknown) => void>();
  const lists = [...(answers.list ?? [{ ok: true, data: [] }])];
  const api: CompatApi = {
    list: async () => {
      calls.push(['list', []]);
      return lists.length > 1 ? lists.shift()! : lists[0];
    },
    runCompatibilityProof: (id) => {
      calls.push(['run', [id]]);
      return answers.run ? answers.run() : Promise.resolve({ ok: true, data: null });
    },
    revealCompatibilityProof: async (id) => {
      calls.push(['reveal', [id]]);
      return answers.reveal ?? { ok: true, data: null };
    },
    onCompatibilityProofProgress: (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
  return { api, calls, listeners, push: (p: unknown) => listeners.forEach((l) => l(p)) };
}

describe('the compatibility gate state', () => {
  it('keeps the chosen adapter while it is listed, else chooses the first, else none', async () => {
    const { api } = fakeApi({
      list: [
        { ok: true, data: [record('a', 'Warm'), record('b', 'Glass')] },
        { ok: true, data: [record('c', 'Dust'), record('b', 'Glass')] },
        { ok: true, data: [record('c', 'Dust')] },
        { ok: true, data: [] },
      ],
    });
    const store = new CompatibilityStore(api);
    const seen: (string | null)[] = [];
    await store.load();
    seen.push(store.chosen);
    store.chosen = 'b';
    await store.load();
    seen.push(store.chosen);
    await store.load();
    seen.push(store.chosen);
    await store.load();
    seen.push(store.chosen);
    expect(seen).toEqual(['a', 'b', 'c', null]);
  });

  it('labels an adapter with its name and the start of its digest, and a missing GPU figure as unavailable', () => {
    expect(adapterLabel(record('a', 'Warm'))).toBe('Warm — ab12cd34ef56…');
    const r = (vram: number | null) => ({
      proofId: 'p',
      selectedAdapter: 's',
      empty: { adapters: [], startupMs: 1, vramMb: vram },
      loaded: { adapters: ['s'], startupMs: 2, vramMb: null },
      audio: { firstId: 'A', secondId: 'B' },
    });
    expect(memoryLine(r(null))).toBe('GPU memory: unavailable MB / unavailable MB. Same-blueprint comparison: A / B.');
    expect(memoryLine(r(64))).toBe('GPU memory: 64 MB / unavailable MB. Same-blueprint comparison: A / B.');
  });

  it('clears the progress when the user declined the run', async () => {
    const { api, calls } = fakeApi({ list: [{ ok: true, data: [record('a', 'Warm')] }] });
    const store = new CompatibilityStore(api);
    await store.load();
    const running = store.run();
    expect([store.running, store.progress]).toEqual([true, PREPARING]);
    await running;
    expect([store.running, store.progress, store.result, store.error]).toEqual([false, null, null, null]);
    expect(calls).toEqual([
      ['list', []],
      ['run', ['a']],
    ]);
  });
});

describe('the engine compatibility panel', () => {
  const panel = () => screen.getByRole('region', { name: 'Engine compatibility' });

  it('says to import an adapter when none is listed, and shows a list failure', async () => {
    const { api } = fakeApi({ list: [{ ok: true, data: [] }] });
    const view = render(EngineCompatibilityPanel, { api });
    await screen.findByText('Import and acknowledge one local adapter before running this developer gate.');
    expect(within(panel()).queryByRole('button', { name: 'Run compatibility proof' })).toBeNull();
    view.unmount();
    render(EngineCompatibilityPanel, { api: fakeApi({ list: [{ ok: false, error: 'adapter library unreadable' }] }).api });
    expect((await screen.findByRole('alert')).textContent).toBe('Compatibility proof failed: adapter library unreadable');
  });

  it('runs the chosen adapter with its progress, shows the result and reveals the takes', async () => {
    let finish!: (r: Reply<unknown>) => void;
    const fake = fakeApi({
      list: [{ ok: true, data: [record('a', 'Warm'), record('b', 'Glass', 'ff'.repeat(32))] }],
      run: () => new Promise((r) => (finish = r)),
      reveal: { ok: false, error: 'the proof folder is gone' },
    });
    const view = render(EngineCompatibilityPanel, { api: fake.api });
    const select = (await screen.findByLabelText('Acknowledged adapter record')) as HTMLSelectElement;
    expect([...select.options].map((o) => o.textContent)).toEqual(['Warm — ab12cd34ef56…', 'Glass — ffffffffffff…']);
    await fireEvent.change(select, { target: { selectedIndex: 1 } });
    await fireEvent.click(screen.getByRole('button', { name: 'Run compatibility proof' }));
    const busy = screen.getByRole('button', { name: 'Compatibility proof running…' }) as HTMLButtonElement;
    expect([busy.disabled, select.disabled]).toEqual([true, true]);
    expect(screen.getByText('Preparing compatibility proof…').getAttribute('aria-live')).toBe('polite');
    fake.push({ stage: 'empty-root', detail: 'Starting the engine with an empty adapter root…' });
    await screen.findByText('Starting the engine with an empty adapter root…');
    finish({ ok: true, data: proof() });

    const result = await screen.findByRole('status');
    expect(result.textContent).toContain('Completed. Proof proof-1 was saved locally.');
    expect(result.textContent).toContain(
      'Adapter registry: quarn-adapter-a1. Empty root: 0; loaded root: 1. Startup: 120 ms / 180 ms.',
    );
    expect(result.textContent).toContain('GPU memory: 812.5 MB / 900 MB. Same-blueprint comparison: A / B.');
    expect(fake.calls.find((c) => c[0] === 'run')).toEqual(['run', ['b']]);
    await fireEvent.click(within(result).getByRole('button', { name: 'Reveal A/B audio' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Compatibility proof failed: the proof folder is gone');
    expect(fake.calls.at(-1)).toEqual(['reveal', ['proof-1']]);

    view.unmount();
    expect(fake.listeners.size).toBe(0);
  });

  it('shows a failed run and clears the old result when run again', async () => {
    const answers: Reply<unknown>[] = [
      { ok: true, data: proof(null) },
      { ok: false, error: 'The exact ACE-Step 0.1.4 pack is not installed' },
    ];
    const fake = fakeApi({ list: [{ ok: true, data: [record('a', 'Warm')] }], run: async () => answers.shift()! });
    render(EngineCompatibilityPanel, { api: fake.api });
    await fireEvent.click(await screen.findByRole('button', { name: 'Run compatibility proof' }));
    await screen.findByText(/GPU memory: unavailable MB \/ unavailable MB\./);
    await fireEvent.click(screen.getByRole('button', { name: 'Run compatibility proof' }));
    expect((await screen.findByRole('alert')).textContent).toBe(
      'Compatibility proof failed: The exact ACE-Step 0.1.4 pack is not installed',
    );
    await waitFor(() => expect(screen.queryByRole('status')).toBeNull());
  });
});
