export * from './context';
export * from './library_modules';
export * from './engine_modules';
export * from './shell_modules';
export * from './agent';
export * from './start';
export { nav, type ViewId } from './nav.svelte';
