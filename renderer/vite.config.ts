import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { svelteTesting } from '@testing-library/svelte/vite';

// Under Vitest a component's styles are not applied (its CSS import is an empty module), so they
// are left out of the compiled component instead of being one more module that every test file
// fetches and evaluates for each component. Builds run without VITEST set.
const svelteOptions = process.env.VITEST ? { emitCss: false, compilerOptions: { css: 'external' as const } } : {};

export default defineConfig({
  plugins: [svelte(svelteOptions), svelteTesting()],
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
    // Modules are built for the page; the window itself is made for each file by fresh_file.ts.
    environment: './src/test/client_environment.ts',
    include: ['src/**/*.test.ts'],
    // In this order: fresh_file.ts gives the file its window before Testing Library binds `screen`.
    setupFiles: ['src/test/fresh_file.ts', 'src/test/setup.ts'],
    sequence: { setupFiles: 'list' },
    restoreMocks: true,
    // A bound for a hung test, not a speed check: a test whose first import compiles a component
    // tree took over 5 s (the default) on a machine loaded with the C++ suite beside it.
    testTimeout: 20_000,
    // One worker per core: the default leaves one core idle, which on a two-core machine runs
    // every file one after another.
    maxWorkers: '100%',
    // Worker threads that stay from file to file. A thread for each file spent most of the suite's
    // time on starting it: Vitest's runtime, happy-dom and every module loaded again. Files are
    // still kept apart: fresh_file.ts evaluates the modules anew, makes a new window and puts the
    // global object back for each file (src/test/isolation.test.ts holds that). The VM-context
    // pools did not keep files apart here: a later file saw the DOM an earlier one left and
    // Svelte's rune globals already set ("rune_outside_svelte").
    pool: 'threads',
    isolate: false,
    // Testing Library's DOM queries bind `screen` to the document they find when loaded, so they
    // are evaluated anew with each file's window: their ES module build, through the module runner.
    alias: {
      '@testing-library/dom': fileURLToPath(
        new URL('./node_modules/@testing-library/dom/dist/@testing-library/dom.esm.js', import.meta.url),
      ),
    },
    // Svelte's runtime, about a hundred modules, is bundled once at the start into a dozen, which
    // each file then evaluates anew: a module fetched from the main thread and compiled costs
    // about as much for its count as for its size. The bundles are run through the module runner
    // like Testing Library (isolation.test.ts fails if Node loads them once for the worker).
    deps: { optimizer: { client: { enabled: true } } },
    server: { deps: { inline: [/@testing-library\//, /\/node_modules\/\.vite\/vitest\/[^/]+\/deps\//] } },
  },
});
