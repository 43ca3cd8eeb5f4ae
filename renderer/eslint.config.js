// Lint rules for the renderer; the layout is Prettier's (npm run check runs both).
import js from '@eslint/js';
import { defineConfig } from 'eslint/config';
import svelte from 'eslint-plugin-svelte';
import globals from 'globals';
import ts from 'typescript-eslint';
import svelteConfig from './svelte.config.js';

export default defineConfig(
  { ignores: ['dist/', 'test-results/', 'node_modules/'] },
  js.configs.recommended,
  ts.configs.recommended,
  svelte.configs.recommended,
  svelte.configs.prettier,
  {
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
  },
  {
    files: ['**/*.svelte', '**/*.svelte.ts'],
    languageOptions: { parserOptions: { parser: ts.parser, extraFileExtensions: ['.svelte'], svelteConfig } },
  },
  {
    rules: {
      // A leading underscore names what is left out on purpose (rest destructuring, unused parameters).
      '@typescript-eslint/no-unused-vars': [
        'error',
        { argsIgnorePattern: '^_', varsIgnorePattern: '^_', caughtErrorsIgnorePattern: '^_', ignoreRestSiblings: true },
      ],
      // A mustache is needed for a string with an escape such as "\n", which an attribute string cannot hold.
      'svelte/no-useless-mustaches': ['error', { ignoreStringEscape: true }],
      // Off: fires on every local Set/Map/Date that is never reactive state (lookups, copies assigned whole).
      'svelte/prefer-svelte-reactivity': 'off',
    },
  },
  {
    files: ['**/*.test.ts', 'e2e/**', 'src/test/**'],
    rules: {
      // Tests build and damage untyped JSON and fake calls of any shape on purpose.
      '@typescript-eslint/no-explicit-any': 'off',
    },
  },
);
