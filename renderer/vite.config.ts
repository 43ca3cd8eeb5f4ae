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
    // A worker thread for each file. The VM-context pools (a context for each file in workers that
    // stay) took half the time on two cores but do not keep files apart here: with one worker, a
    // later file saw the DOM an earlier one left and Svelte's rune globals already set
    // ("rune_outside_svelte"), more files the longer a worker lived.
    pool: 'threads',
  },
});
