// Once per run of the browser suite: the folder the harness page is built into (by the first file
// that needs it), removed when the run ends.
import { mkdirSync, rmSync } from 'node:fs';
import type { TestProject } from 'vitest/node';
import { RESULTS_DIR } from './app';

export default function setup(project: TestProject): () => void {
  mkdirSync(RESULTS_DIR, { recursive: true });
  const dir = `${RESULTS_DIR}harness-dist-${process.pid}-${Date.now()}`;
  project.provide('harnessDist', dir);
  return () => rmSync(dir, { recursive: true, force: true });
}
