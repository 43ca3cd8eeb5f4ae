import type { Environment } from 'vitest/runtime';

// The workers' own environment: modules are built for the page, and each test file sets up its
// own window (fresh_file.ts), so a worker that runs many files hands none of them another's DOM.
export default {
  name: 'page-client',
  viteEnvironment: 'client',
  setup: () => ({ teardown: () => {} }),
} satisfies Environment;
