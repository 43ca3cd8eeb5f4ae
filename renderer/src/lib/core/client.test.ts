import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeHost, flush, response, socketFactory } from '../../test/fakes';
import { CHANNEL_MAP, GESTURE_CHANNELS, NATIVE_HOST_CHANNELS, NATIVE_ONLY_CHANNELS, NATIVE_OPTIONAL_CHANNELS } from './channels';
import { createQuarnClient } from './client';
import { createWevoNative, listenShell } from './wevo';

function coreFetch() {
  const bodies: { url: string; body: string }[] = [];
  const fetch = vi.fn(async (url: string, init: RequestInit) => {
    bodies.push({ url, body: String(init.body) });
    return response('{"ok":true,"data":"core"}');
  });
  return { fetch, bodies };
}

describe('native channel lists', () => {
  it('have 18, 5 and 7 channels, and the gesture channels are the 26 non-window ones', () => {
    expect([NATIVE_ONLY_CHANNELS.length, NATIVE_OPTIONAL_CHANNELS.length, NATIVE_HOST_CHANNELS.length]).toEqual([18, 5, 7]);
    expect(GESTURE_CHANNELS).toHaveLength(26);
    expect(GESTURE_CHANNELS.some((c) => c.startsWith('window:'))).toBe(false);
    expect(new Set(GESTURE_CHANNELS).size).toBe(26);
  });
});

describe('createQuarnClient routing', () => {
  it('sends a shorter array when trailing arguments are left out', async () => {
    const { fetch, bodies } = coreFetch();
    const client = createQuarnClient({ baseUrl: 'http://127.0.0.1:1/', token: 't', fetch });
    await client.bridge.library.detail('id-7');
    expect(bodies[0]).toEqual({ url: 'http://127.0.0.1:1/v1/ipc/library%3Adetail', body: '["id-7"]' });
  });

  it('every call method of the map calls its own channel', async () => {
    const { fetch, bodies } = coreFetch();
    const client = createQuarnClient({ baseUrl: 'http://h', token: 't', fetch });
    const expected: string[] = [];
    for (const [ns, methods] of Object.entries(CHANNEL_MAP)) {
      for (const [name, entry] of Object.entries(methods)) {
        if (typeof entry !== 'string' || (NATIVE_ONLY_CHANNELS as readonly string[]).includes(entry)) continue;
        expected.push(entry);
        await (client.bridge as unknown as Record<string, Record<string, () => Promise<unknown>>>)[ns][name]();
      }
    }
    expect(bodies.map((b) => decodeURIComponent(b.url.slice('http://h/v1/ipc/'.length)))).toEqual(expected);
  });

  it('without the shell, native-only channels fail and optional ones go to the Core', async () => {
    const { fetch, bodies } = coreFetch();
    const client = createQuarnClient({ baseUrl: 'http://h', token: 't', fetch });
    await expect(client.bridge.window.close()).resolves.toEqual({
      ok: false,
      error: 'window:close needs the native app and is not available in this client',
    });
    await expect(client.bridge.library.reveal('x')).resolves.toEqual({ ok: true, data: 'core' });
    expect(bodies.map((b) => b.url)).toEqual(['http://h/v1/ipc/library%3Areveal']);
  });

  it('with the shell, window and gesture channels go through its commands', async () => {
    const { fetch, bodies } = coreFetch();
    const host = fakeHost({
      window_is_maximized: true,
      core_gesture: (args: unknown) =>
        (args as { channel: string }).channel === 'library:reveal' ? { ok: true, data: 'shown' } : { nope: 1 },
    });
    const client = createQuarnClient({ baseUrl: 'http://h', token: 't', fetch, native: createWevoNative(host) });
    await expect(client.bridge.window.isMaximized()).resolves.toEqual({ ok: true, data: { maximized: true } });
    await expect(client.bridge.window.minimize()).resolves.toEqual({ ok: true, data: null });
    await expect(client.bridge.library.reveal('t1')).resolves.toEqual({ ok: true, data: 'shown' });
    await expect(client.bridge.stems.exportSet('t1', 's1')).resolves.toEqual({
      ok: false,
      error: 'stems:export: the shell returned no result',
    });
    expect(host.commands).toEqual([
      { cmd: 'window_is_maximized', args: null },
      { cmd: 'window_minimize', args: null },
      { cmd: 'core_gesture', args: { channel: 'library:reveal', args: ['t1'] } },
      { cmd: 'core_gesture', args: { channel: 'stems:export', args: ['t1', 's1'] } },
    ]);
    expect(bodies).toEqual([]);
  });

  it.each([
    { answer: 'true', maximized: false },
    { answer: 1, maximized: false },
    { answer: true, maximized: true },
  ])('toggleMaximize answers maximized only for exactly true ($answer)', async ({ answer, maximized }) => {
    const host = fakeHost({ window_is_maximized: answer });
    const client = createQuarnClient({
      baseUrl: 'http://h',
      token: 't',
      native: createWevoNative(host),
      fetch: coreFetch().fetch,
    });
    await expect(client.bridge.window.toggleMaximize()).resolves.toEqual({ ok: true, data: { maximized } });
    expect(host.commands.map((c) => c.cmd)).toEqual(['window_toggle_maximize', 'window_is_maximized']);
  });

  it('a shell command that throws becomes a reply with its message', async () => {
    const host = fakeHost({ window_minimize: new Error('no window') });
    const client = createQuarnClient({
      baseUrl: 'http://h',
      token: 't',
      native: createWevoNative(host),
      fetch: coreFetch().fetch,
    });
    await expect(client.bridge.window.minimize()).resolves.toEqual({ ok: false, error: 'no window' });
  });

  it('routes "window:maximize-change" to the shell and every other event to the stream', async () => {
    const host = fakeHost();
    const { factory, sockets } = socketFactory();
    const client = createQuarnClient({
      baseUrl: 'http://h',
      token: 't',
      native: createWevoNative(host),
      socketFactory: factory,
      fetch: coreFetch().fetch,
    });
    const seen: unknown[] = [];
    client.bridge.window.onMaximizeChange((m) => seen.push(m));
    expect(sockets).toHaveLength(0);
    await flush();
    host.emit('window:maximize-change', true);
    host.emit('window:maximize-change', 'yes');
    client.bridge.update.onStatus((s) => seen.push(s));
    sockets[0].send('{"channel":"update:status","payload":{"state":"ready"}}');
    expect(seen).toEqual([true, false, { state: 'ready' }]);
    expect(client.connectionState).toBe('connecting');
    client.close();
    expect(client.connectionState).toBe('closed');
  });
});

describe('listenShell', () => {
  it('stops delivery at once and unlistens once the listen promise settles', async () => {
    const host = fakeHost();
    let release!: () => void;
    const unlisten = vi.fn();
    host.event.listen = (_e, handler) =>
      new Promise((resolve) => {
        release = () => resolve(unlisten);
        setTimeout(() => handler({ payload: 'late' }), 0);
      });
    const got: unknown[] = [];
    const off = listenShell(host, 'x', (p) => got.push(p));
    off();
    await flush();
    expect(got).toEqual([]);
    expect(unlisten).not.toHaveBeenCalled();
    release();
    await flush();
    expect(unlisten).toHaveBeenCalledTimes(1);
  });

  it('ignores a failing listen', async () => {
    const host = fakeHost();
    host.event.listen = async () => {
      throw new Error('denied');
    };
    const off = listenShell(host, 'x', () => {});
    await flush();
    expect(() => off()).not.toThrow();
  });
});

beforeEach(() => vi.useRealTimers());
afterEach(() => vi.restoreAllMocks());
