// Once per run of the browser suite: the browsers every file connects to, each with the relay
// behind its shell origin, and the folder the harness page is built into (by the first file that
// needs it); all go when the run ends.
import { mkdirSync, rmSync } from 'node:fs';
import type { TestProject } from 'vitest/node';
import { launchBrowserServer, RESULTS_DIR } from './app';
import { startPageRelay, type PageRelay } from './page_relay';
import type { BrowserServer } from 'playwright-core';

export default async function setup(project: TestProject): Promise<() => Promise<void>> {
  mkdirSync(RESULTS_DIR, { recursive: true });
  const dir = `${RESULTS_DIR}harness-dist-${process.pid}-${Date.now()}`;
  project.provide('harnessDist', dir);
  // A browser for each file that runs at a time, and one more: a real-Core file keeps its page,
  // and so one browser's relay, for all its tests, and a file that found them all held would
  // launch a browser of its own (seconds of both cores on a two-core machine). A file with pages
  // on two Cores at once holds two relays; with one for each file only, such files launched a
  // browser of their own three times a run, while the spare browser costs about 2 CPU-s a run.
  const relays: PageRelay[] = [];
  const browsers: BrowserServer[] = [];
  const close = async () => {
    for (const browser of browsers) await browser.close();
    for (const relay of relays) await relay.close();
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    for (let i = 0; i < Math.max(1, project.config.maxWorkers) + 1; i++) {
      const relay = await startPageRelay();
      relays.push(relay);
      browsers.push(await launchBrowserServer([`--host-resolver-rules=MAP wevo.localhost:80 127.0.0.1:${relay.port}`]));
    }
  } catch (e) {
    await close();
    throw e;
  }
  project.provide(
    'pageRelays',
    relays.map((relay, i) => ({ control: relay.control, browser: browsers[i].wsEndpoint() })),
  );
  // The stub-Core files need no relay: they share the first browser.
  project.provide('browserEndpoint', browsers[0].wsEndpoint());
  return close;
}
