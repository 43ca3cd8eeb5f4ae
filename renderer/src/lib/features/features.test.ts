import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeHost, flush, response } from '../../test/fakes';
import { GESTURE_CHANNELS } from '../core/channels';
import { setCorePushSource } from '../core/push';
import {
  agentApi,
  bootAgent,
  bootExport,
  bootFeatureModules,
  bootGenerationDerive,
  bootImportAudio,
  bootLibraryCuration,
  bootRecipeOpen,
  bootToolPlugins,
  connectionsApi,
  coverWireForm,
  curationApi,
  deriveApi,
  exportApi,
  featureContext,
  importAudioApi,
  loadActiveDescriptor,
  loadConnections,
  mcpClientConfig,
  nav,
  onRecipeOffered,
  resetRecipeOpenForTests,
  setConnections,
  toolPluginsApi,
  vexloApi,
  type ConnectionsApi,
  type RecipeDelivery,
} from './index';

/** Captures the Core calls the modules make through their own invoke. */
function coreCalls(answer: (channel: string, args: unknown[]) => unknown = () => ({ ok: true, data: null })) {
  const calls: { channel: string; args: unknown[] }[] = [];
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init: RequestInit) => {
      const channel = decodeURIComponent(url.split('/v1/ipc/')[1]);
      const args = JSON.parse(String(init.body));
      calls.push({ channel, args });
      return response(JSON.stringify(answer(channel, args)));
    }),
  );
  return calls;
}

const ctx = (host = fakeHost() as ReturnType<typeof fakeHost> | null) => featureContext('http://127.0.0.1:9', 't', host);

afterEach(() => {
  vi.unstubAllGlobals();
  setCorePushSource(null);
  resetRecipeOpenForTests();
});

describe('Core-bound modules', () => {
  it('filter without a filter sends no argument at all', async () => {
    const calls = coreCalls();
    bootLibraryCuration(ctx(null));
    await curationApi()!.filter();
    await curationApi()!.filter({ scope: 'live', tag: 'a' });
    await curationApi()!.emptyTrash('tok');
    expect(calls).toEqual([
      { channel: 'library:filter', args: [] },
      { channel: 'library:filter', args: [{ scope: 'live', tag: 'a' }] },
      { channel: 'library:emptyTrash', args: ['tok'] },
    ]);
  });

  it('derived takes use their argument shapes; a cover carries loose only for a new take', async () => {
    const calls = coreCalls();
    bootGenerationDerive(ctx(null));
    const request = { sourceTrackId: 't', sourceSha256: 's', sourceDurationSec: 1, strength: 0.5, preset: 'p' };
    await deriveApi()!.cover({ request, mode: 'new', aceTask: 'cover', advanced: { strength: 0.5, loose: true } });
    await deriveApi()!.cancel('job-1');
    expect(calls[0]).toEqual({ channel: 'generation:cover', args: [{ ...request, loose: true }] });
    expect(calls[1]).toEqual({ channel: 'generation:derive-cancel', args: [{ jobId: 'job-1' }] });
    expect(
      'loose' in coverWireForm({ request, mode: 'close', aceTask: 'cover-nofsq', advanced: { strength: 0.5, loose: false } }),
    ).toBe(false);
  });

  it.each([
    { answer: { ok: true, data: { status: 'active', descriptor: { operations: [] } } }, result: { operations: [] } },
    { answer: { ok: true, data: { status: 'loading', descriptor: { operations: [] } } }, result: null },
    { answer: { ok: false, error: 'no engine' }, result: null },
  ])('loadActiveDescriptor: $answer', async ({ answer, result }) => {
    coreCalls(() => answer);
    bootGenerationDerive(ctx(null));
    await expect(loadActiveDescriptor()).resolves.toEqual(result);
  });

  it('sibling calls send one object, and their events come through the push source', async () => {
    const calls = coreCalls();
    const pushed = new Map<string, (p: unknown) => void>();
    setCorePushSource((channel, l) => {
      pushed.set(channel, l);
      return () => pushed.delete(channel);
    });
    bootFeatureModules(ctx(null));
    await vexloApi()!.applyBpmKey('t1', 'r1');
    expect(calls).toEqual([{ channel: 'track:apply-bpm-key', args: [{ trackId: 't1', recordId: 'r1' }] }]);
    const got: unknown[] = [];
    const off = vexloApi()!.onHandoffExpired((p) => got.push(p));
    pushed.get('vexlo:handoff-expired')!({ handoffId: 'h' });
    off();
    expect(got).toEqual([{ handoffId: 'h' }]);
    expect(pushed.has('vexlo:handoff-expired')).toBe(false);
  });
});

describe('shell-bound modules', () => {
  it('are absent without the shell host; the Core-bound ones are not', () => {
    coreCalls();
    bootFeatureModules(ctx(null));
    expect([importAudioApi(), exportApi(), agentApi(), connectionsApi()]).toEqual([null, null, null, null]);
    expect(toolPluginsApi()!.reveal).toBeNull();
    expect(curationApi()).not.toBeNull();
  });

  it('are absent when their gesture channel is not a gesture channel', () => {
    const host = fakeHost();
    const narrowed = {
      ...ctx(host),
      gestureChannels: GESTURE_CHANNELS.filter((c) => c !== 'track:export-reveal' && c !== 'approvals:confirm'),
    };
    bootExport(narrowed);
    bootAgent(narrowed);
    expect(exportApi()!.revealHandoff).toBeNull();
    expect(exportApi()!.handoff).toBe(true);
    expect(agentApi()).toBeNull();
    expect(connectionsApi()).toBeNull();
  });

  it('gesture calls pass their args and turn a non-envelope into an error', async () => {
    const host = fakeHost({
      core_gesture: (a: unknown) => ((a as { channel: string }).channel === 'track:export' ? 'done' : { ok: true, data: 1 }),
    });
    bootExport(ctx(host));
    bootToolPlugins(ctx(host));
    await expect(exportApi()!.exportTrack('t1', { format: 'handoff' })).resolves.toEqual({
      ok: false,
      error: 'track:export: the shell returned no result',
    });
    await expect(toolPluginsApi()!.reveal!('t1', 'a1')).resolves.toEqual({ ok: true, data: 1 });
    expect(host.commands.map((c) => c.args)).toEqual([
      { channel: 'track:export', args: ['t1', { format: 'handoff' }] },
      { channel: 'track:attachment-reveal', args: [{ trackId: 't1', attachmentId: 'a1' }] },
    ]);
  });

  it.each([
    { payload: { phase: 'over', count: 2 }, passed: true },
    { payload: { phase: 'drop', count: 0 }, passed: true },
    { payload: { phase: 'drop', count: 1.5 }, passed: false },
    { payload: { phase: 'enter', count: 1 }, passed: false },
    { payload: { phase: 'leave', count: -1 }, passed: false },
    { payload: null, passed: false },
  ])('import:drop $payload passed: $passed', async ({ payload, passed }) => {
    const host = fakeHost();
    bootImportAudio(ctx(host));
    const got: unknown[] = [];
    importAudioApi()!.onDrop((s) => got.push(s));
    await flush();
    host.emit('import:drop', payload);
    expect(got).toEqual(passed ? [payload] : []);
  });
});

describe('agent access', () => {
  it('switching on goes through the shell, switching off straight to the Core', async () => {
    const calls = coreCalls(() => ({ ok: true, data: { enabled: false } }));
    const host = fakeHost({ core_gesture: { ok: true, data: { enabled: true } } });
    bootAgent(ctx(host));
    const c = connectionsApi()!;
    await expect(setConnections(c, true, false)).resolves.toEqual({ enabled: true, error: '' });
    await expect(setConnections(c, false, true)).resolves.toEqual({ enabled: false, error: '' });
    expect(host.commands).toEqual([
      { cmd: 'core_gesture', args: { channel: 'agent:set-connections', args: [{ enabled: true }] } },
    ]);
    expect(calls).toEqual([{ channel: 'agent:set-connections', args: [{ enabled: false }] }]);
  });

  it('a failed change re-reads the state, or keeps the previous value when that fails too', async () => {
    const module = (reread: unknown): ConnectionsApi => ({
      connections: async () => reread as never,
      setConnections: async () => ({ ok: false, error: 'x' }),
      onConnections: () => () => {},
      mcpHost: async () => null,
    });
    const error = "Quarn couldn't change agent connections. Try again.";
    await expect(setConnections(module({ ok: true, data: { enabled: true } }), false, false)).resolves.toEqual({
      enabled: true,
      error,
    });
    await expect(setConnections(module({ ok: false, error: 'y' }), true, false)).resolves.toEqual({ enabled: false, error });
    await expect(loadConnections(module({ ok: true, data: { enabled: 'yes' } }))).resolves.toBe(false);
  });

  it('a gesture exception becomes a reply with the channel and message', async () => {
    const host = fakeHost({ core_gesture: new Error('shell gone') });
    bootAgent(ctx(host));
    await expect(agentApi()!.confirm('ap-1')).resolves.toEqual({ ok: false, error: 'approvals:confirm: shell gone' });
  });

  it.each([
    { answer: { command: '/opt/quarn/quarn-mcp', dataDir: '/home/u/.local/share/Quarn' }, ok: true },
    { answer: { command: '/opt/quarn/quarn-mcp', dataDir: '  ' }, ok: false },
    { answer: null, ok: false },
    { answer: new Error('no'), ok: false },
  ])('mcpHost $answer', async ({ answer, ok }) => {
    const host = fakeHost({ agent_mcp_host: answer });
    bootAgent(ctx(host));
    await expect(connectionsApi()!.mcpHost()).resolves.toEqual(ok ? answer : null);
  });

  it('onConnections passes only boolean values', () => {
    let push!: (p: unknown) => void;
    setCorePushSource((_c, l) => ((push = l), () => {}));
    bootAgent(ctx(fakeHost()));
    const got: boolean[] = [];
    connectionsApi()!.onConnections((e) => got.push(e));
    [{ enabled: true }, { enabled: 'true' }, null, { enabled: false }].forEach((p) => push(p));
    expect(got).toEqual([true, false]);
  });

  it('writes the MCP client configuration', () => {
    expect(mcpClientConfig({ command: '/opt/q/quarn-mcp', dataDir: '/d' })).toBe(
      '{\n  "mcpServers": {\n    "quarn": {\n      "command": "/opt/q/quarn-mcp",\n      "args": [],\n      "env": {\n        "QUARN_DATA_DIR": "/d"\n      }\n    }\n  }\n}',
    );
  });
});

describe('recipe opening', () => {
  beforeEach(() => nav.clear());

  it('a recipe waiting at start is delivered once to the first listener and the Create view is asked for', async () => {
    const host = fakeHost({ recipe_open_take: { kind: 'file', text: '{"schema":1}' } });
    const shown = vi.fn();
    bootRecipeOpen(host, shown);
    await flush();
    expect(shown).toHaveBeenCalledTimes(1);
    const first: RecipeDelivery[] = [];
    const second: RecipeDelivery[] = [];
    onRecipeOffered((d) => first.push(d));
    onRecipeOffered((d) => second.push(d));
    expect(first).toEqual([{ kind: 'file', text: '{"schema":1}' }]);
    expect(second).toEqual([]);
  });

  it('of two deliveries before any listener only the newer one is kept; odd answers are ignored', async () => {
    const answers = [null, { kind: 'file', text: 'old' }, { kind: 'weird' }, { kind: 'refused', message: 'Too big' }];
    let i = 0;
    const host = fakeHost({ recipe_open_take: () => answers[i++] });
    bootRecipeOpen(host, () => nav.go('generate'));
    await flush();
    for (let n = 0; n < 3; n++) {
      host.emit('recipe:open', null);
      await flush();
    }
    expect(nav.requested).toBe('generate');
    const got: RecipeDelivery[] = [];
    const off = onRecipeOffered((d) => got.push(d));
    expect(got).toEqual([{ kind: 'refused', message: 'Too big' }]);
    off();
  });

  it('does nothing without the shell host', () => {
    expect(() => bootRecipeOpen(null, () => {})).not.toThrow();
  });
});

describe('navigation requests', () => {
  it('consumes an anchor exactly once and peeks without consuming', () => {
    nav.go('settings', 'storage');
    expect(nav.requested).toBe('settings');
    expect(nav.peekAnchor('storage')).toBe(true);
    expect(nav.consumeAnchor('other')).toBe(false);
    expect(nav.consumeAnchor('storage')).toBe(true);
    expect(nav.consumeAnchor('storage')).toBe(false);
    nav.clear();
    expect(nav.requested).toBeNull();
  });
});
