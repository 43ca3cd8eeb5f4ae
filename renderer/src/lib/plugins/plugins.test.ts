import { fireEvent, render, screen, waitFor, within } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import { flush, installFakeCore, type Answer } from '../../test/fakes';
import { quarn } from '../core/bridge';
import { CORE_FAILURE_COPY } from '../core/reply';
import { NO_CATALOG, type PluginRow } from '../setup/catalog';
import PluginCard from './PluginCard.svelte';
import PluginInstallManager from './PluginInstallManager.svelte';
import Plugins from './Plugins.svelte';
import { OP_FAILED, LOAD_FAILED, PluginsScreen, removeMessage } from './plugins_screen.svelte';
import type { InstallProgress, InstallQueueEntry } from '../core/install_records';
import { byteCaption, formatBytes, healthLine, historyBadge, managerStatus, transferLine } from './transfer';

const progress = (over: Partial<InstallProgress> = {}): InstallProgress => ({
  id: 'pack',
  version: '1.0.0',
  asset: 'model.gguf',
  assetIndex: 0,
  assetCount: 1,
  received: 512,
  total: 2048,
  overallReceived: 512,
  overallTotal: 2048,
  percent: 25,
  ...over,
});
const entry = (over: Partial<InstallQueueEntry> = {}): InstallQueueEntry => ({
  id: 'pack',
  version: '1.0.0',
  phase: 'installing',
  position: 0,
  ...over,
});
const row = (over: Partial<PluginRow> = {}): PluginRow => ({
  id: 'pack',
  name: 'Pack',
  kind: 'engine',
  latest: '1.0.0',
  activeVersion: null,
  installedVersions: [],
  analysisCapabilities: [],
  unavailable: null,
  ...over,
});

describe('byte and transfer texts', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [10 * 1024, '10 KB'],
    [10 * 1024 - 1, '10.0 KB'],
    [5 * 1024 * 1024, '5.0 MB'],
    [123 * 1024 * 1024, '123 MB'],
    [3.25 * 1024 ** 3, '3.3 GB'],
    [2048 * 1024 ** 3, '2048 GB'],
  ])('%d bytes read %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });

  it.each([
    ['overall total known, one asset', progress(), '512 B / 2.0 KB'],
    ['no overall total: the current asset', progress({ overallTotal: 0, received: 4096 }), '4.0 KB'],
    ['several assets name the asset number', progress({ assetIndex: 1, assetCount: 3 }), '512 B / 2.0 KB · 2/3'],
  ])('byte caption: %s', (_, p, text) => {
    expect(byteCaption(p)).toBe(text);
  });

  it.each([
    ['nothing moving', null, null, null],
    ['queued first in line', entry({ phase: 'queued', position: 1 }), null, { kind: 'text', text: 'Queued for download' }],
    ['queued behind two', entry({ phase: 'queued', position: 3 }), null, { kind: 'text', text: 'Queued for download · 2 ahead' }],
    ['installing before progress', entry(), null, { kind: 'text', text: 'Preparing download…' }],
    [
      'progress with a total',
      entry(),
      progress(),
      { kind: 'progress', indeterminate: false, width: 25, caption: '25% · 512 B / 2.0 KB' },
    ],
    [
      'progress without a total is indeterminate',
      null,
      progress({ overallTotal: 0, received: 100 }),
      { kind: 'progress', indeterminate: true, width: 0, caption: 'Downloading · 100 B' },
    ],
  ])('card transfer line: %s', (_, q, p, line) => {
    expect(transferLine(q, p)).toEqual(line);
  });

  it.each([
    ['queued', entry({ phase: 'queued', position: 1 }), progress(), 'Queued'],
    ['queued behind one', entry({ phase: 'queued', position: 2 }), null, 'Queued · 1 ahead'],
    ['downloading with total', entry(), progress({ percent: 49.6 }), 'Downloading 50% · 512 B / 2.0 KB'],
    ['downloading without total', entry(), progress({ overallTotal: 0 }), 'Downloading'],
    ['no progress yet', entry(), null, 'Preparing download'],
  ])('manager status: %s', (_, e, p, text) => {
    expect(managerStatus(e, p)).toBe(text);
  });

  it.each([
    ['completed', 'Completed', 'success'],
    ['cancelled', 'Cancelled', 'neutral'],
    ['failed', 'Failed', 'danger'],
    ['something-else', 'Failed', 'danger'],
  ])('history outcome %s', (outcome, label, tone) => {
    expect(historyBadge(outcome)).toEqual({ label, tone });
  });

  it.each([
    [{ running: true, port: 4100, breakerOpen: true }, 'Sidecar crashed — not restarting'],
    [{ running: true, port: 4100, breakerOpen: false }, 'Running on port 4100'],
    [{ running: false, port: null, breakerOpen: false }, 'Sidecar stopped'],
    [
      {
        running: false,
        port: 0,
        breakerOpen: false,
        kind: 'engine',
        skipped: 'Pack 1.0.0 requires Quarn 0.2.0 or newer; this host is 0.1.0',
      },
      'Not running',
    ],
  ])('health %j', (h, text) => {
    expect(healthLine(h).text).toBe(text);
  });
});

const catalogOf = (...manifests: object[]) => ({ ok: true, data: { plugins: manifests.map((manifest) => ({ manifest })) } });
const listing = (over: Record<string, Answer> = {}): Record<string, Answer> => ({
  'app:getInfo': { ok: true, data: { platform: 'linux', arch: 'x64', packaged: false } },
  'catalog:list': catalogOf({ id: 'pack', name: 'Pack', version: '1.0.0', kind: 'engine' }),
  'plugins:list': { ok: true, data: [] },
  'plugins:health': { ok: true, data: {} },
  'processors:settings': { ok: true, data: { defaults: {}, providers: [], acknowledgements: {} } },
  'plugins:install-queue': { ok: true, data: { entries: [], history: [] } },
  ...over,
});

describe('PluginsScreen', () => {
  it('marks rows unavailable only for a packaged application', async () => {
    const winOnly = { id: 'win', name: 'Win pack', version: '2.0.0', platforms: ['win32-x64'] };
    const answers = listing({ 'catalog:list': catalogOf(winOnly) });
    installFakeCore(answers);
    const s = new PluginsScreen(quarn);
    expect(await s.refresh()).toBeNull();
    expect(s.rows[0].unavailable).toBeNull();
    answers['app:getInfo'] = { ok: true, data: { platform: 'linux', arch: 'x64', packaged: true } };
    await s.refresh();
    expect(s.rows[0].unavailable).toBe('Win pack 2.0.0 is available for Windows x64 only; this computer is Linux x64.');
    answers['app:getInfo'] = { ok: false, error: 'boom' };
    await s.refresh();
    expect(s.rows[0].unavailable).toBeNull();
  });

  it('a failed catalog keeps the old rows and shows the user message; side listings degrade silently', async () => {
    const answers = listing({
      'plugins:health': { ok: true, data: { pack: { running: true, port: 1, breakerOpen: false } } },
      'plugins:install-queue': { ok: true, data: { entries: [entry()], history: [] } },
    });
    installFakeCore(answers);
    const s = new PluginsScreen(quarn);
    await s.refresh();
    expect(s.rows.map((r) => r.id)).toEqual(['pack']);
    answers['catalog:list'] = { ok: false, error: 'catalog fetch failed: offline' };
    answers['plugins:health'] = { ok: false, error: 'unknown channel' };
    answers['plugins:install-queue'] = { ok: false, error: 'x' };
    answers['processors:settings'] = { ok: false, error: 'x' };
    expect(await s.refresh()).toBe(LOAD_FAILED);
    expect(s.error).toBe(LOAD_FAILED);
    expect(s.rows.map((r) => r.id)).toEqual(['pack']);
    expect(s.health).toEqual({});
    expect(s.snapshot.entries).toEqual([entry()]);
    answers['catalog:list'] = catalogOf();
    answers['plugins:list'] = { ok: false, error: 'Failed to fetch' };
    expect(await s.refresh()).toBe(CORE_FAILURE_COPY.unreachable);
    expect(s.loading).toBe(false);
  });

  it('an unreachable catalog on the first load still lists the installed packs, with the load message', async () => {
    const answers = listing({
      'catalog:list': { ok: false, error: 'catalog fetch failed: Could not resolve host: catalog.invalid' },
      'plugins:list': { ok: true, data: [{ id: 'vx.local.pack', activeVersion: '1.0.0', versions: ['1.0.0'] }] },
    });
    installFakeCore(answers);
    const s = new PluginsScreen(quarn);
    expect(await s.refresh()).toBe(LOAD_FAILED);
    expect(s.rows.map((r) => [r.id, r.name, r.activeVersion, r.latest])).toEqual([
      ['vx.local.pack', 'vx.local.pack', '1.0.0', '1.0.0'],
    ]);
    // The pack goes away while the catalog is still down: its row goes with it.
    answers['plugins:list'] = { ok: true, data: [] };
    expect(await s.refresh()).toBe(LOAD_FAILED);
    expect(s.rows).toEqual([]);
  });

  it('a build without a catalog says so instead of blaming the connection, and still lists the installed packs', async () => {
    const answers = listing({
      'catalog:list': { ok: false, error: NO_CATALOG },
      'plugins:list': { ok: true, data: [{ id: 'vx.local.pack', activeVersion: '1.0.0', versions: ['1.0.0'] }] },
    });
    installFakeCore(answers);
    const s = new PluginsScreen(quarn);
    expect(await s.refresh()).toBe('No plug-in catalog is configured for this build.');
    expect(s.error).toBe('No plug-in catalog is configured for this build.');
    expect(s.rows.map((r) => r.id)).toEqual(['vx.local.pack']);
    // An install refused for the same reason says the same; other Core texts keep the fallback.
    answers['catalog:list'] = catalogOf({ id: 'pack', name: 'Pack', version: '1.0.0', kind: 'engine' });
    await s.refresh();
    answers['plugins:model-licenses'] = { ok: false, error: NO_CATALOG };
    await s.install('pack');
    expect(s.error).toBe(NO_CATALOG);
    answers['plugins:model-licenses'] = { ok: false, error: 'No plug-in catalog is configured for this build, maybe' };
    await s.install('pack');
    expect(s.error).toBe(OP_FAILED);
  });

  it('runs an action: busy while it runs, progress dropped after, the action error shown', async () => {
    let finish!: (r: object) => void;
    const answers = listing({
      'plugins:list': { ok: true, data: [{ id: 'pack', activeVersion: '1.0.0', versions: ['0.9.0', '1.0.0'] }] },
      'plugins:rollback': () => new Promise((r) => (finish = r)),
    });
    const core = installFakeCore(answers);
    const s = new PluginsScreen(quarn);
    await s.refresh();
    s.onProgress(progress());
    const pending = s.rollback('pack');
    expect(s.isBusy('pack')).toBe(true);
    await waitFor(() => expect(core.callsOf('plugins:rollback')).toHaveLength(1));
    finish({ ok: false, error: 'rollback failed: no other version to roll back to for pack' });
    await pending;
    expect(s.isBusy('pack')).toBe(false);
    expect(s.progress).toEqual({});
    expect(s.error).toBe(OP_FAILED);
    expect(core.callsOf('plugins:rollback')[0].args).toEqual(['pack']);
    // A failing refresh after the action wins over the action's own error.
    answers['plugins:remove'] = { ok: false, error: 'remove failed: busy' };
    answers['catalog:list'] = { ok: false, error: 'Failed to fetch' };
    await s.remove('pack');
    expect(s.error).toBe(CORE_FAILURE_COPY.unreachable);
  });

  it('a rollback says which version runs now; a removal waits for the yes and then says what went', async () => {
    const answers = listing({
      'plugins:list': { ok: true, data: [{ id: 'pack', activeVersion: '0.9.0', versions: ['0.9.0', '1.0.0'] }] },
      'plugins:rollback': { ok: true, data: { id: 'pack', activeVersion: '1.0.0', versions: ['0.9.0', '1.0.0'] } },
      'plugins:remove': { ok: true, data: null },
    });
    const core = installFakeCore(answers);
    const s = new PluginsScreen(quarn);
    await s.refresh();
    await s.rollback('pack');
    expect(s.notice).toBe('Pack is now on version 1.0.0 (was 0.9.0).');

    s.askRemove('pack');
    expect(s.pendingRemove).toEqual({ id: 'pack', name: 'Pack', versions: ['0.9.0', '1.0.0'] });
    expect(removeMessage(s.pendingRemove!)).toBe(
      'This deletes every installed version of Pack (0.9.0, 1.0.0) from this computer. You can install it again from the catalog.',
    );
    s.cancelRemove();
    expect(core.callsOf('plugins:remove')).toHaveLength(0);
    expect(s.notice).toBe('Pack is now on version 1.0.0 (was 0.9.0).');

    s.askRemove('pack');
    await s.confirmRemove();
    expect(s.pendingRemove).toBeNull();
    expect(core.callsOf('plugins:remove').map((c) => c.args)).toEqual([['pack']]);
    expect(s.notice).toBe('Removed Pack from this computer.');

    // A failed action leaves no notice of an earlier success.
    answers['plugins:rollback'] = { ok: false, error: 'rollback failed: busy' };
    await s.rollback('pack');
    expect(s.notice).toBeNull();
    expect(removeMessage({ id: 'p', name: 'Keys', versions: ['0.3.0'] })).toBe(
      'This deletes Keys 0.3.0 from this computer. You can install it again from the catalog.',
    );
  });

  it('installs after the licences are acknowledged in order; a declined dialog installs nothing and shows nothing', async () => {
    const notices = [
      { spdx: 'X-1', model: 'm1', summary: 's', termsUrl: 'https://t', revision: 'r1' },
      { spdx: 'X-2', model: 'm2', summary: 's', termsUrl: 'https://t', revision: 'r2' },
    ];
    const core = installFakeCore(
      listing({
        'plugins:model-licenses': { ok: true, data: notices },
        'plugins:acknowledge-model-license': { ok: true, data: [] },
        'plugins:install': { ok: true, data: { id: 'pack', activeVersion: '1.0.0', versions: ['1.0.0'] } },
      }),
    );
    const s = new PluginsScreen(quarn);
    await s.refresh();
    const declined = s.install('pack');
    await waitFor(() => expect(s.licence).not.toBeNull());
    expect(s.licence!.pluginName).toBe('Pack');
    s.licence!.answer(false);
    await declined;
    expect(s.error).toBeNull();
    expect(core.callsOf('plugins:acknowledge-model-license')).toEqual([]);
    expect(core.callsOf('plugins:install')).toEqual([]);

    const accepted = s.install('pack');
    await waitFor(() => expect(s.licence).not.toBeNull());
    s.licence!.answer(true);
    await accepted;
    expect(s.licence).toBeNull();
    expect(core.callsOf('plugins:acknowledge-model-license').map((c) => c.args)).toEqual([
      ['pack', '1.0.0', 'm1', 'r1'],
      ['pack', '1.0.0', 'm2', 'r2'],
    ]);
    expect(core.callsOf('plugins:install').map((c) => c.args)).toEqual([['pack', '1.0.0']]);
    expect(s.error).toBeNull();
  });

  it('a cancelled install shows no error; cancel itself bypasses the runner', async () => {
    const core = installFakeCore(
      listing({
        'plugins:model-licenses': { ok: true, data: [] },
        'plugins:install': { ok: false, error: 'install cancelled' },
        'plugins:cancel-install': { ok: true, data: null },
      }),
    );
    const s = new PluginsScreen(quarn);
    await s.refresh();
    await s.install('pack');
    expect(s.error).toBeNull();
    await s.cancel('pack');
    expect(core.callsOf('plugins:cancel-install')[0].args).toEqual(['pack']);
    expect(s.busy.size).toBe(0);
  });

  it('provider packs leave the plug-in cards; the filter keeps analysis packs; provider actions follow the row', async () => {
    installFakeCore(
      listing({
        'catalog:list': catalogOf(
          { id: 'bpm', name: 'Beat', version: '1.3.0', capabilities: ['bpm-detect'] },
          { id: 'key', name: 'Keys', version: '2.0.0', capabilities: ['key-detect'] },
          { id: 'eng', name: 'Engine', version: '1.0.0' },
        ),
        'plugins:list': {
          ok: true,
          data: [{ id: 'bpm', activeVersion: '1.2.0', versions: ['1.2.0', '1.3.0'] }],
        },
        'processors:settings': {
          ok: true,
          data: {
            defaults: {},
            providers: [
              {
                id: 'bpm',
                name: 'Beat',
                version: '1.2.0',
                capabilities: ['bpm-detect'],
                runtime: 'native-sidecar',
                legalStatus: 'blocked',
                requiresAcknowledgement: false,
                acknowledged: false,
              },
              {
                id: 'vx.quarn.builtin.dsp',
                name: 'Built-in',
                version: '1',
                capabilities: ['bpm-detect', 'key-detect'],
                runtime: 'built-in',
                legalStatus: 'commercial-candidate',
                requiresAcknowledgement: false,
                acknowledged: false,
              },
            ],
            acknowledgements: {},
          },
        },
      }),
    );
    const s = new PluginsScreen(quarn);
    await s.refresh();
    expect(s.visibleRows.map((r) => r.id)).toEqual(['eng', 'key']);
    s.filter = 'analysis';
    expect(s.visibleRows.map((r) => r.id)).toEqual(['key']);
    // 1.3.0 is installed but not active: not an update, a roll back instead.
    expect(s.providerActions('bpm', '1.2.0')).toEqual({ update: false, rollback: true, remove: true });
    expect(s.providerActions('vx.quarn.builtin.dsp', '1')).toEqual({ update: false, rollback: false, remove: false });
    expect(s.names).toMatchObject({ bpm: 'Beat', 'vx.quarn.builtin.dsp': 'Built-in', eng: 'Engine' });
  });

  it('events replace the progress of their pack and the queue snapshot; junk is ignored', () => {
    installFakeCore(listing());
    const s = new PluginsScreen(quarn);
    s.onProgress(progress({ percent: 10 }));
    s.onProgress(progress({ percent: 60 }));
    s.onProgress('junk');
    expect(s.progress.pack.percent).toBe(60);
    s.onQueue({ entries: [entry()], history: [] });
    s.onQueue(null);
    expect(s.snapshot.entries).toHaveLength(1);
  });

  it('a snapshot that no longer lists a pack drops its late progress, unless an action on it still runs', () => {
    installFakeCore(listing());
    const s = new PluginsScreen(quarn);
    s.onProgress(progress({ id: 'done', percent: 100 }));
    s.onProgress(progress({ id: 'running' }));
    s.onProgress(progress({ id: 'mine' }));
    s.busy = new Set(['mine']);
    s.onQueue({ entries: [entry({ id: 'running' })], history: [] });
    expect(Object.keys(s.progress).sort()).toEqual(['mine', 'running']);
  });
});

describe('PluginCard', () => {
  const handlers = () => ({
    onInstall: vi.fn(),
    onUpdate: vi.fn(),
    onRollback: vi.fn(),
    onRemove: vi.fn(),
    onCancel: vi.fn(),
  });

  it('an installed, updatable, rollbackable pack with health offers Update, Roll back and Remove', async () => {
    const h = handlers();
    render(PluginCard, {
      row: row({
        activeVersion: '1.0.0',
        latest: '1.1.0',
        installedVersions: ['0.9.0', '1.0.0'],
        analysisCapabilities: ['bpm-detect', 'key-detect'],
      }),
      health: { running: true, port: 4101, breakerOpen: false },
      ...h,
    });
    expect(screen.getByText('Running on port 4101')).toBeTruthy();
    expect(screen.getByText('Active 1.0.0')).toBeTruthy();
    expect(screen.getByText('update 1.1.0')).toBeTruthy();
    expect(screen.getByText('BPM')).toBeTruthy();
    expect(screen.getByText('Key')).toBeTruthy();
    expect(screen.getAllByRole('button').map((b) => b.textContent)).toEqual(['Update', 'Roll back', 'Remove']);
    expect(screen.getByRole('button', { name: 'Roll back' }).getAttribute('title')).toBe('Switch to version 0.9.0');
    await fireEvent.click(screen.getByRole('button', { name: 'Roll back' }));
    expect(h.onRollback).toHaveBeenCalledTimes(1);
  });

  it('a pack not installed shows its availability, or the platform text instead of Install', () => {
    const { unmount } = render(PluginCard, {
      row: row(),
      health: { running: false, port: null, breakerOpen: false },
      ...handlers(),
    });
    expect(screen.getByText('Available 1.0.0')).toBeTruthy();
    expect(screen.queryByText('Sidecar stopped')).toBeNull();
    expect(screen.getByRole('button', { name: 'Install' })).toBeTruthy();
    unmount();
    render(PluginCard, { row: row({ unavailable: 'Pack 1.0.0 is available for macOS only.' }), ...handlers() });
    expect(screen.queryByRole('button')).toBeNull();
    expect(screen.getByText('Pack 1.0.0 is available for macOS only.')).toBeTruthy();
  });

  it('a queued pack shows its place and only Cancel, which stays usable', async () => {
    const h = handlers();
    render(PluginCard, { row: row(), busy: true, queue: entry({ phase: 'queued', position: 2 }), ...h });
    expect(screen.getByText('Queued for download · 1 ahead')).toBeTruthy();
    const cancel = screen.getByRole('button', { name: 'Cancel' });
    expect(cancel.hasAttribute('disabled')).toBe(false);
    await fireEvent.click(cancel);
    expect(h.onCancel).toHaveBeenCalledTimes(1);
  });

  it('progress draws a bar as wide as the percentage', () => {
    render(PluginCard, { row: row(), progress: progress({ percent: 40 }), ...handlers() });
    const bar = screen.getByRole('progressbar');
    expect(bar.getAttribute('aria-valuenow')).toBe('40');
    expect((bar.firstElementChild as HTMLElement).style.width).toBe('40%');
    expect(screen.getByText('40% · 512 B / 2.0 KB')).toBeTruthy();
  });

  it('a pack the boot skipped shows that it is not running and why, and can still be removed', () => {
    const why = 'Test engine 1.0.0 requires Quarn 0.1.0 or newer; this host is 0.1.0-preview.1';
    render(PluginCard, {
      row: row({ activeVersion: '1.0.0', installedVersions: ['1.0.0'] }),
      health: { running: false, port: 0, version: '1.0.0', breakerOpen: false, kind: 'engine', skipped: why },
      ...handlers(),
    });
    expect(screen.getByText('Not running')).toBeTruthy();
    expect(screen.getByText(why)).toBeTruthy();
    expect(screen.getByText('Active 1.0.0')).toBeTruthy();
    expect(screen.queryByText('Sidecar stopped')).toBeNull();
    expect(screen.getAllByRole('button').map((b) => b.textContent)).toEqual(['Remove']);
  });

  it('a pack not installed shows no skip text even with a stale skipped record', () => {
    render(PluginCard, {
      row: row(),
      health: {
        running: false,
        port: 0,
        breakerOpen: false,
        kind: 'engine',
        skipped: 'Pack 1.0.0 requires Quarn 9.0.0 or newer; this host is 1.0.0',
      },
      ...handlers(),
    });
    expect(screen.queryByText('Not running')).toBeNull();
    expect(screen.queryByText(/requires Quarn/)).toBeNull();
  });

  it('every action is disabled while the pack is busy', () => {
    render(PluginCard, { row: row({ activeVersion: '1.0.0', installedVersions: ['1.0.0'] }), busy: true, ...handlers() });
    expect(screen.getByRole('button', { name: 'Remove' }).hasAttribute('disabled')).toBe(true);
  });
});

describe('PluginInstallManager', () => {
  it('is absent with an empty queue and history', () => {
    const { container } = render(PluginInstallManager, {
      snapshot: { entries: [], history: [] },
      progress: {},
      names: {},
      onCancel: () => {},
    });
    expect(container.querySelector('section')).toBeNull();
  });

  it('lists current downloads with names and status, and recent ones with outcome and message', async () => {
    const onCancel = vi.fn();
    render(PluginInstallManager, {
      snapshot: {
        entries: [entry(), entry({ id: 'other', version: '2.0.0', phase: 'queued', position: 1 })],
        history: [
          { id: 'pack', version: '0.9.0', outcome: 'failed', finishedAt: 1, message: 'sha256 mismatch' },
          { id: 'gone', version: '1.0.0', outcome: 'cancelled', finishedAt: 2 },
        ],
      },
      progress: { pack: progress() },
      names: { pack: 'Pack' },
      onCancel,
    });
    expect(screen.getByRole('heading', { name: 'Downloads' })).toBeTruthy();
    expect(screen.getByText('2 active')).toBeTruthy();
    const current = within(screen.getByRole('list', { name: 'Current downloads' }));
    expect(current.getByText('Downloading 25% · 512 B / 2.0 KB')).toBeTruthy();
    expect(current.getByText('other')).toBeTruthy();
    expect(current.getByText('Queued')).toBeTruthy();
    expect(screen.getByText('Recent downloads')).toBeTruthy();
    expect(screen.getByText('Failed')).toBeTruthy();
    expect(screen.getByText('sha256 mismatch')).toBeTruthy();
    expect(screen.getByText('Cancelled')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Cancel download of other' }));
    expect(onCancel).toHaveBeenCalledWith('other');
  });
});

describe('Plugins', () => {
  it('shows the empty line, then rows after a refresh, and follows pushed progress', async () => {
    const answers = listing({ 'catalog:list': catalogOf() });
    const core = installFakeCore(answers);
    render(Plugins);
    await screen.findByText('No plugins in the catalog yet.');
    answers['catalog:list'] = catalogOf({ id: 'pack', name: 'Pack', version: '1.0.0', kind: 'engine' });
    await fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    await screen.findByText('Available 1.0.0');
    core.push('plugins:install-progress', progress({ percent: 75, overallReceived: 1536 }));
    core.push('plugins:install-queue', { entries: [entry()], history: [] });
    await screen.findByText('75% · 1.5 KB / 2.0 KB');
    expect(screen.getByText('Downloading 75% · 1.5 KB / 2.0 KB')).toBeTruthy();
    await flush();
  });

  it('a load failure shows the message with the report link', async () => {
    const core = installFakeCore(listing({ 'catalog:list': { ok: false, error: 'catalog fetch failed: x' } }));
    render(Plugins);
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toContain(LOAD_FAILED);
    const report = within(alert).getByRole('button', { name: 'Report this' });
    await fireEvent.click(report);
    await waitFor(() => expect(within(alert).getByText('(could not open the browser; use Settings, Feedback)')).toBeTruthy());
    expect(core.callsOf('feedback:open')[0].args).toEqual(['bug', false]);
  });
});
