// Installing the client on the page: reads the Core address the shell wrote before any script
// ran, and sets `window.quarn`.
import { createQuarnClient, type QuarnApi, type QuarnClient } from './client';
import type { SocketFactory } from './events';
import { stripTrailingSlashes, type FetchLike } from './http';
import { mediaUrlFormFrom, setMediaUrlForm } from './media';
import { setCorePushSource } from './push';
import { createWevoNative, resolveWevoHost, type WevoHost } from './wevo';

declare global {
  interface Window {
    quarn?: QuarnApi;
    __QUARN_CORE__?: unknown;
  }
}

export const NO_CORE_ADDRESS = 'the shell gave no Core address';

export type CoreAddress = { ok: true; url: string; token: string } | { ok: false; reason: string };

export function readCoreAddress(win: Window): CoreAddress {
  const g = (win as { __QUARN_CORE__?: unknown }).__QUARN_CORE__;
  const rec = (typeof g === 'object' && g !== null ? g : {}) as Record<string, unknown>;
  const { url, token, error } = rec;
  if (typeof url === 'string' && url !== '' && typeof token === 'string' && token !== '') {
    return { ok: true, url, token };
  }
  return { ok: false, reason: typeof error === 'string' && error !== '' ? error : NO_CORE_ADDRESS };
}

/** What the installed bridge knows: the feature modules build their own calls from it. */
export interface CoreLink {
  baseUrl: string;
  token: string;
  host: WevoHost | null;
  client: QuarnClient;
}

let link: CoreLink | null = null;

export function coreLink(): CoreLink | null {
  return link;
}

export type InstallStatus = { status: 'preload' } | { status: 'unavailable'; reason: string } | { status: 'installed' };

/** Test seams: the browser's WebSocket and fetch are used when these are absent. */
export interface InstallOptions {
  socketFactory?: SocketFactory;
  fetch?: FetchLike;
}

export function installCoreBridge(win: Window, opts: InstallOptions = {}): InstallStatus {
  if (win.quarn) return { status: 'preload' };
  const address = readCoreAddress(win);
  if (!address.ok) return { status: 'unavailable', reason: address.reason };
  const host = resolveWevoHost(win);
  setMediaUrlForm(mediaUrlFormFrom(host?.core.convertFileSrc?.bind(host.core)));
  const baseUrl = stripTrailingSlashes(address.url);
  const client = createQuarnClient({
    baseUrl,
    token: address.token,
    native: host ? createWevoNative(host) : null,
    socketFactory: opts.socketFactory,
    fetch: opts.fetch,
  });
  setCorePushSource(client.subscribe);
  link = { baseUrl, token: address.token, host, client };
  win.quarn = client.bridge;
  return { status: 'installed' };
}

/** The page-global API object; screens call the Core through it. */
export function quarn(): QuarnApi {
  const api = globalThis.window?.quarn;
  if (!api) throw new Error('the Core bridge is not installed');
  return api;
}

/** Forgets the installed bridge (tests only; a page installs once). */
export function resetCoreBridgeForTests(): void {
  link?.client.close();
  link = null;
  setCorePushSource(null);
}
