import { defineConfig } from 'vitest/config';

// Browser tests: a real chromium against the built dist/ and a stub Core over real sockets.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.e2e.ts'],
    globalSetup: ['e2e/support/global_setup.ts'],
    setupFiles: ['e2e/support/failure_log.ts', 'e2e/support/file_end.ts'],
    // Two files at a time: a file mostly waits on its page, its Core and their children, so two of
    // them share two busy cores well. Each file has its own servers, Cores and profiles on fresh
    // ports and folders; the run's browser and page relay are shared by design
    // (support/global_setup.ts), and the harness page is built once, into place by one rename
    // (support/harness_build.ts).
    fileParallelism: true,
    maxWorkers: 2,
    // Worker processes that stay from file to file: a process for each file spent about a third
    // of the suite's time on starting it (Vitest's runtime, playwright-core and the support
    // modules loaded again). The support modules are then shared too, so what a file leaves in
    // them goes when the file ends (support/file_end.ts). A warm worker also reaches a freshly
    // started Core sooner than a cold one did: a test waits for the state it needs (a Core's boot
    // runs on after the harness says it is ready).
    isolate: false,
    testTimeout: 30_000,
    hookTimeout: 60_000,
    // expect.poll waits on a state of the page or the Core; its default bound of 1 s is shorter
    // than a page's start takes on two busy cores. A poll that truly fails still fails.
    expect: { poll: { timeout: 10_000 } },
  },
});
