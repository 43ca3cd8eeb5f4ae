// Once per run of the browser suite: the browser every file connects to, the relay behind its
// shell origin, and the folder the harness page is built into (by the first file that needs it);
// all go when the run ends.
import { mkdirSync, rmSync } from 'node:fs';
import type { TestProject } from 'vitest/node';
import { launchBrowserServer, RESULTS_DIR } from './app';
import { startPageRelay } from './page_relay';

export default async function setup(project: TestProject): Promise<() => Promise<void>> {
  mkdirSync(RESULTS_DIR, { recursive: true });
  const dir = `${RESULTS_DIR}harness-dist-${process.pid}-${Date.now()}`;
  project.provide('harnessDist', dir);
  const relay = await startPageRelay();
  project.provide('pageRelay', relay.control);
  const browser = await launchBrowserServer([`--host-resolver-rules=MAP wevo.localhost:80 127.0.0.1:${relay.port}`]);
  project.provide('browserEndpoint', browser.wsEndpoint());
  return async () => {
    await browser.close();
    await relay.close();
    rmSync(dir, { recursive: true, force: true });
  };
}
