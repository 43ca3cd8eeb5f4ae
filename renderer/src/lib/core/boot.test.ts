import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeHost, flush, socketFactory } from '../../test/fakes';
import { setPrefsBackend } from '../settings/prefs';
import { bootCoreBridge, markDragRegions, START_FAILURE_TEXT } from './boot';
import { coreLink, installCoreBridge, readCoreAddress, resetCoreBridgeForTests } from './bridge';
import { getMediaUrlForm, setMediaUrlForm } from './media';
import { onCorePush } from './push';

function withGlobal(value: unknown): Window {
  Object.defineProperty(window, '__QUARN_CORE__', { value, configurable: true, writable: true });
  return window;
}

afterEach(() => {
  resetCoreBridgeForTests();
  setPrefsBackend(null);
  setMediaUrlForm({ kind: 'scheme' });
  delete (window as { __QUARN_CORE__?: unknown }).__QUARN_CORE__;
  vi.useRealTimers();
});

describe('readCoreAddress', () => {
  it.each([
    { g: { url: 'http://127.0.0.1:9', token: 't', error: null }, r: { ok: true, url: 'http://127.0.0.1:9', token: 't' } },
    { g: { url: 'http://127.0.0.1:9', token: '', error: null }, r: { ok: false, reason: 'the shell gave no Core address' } },
    { g: { url: '', token: 't', error: 'Core did not start' }, r: { ok: false, reason: 'Core did not start' } },
    { g: { url: null, token: null, error: '' }, r: { ok: false, reason: 'the shell gave no Core address' } },
    { g: undefined, r: { ok: false, reason: 'the shell gave no Core address' } },
    { g: 'http://127.0.0.1:9', r: { ok: false, reason: 'the shell gave no Core address' } },
  ])('$g', ({ g, r }) => {
    expect(readCoreAddress(withGlobal(g))).toEqual(r);
  });
});

describe('installCoreBridge', () => {
  it('keeps an existing API object', () => {
    const existing = {} as never;
    window.quarn = existing;
    withGlobal({ url: 'http://127.0.0.1:9', token: 't', error: null });
    expect(installCoreBridge(window)).toEqual({ status: 'preload' });
    expect(window.quarn).toBe(existing);
  });

  it('installs the client, the push source and the media URL form of the shell', () => {
    withGlobal({ url: 'http://127.0.0.1:9///', token: 't', error: null });
    (window as { __WEVO__?: unknown }).__WEVO__ = fakeHost({}, { convertFileSrc: (p, s) => `http://${s}.localhost/${p}` });
    const { factory, sockets } = socketFactory();
    expect(installCoreBridge(window, { socketFactory: factory })).toEqual({ status: 'installed' });
    expect(coreLink()?.baseUrl).toBe('http://127.0.0.1:9');
    expect(getMediaUrlForm()).toEqual({ kind: 'localhost', protocol: 'http' });
    expect(typeof window.quarn?.app.getInfo).toBe('function');
    const got: unknown[] = [];
    onCorePush('queue:snapshot', (p) => got.push(p));
    sockets[0].send('{"channel":"queue:snapshot","payload":7}');
    expect(got).toEqual([7]);
  });

  it('reports an unusable address without touching the page', () => {
    withGlobal({ url: null, token: null, error: 'Core address refused' });
    expect(installCoreBridge(window)).toEqual({ status: 'unavailable', reason: 'Core address refused' });
    expect(window.quarn).toBeUndefined();
  });
});

describe('bootCoreBridge', () => {
  it('without a Core address writes the failure into the root and throws', async () => {
    withGlobal(undefined);
    const root = document.createElement('div');
    root.innerHTML = '<p>old</p>';
    await expect(bootCoreBridge(window, root)).rejects.toThrow(
      'Quarn Core is not available: the shell gave no Core address',
    );
    expect(root.textContent).toBe(`${START_FAILURE_TEXT}the shell gave no Core address`);
  });

  it('resolves false when the preference sync has not answered within 2000 ms', async () => {
    vi.useFakeTimers();
    withGlobal({ url: 'http://127.0.0.1:9', token: 't', error: null });
    let answer!: (r: Response) => void;
    const fetch = vi.fn(
      () => new Promise<Response>((resolve) => (answer = resolve)),
    );
    localStorage.setItem('quarn.skin', 'infernal');
    const done = bootCoreBridge(window, document.createElement('div'), { fetch });
    let result: boolean | undefined;
    void done.then((v) => (result = v));
    await vi.advanceTimersByTimeAsync(1999);
    expect(result).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    expect(result).toBe(false);
    // The late answer is still taken locally, but the boot has already moved on.
    answer(new Response('{"ok":true,"data":{"quarn.skin":"cathedral"}}'));
    await vi.advanceTimersByTimeAsync(10);
    expect(localStorage.getItem('quarn.skin')).toBe('cathedral');
  });

  it('resolves true when the Core held a different value', async () => {
    withGlobal({ url: 'http://127.0.0.1:9', token: 't', error: null });
    const fetch = vi.fn(async () => new Response('{"ok":true,"data":{"quarn.skin":"cathedral"}}'));
    await expect(bootCoreBridge(window, document.createElement('div'), { fetch })).resolves.toBe(true);
  });
});

describe('markDragRegions', () => {
  it('marks the title bar parts once they appear, then stops watching', async () => {
    const root = document.createElement('div');
    document.body.append(root);
    markDragRegions(root);
    root.innerHTML =
      '<header class="titlebar"><div class="brand"><span class="name">Q</span></div><div class="drag"></div><button>x</button></header>';
    await flush();
    const marked = [...root.querySelectorAll('[data-wevo-drag-region]')].map((e) => e.className);
    expect(marked).toEqual(['titlebar', 'brand', 'name', 'drag']);
    root.insertAdjacentHTML('beforeend', '<div class="titlebar late"></div>');
    await flush();
    expect(root.querySelector('.late')?.hasAttribute('data-wevo-drag-region')).toBe(false);
    root.remove();
  });
});

beforeEach(() => localStorage.clear());
