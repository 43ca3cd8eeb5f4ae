// Opens the built page in Debian's chromium with a frozen Core address and a fake shell host
// that records commands and emits page events. Media URLs of the localhost form are answered
// the way the shell's scheme handler does: forwarded to the Core's media route with the token.
import { chromium, type Browser, type BrowserContext, type BrowserServer, type Page, type Route } from 'playwright-core';
import { inject } from 'vitest';
import type { StubCore } from './stub_core';

declare module 'vitest' {
  export interface ProvidedContext {
    browserEndpoint: string;
    /** The run's browsers for real-Core pages, each with the lease route of the relay behind its
     * shell origin (support/page_relay.ts). */
    pageRelays: { control: string; browser: string }[];
  }
}

export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  // Every window of this Chromium keeps hidden omnibox popups (WebUI pages in renderers of their
  // own) that animate while the window is open: about a sixth of a core for each open page, a
  // quarter of the suite's browser time on two cores. A headless page never shows them. Launched
  // through CHROMIUM, which keeps Playwright's own --disable-features beside this one.
  '--disable-features=WebUIOmniboxPopup,WebUIOmniboxFullPopup,WebUIOmniboxAimPopup',
];

/** The Chromium the suite launches: /usr/bin/chromium through support/chromium. */
export const CHROMIUM = new URL('./chromium', import.meta.url).pathname;

export interface ShellConfig {
  /** Answers of plain shell commands, by command name. */
  answers?: Record<string, unknown>;
  /** Envelopes of "core_gesture", by channel (default: ok with null). */
  gestures?: Record<string, unknown>;
  /** Media URLs in the loopback host form ("http://quarn-track.localhost/…"). */
  localhostMedia?: boolean;
}

export interface AppOptions {
  origin: string;
  /** The page global; undefined leaves it out entirely. */
  core?: { url: string | null; token: string | null; error: string | null };
  shell?: ShellConfig | false;
  storage?: Record<string, string>;
  stub?: StubCore;
  viewport?: { width: number; height: number };
}

export interface ShellCall {
  cmd: string;
  args: unknown;
}

export interface App {
  page: Page;
  context: BrowserContext;
  shellLog(): Promise<ShellCall[]>;
  emit(event: string, payload: unknown): Promise<void>;
  close(): Promise<void>;
}

export const CORS = {
  'access-control-allow-origin': '*',
  'access-control-allow-headers': 'range',
  'access-control-allow-methods': 'GET, HEAD',
  'access-control-expose-headers': 'content-range, content-length, accept-ranges, content-type',
};
export const PASSED = ['content-type', 'content-length', 'content-range', 'accept-ranges', 'cache-control', 'last-modified'];

/** What the shell's media scheme handler does for a page request: the method and the Range go to a
 * Core's media route with its token, and `answer` turns the reply (its passed headers and body)
 * into the page's. A Core that goes away mid-read (a test ending while the page still streams)
 * ends the request as a network failure, as the shell's own handler does, instead of leaving the
 * route's promise rejected past the test. */
export async function forwardMedia(
  route: Route,
  url: string,
  token: string,
  answer: (res: Response, headers: Record<string, string>, body: Buffer) => Parameters<Route['fulfill']>[0],
): Promise<void> {
  let reply: Parameters<Route['fulfill']>[0];
  try {
    const range = route.request().headers()['range'];
    const res = await fetch(url, {
      method: route.request().method(),
      headers: { authorization: `Bearer ${token}`, ...(range ? { range } : {}) },
    });
    const headers: Record<string, string> = { ...CORS };
    for (const h of PASSED) {
      const v = res.headers.get(h);
      if (v !== null) headers[h] = v;
    }
    reply = answer(res, headers, Buffer.from(await res.arrayBuffer()));
  } catch {
    // The page or its context may be gone too: then there is nothing left to answer.
    await route.abort('failed').catch(() => {});
    return;
  }
  await route.fulfill(reply).catch(() => {});
}

/** The browser of a whole run of the suite, launched once by its global set-up: a launch costs more
 * than a fresh context, and every page gets a context of its own. `args` are more switches. */
export function launchBrowserServer(args: string[] = []): Promise<BrowserServer> {
  return chromium.launchServer({ executablePath: CHROMIUM, headless: true, args: [...CHROMIUM_ARGS, ...args] });
}

/** A connection to the run's browser; closing it closes every context opened through it. */
export function connectBrowser(): Promise<Browser> {
  return chromium.connect(inject('browserEndpoint'));
}

/** Opens the page in a fresh context of `browser`: its own storage, cookies and cache. */
export async function openApp(browser: Browser, opts: AppOptions): Promise<App> {
  const context = await browser.newContext({ viewport: opts.viewport ?? { width: 1180, height: 760 } });
  const cfg = {
    origin: opts.origin,
    hasCore: opts.core !== undefined,
    core: opts.core ?? null,
    shell: opts.shell === false ? null : { answers: {}, gestures: {}, ...(opts.shell ?? {}) },
    storage: opts.storage ?? {},
  };
  await context.addInitScript((c: typeof cfg) => {
    if (location.origin !== c.origin) return;
    if (c.hasCore) {
      Object.defineProperty(window, '__QUARN_CORE__', {
        value: Object.freeze({ ...c.core }),
        writable: false,
        configurable: false,
        enumerable: true,
      });
    }
    if (!sessionStorage.getItem('__seeded')) {
      sessionStorage.setItem('__seeded', '1');
      for (const [k, v] of Object.entries(c.storage)) localStorage.setItem(k, v);
    }
    if (!c.shell) return;
    const shell = c.shell;
    const log: { cmd: string; args: unknown }[] = [];
    const listeners = new Map<string, Set<(e: { event: string; payload: unknown }) => void>>();
    const w = window as unknown as Record<string, unknown>;
    w.__shellLog = log;
    w.__shellAnswers = shell.answers;
    w.__wevoEmit = (event: string, payload: unknown) => {
      for (const h of listeners.get(event) ?? []) h({ event, payload });
    };
    w.__WEVO__ = {
      core: {
        invoke: async (cmd: string, args?: Record<string, unknown>) => {
          log.push({ cmd, args: args ?? null });
          if (cmd === 'core_gesture') {
            const channel = String(args?.channel);
            return channel in shell.gestures ? shell.gestures[channel] : { ok: true, data: null };
          }
          const answers = w.__shellAnswers as Record<string, unknown>;
          return cmd in answers ? answers[cmd] : null;
        },
        convertFileSrc: shell.localhostMedia ? (path: string, scheme: string) => `http://${scheme}.localhost/${path}` : undefined,
      },
      event: {
        listen: async (event: string, handler: (e: { event: string; payload: unknown }) => void) => {
          let set = listeners.get(event);
          if (!set) listeners.set(event, (set = new Set()));
          set.add(handler);
          return () => set!.delete(handler);
        },
      },
    };
  }, cfg);

  const stub = opts.stub;
  if (stub) {
    await context.route(/^http:\/\/quarn-(track|stem)\.localhost\//, (route) => {
      const url = new URL(route.request().url());
      const parts = url.pathname.split('/').filter(Boolean);
      // A track is its id; a stem is track, set and role.
      const target = url.hostname.startsWith('quarn-stem.') ? `stem/${parts.slice(0, 3).join('/')}` : `track/${parts[0] ?? ''}`;
      return forwardMedia(route, `${stub.url}/v1/media/${target}`, stub.token, (res, headers, body) => {
        const ok = [200, 206, 404, 405, 416].includes(res.status);
        return {
          status: ok ? res.status : 404,
          headers: ok ? headers : { ...CORS, 'content-length': '0' },
          body: ok ? body : '',
        };
      });
    });
  }

  const page = await context.newPage();
  return {
    page,
    context,
    shellLog: () => page.evaluate(() => (window as unknown as { __shellLog: ShellCall[] }).__shellLog ?? []),
    emit: (event, payload) =>
      page.evaluate(([e, p]) => (window as unknown as { __wevoEmit: (e: string, p: unknown) => void }).__wevoEmit(e, p), [
        event,
        payload,
      ] as const),
    close: () => context.close(),
  };
}

/** The default answers of a Core with an installed, running engine and nothing else going on. */
export function standardCore(stub: StubCore): StubCore {
  return stub
    .on('app:getInfo', { ok: true, data: { name: 'Quarn', version: '0.9.3', platform: 'linux', arch: 'x64' } })
    .on('engine:info', { ok: true, data: { id: 'vx.quarn.engine.acestep', running: true, runtime: { version: '1' } } })
    .on('training:packState', { ok: true, data: { installed: false, version: null, platformSupported: true } })
    .on('update:get-status', { ok: true, data: { state: 'current' } })
    .on('renderer-prefs:get', { ok: true, data: {} })
    .on('renderer-prefs:set', { ok: true, data: null })
    .on('skins:list', { ok: true, data: [] })
    .on('queue:snapshot', { ok: true, data: { version: 1, paused: false, entries: [], pendingCount: 0 } })
    .on('library:list', { ok: true, data: [] })
    .on('library:filter', { ok: true, data: [] })
    .on('library:folders', { ok: true, data: [] })
    .on('library:analysis', { ok: false, error: 'not_found: no analysis' })
    .on('library:media-observed', { ok: true, data: null })
    .on('vexlo:siblings', { ok: true, data: [] })
    .on('catalog:list', { ok: true, data: { plugins: [] } })
    .on('stems:track', { ok: true, data: { sets: [] } })
    .on('stems:snapshot', { ok: true, data: { settings: { backend: 'auto' }, providers: [] } });
}

export const RESULTS_DIR = new URL('../../test-results/', import.meta.url).pathname;
