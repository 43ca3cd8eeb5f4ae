// Once per run of the browser suite: the browser every file connects to, and the folder the
// harness page is built into (by the first file that needs it); both go when the run ends.
import { mkdirSync, rmSync } from 'node:fs';
import type { TestProject } from 'vitest/node';
import { launchBrowserServer, RESULTS_DIR } from './app';

export default async function setup(project: TestProject): Promise<() => Promise<void>> {
  mkdirSync(RESULTS_DIR, { recursive: true });
  const dir = `${RESULTS_DIR}harness-dist-${process.pid}-${Date.now()}`;
  project.provide('harnessDist', dir);
  const browser = await launchBrowserServer();
  project.provide('browserEndpoint', browser.wsEndpoint());
  return async () => {
    await browser.close();
    rmSync(dir, { recursive: true, force: true });
  };
}
