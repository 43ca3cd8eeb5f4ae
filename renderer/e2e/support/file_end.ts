// Test files share worker processes, and so the support modules they import: what one file's
// pages and Cores leave in those modules goes when the file ends, before the next file starts.
// A setup file is evaluated again for each file, so this hook is each file's own. It wraps the
// whole file, its own hooks included, so that it runs after them even when one of them fails
// (an afterAll that throws skips the afterAll hooks after it).
import { aroundAll } from 'vitest';
import { endRealCoreFile } from './real_core';

aroundAll(async (runFile) => {
  try {
    await runFile();
  } finally {
    await endRealCoreFile();
  }
});
