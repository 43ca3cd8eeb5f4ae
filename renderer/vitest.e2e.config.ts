import { defineConfig } from 'vitest/config';

// Browser tests: a real chromium against the built dist/ and a stub Core over real sockets.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.e2e.ts'],
    globalSetup: ['e2e/support/global_setup.ts'],
    setupFiles: ['e2e/support/failure_log.ts'],
    fileParallelism: false,
    testTimeout: 30_000,
    hookTimeout: 60_000,
    // expect.poll waits on a state of the page or the Core; its default bound of 1 s is shorter
    // than a page's start takes on two busy cores. A poll that truly fails still fails.
    expect: { poll: { timeout: 10_000 } },
  },
});
