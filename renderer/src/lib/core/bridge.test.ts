import { afterEach, describe, expect, it } from 'vitest';
import { fakeHost, socketFactory } from '../../test/fakes';
import { coreLink, installCoreBridge, readCoreAddress, resetCoreBridgeForTests } from './bridge';
import { getMediaUrlForm, setMediaUrlForm } from './media';
import { onCorePush } from './push';

function withGlobal(value: unknown): Window {
  Object.defineProperty(window, '__QUARN_CORE__', { value, configurable: true, writable: true });
  return window;
}

afterEach(() => {
  resetCoreBridgeForTests();
  setMediaUrlForm({ kind: 'scheme' });
  delete (window as { __QUARN_CORE__?: unknown }).__QUARN_CORE__;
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
