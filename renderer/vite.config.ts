import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { svelteTesting } from '@testing-library/svelte/vite';

export default defineConfig({
  plugins: [svelte(), svelteTesting()],
  // The desktop shell serves dist/ from its own asset table; relative URLs keep the page
  // independent of the origin it is served from.
  base: './',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // No source maps: the shell embeds exactly what is in dist/.
    sourcemap: false,
    modulePreload: { polyfill: false },
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts'],
    setupFiles: ['src/test/setup.ts'],
    restoreMocks: true,
    // A bound for a hung test, not a speed check: a test whose first import compiles a component
    // tree took over 5 s (the default) on a machine loaded with the C++ suite beside it.
    testTimeout: 20_000,
    // One worker per core: the default leaves one core idle, which on a two-core machine runs
    // every file one after another.
    maxWorkers: '100%',
    // Each file still runs on its own, in a fresh VM context of a worker thread that stays, where a
    // worker started for every file spent more time starting than testing: on two cores 54 s
    // against 113 s (and 129 s with a child process for every file).
    pool: 'vmThreads',
    // A worker keeps the contexts it ran until it is replaced; past this much it is, which holds
    // the suite near 1 GB in all where it grew to 2 GB without a limit (and 0.6 GB before).
    vmMemoryLimit: '300MB',
  },
});
