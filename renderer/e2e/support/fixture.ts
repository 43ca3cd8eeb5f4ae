// Shared set-up of the browser tests: the built page served once per file, one stub Core and
// one connection to the run's browser per file, with a fresh context per page.
import { existsSync, mkdirSync } from 'node:fs';
import { afterAll, afterEach, beforeAll } from 'vitest';
import type { Browser } from 'playwright-core';
import { connectBrowser, openApp, RESULTS_DIR, standardCore, type App, type AppOptions } from './app';
import { serveDist, type StaticServer } from './static_server';
import { StubCore } from './stub_core';

const DIST = new URL('../../dist/', import.meta.url).pathname.replace(/\/$/, '');

export interface Harness {
  readonly origin: string;
  /** A started stub Core with the standard answers. */
  core(): Promise<StubCore>;
  /** Opens the page against a stub (its address and token in the page global). */
  open(stub: StubCore | null, opts?: Partial<AppOptions>): Promise<App>;
}

export function useHarness(dist: () => Promise<string> | string = () => DIST): Harness {
  let server: StaticServer;
  let browser: Browser;
  const cleanups: (() => Promise<void>)[] = [];

  beforeAll(async () => {
    mkdirSync(RESULTS_DIR, { recursive: true });
    const root = await dist();
    if (!existsSync(`${root}/index.html`)) throw new Error(`${root} is missing: run \`npm run build\` first`);
    server = await serveDist(root);
    browser = await connectBrowser();
  });
  afterEach(async () => {
    while (cleanups.length) await cleanups.pop()!().catch(() => {});
  });
  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });

  return {
    get origin() {
      return server.origin;
    },
    async core() {
      const stub = await new StubCore(server.origin).start();
      cleanups.push(() => stub.close());
      return standardCore(stub);
    },
    async open(stub, opts = {}) {
      const app = await openApp(browser, {
        origin: server.origin,
        core: stub ? { url: stub.url, token: stub.token, error: null } : undefined,
        stub: stub ?? undefined,
        ...opts,
      });
      cleanups.push(() => app.close());
      await app.page.goto(`${server.origin}/index.html`);
      return app;
    },
  };
}
