// Runs first for every test file. The workers are kept from file to file (starting one per file,
// with its own happy-dom and module graph, was most of the suite's time), so each file gets here
// what a worker of its own gave it: the project's modules evaluated anew, a window of its own, and
// on leaving, the global object as the file found it.
import { afterAll, vi } from 'vitest';
import { builtinEnvironments } from 'vitest/runtime';

// Everything the module runner evaluated (our sources, Svelte, Testing Library) runs again for this
// file; only packages Node loads itself (happy-dom's own code among them) are shared.
vi.resetModules();

const global = globalThis as Record<PropertyKey, unknown>;
const before = new Map(Reflect.ownKeys(global).map((k) => [k, Object.getOwnPropertyDescriptor(global, k)!]));
// Before the timers below are wrapped: happy-dom keeps the timer functions it finds when first
// loaded, and tells Node's by their source.
const dom = await builtinEnvironments['happy-dom'].setup(globalThis, {});

// Node's timers outlive a file as the thread does; those the file started end with it.
const timers: ReturnType<typeof setTimeout>[] = [];
for (const name of ['setTimeout', 'setInterval'] as const) {
  const start = globalThis[name] as (...args: unknown[]) => ReturnType<typeof setTimeout>;
  const tracked = function (this: unknown, ...args: unknown[]) {
    const timer = start.apply(this, args);
    timers.push(timer);
    return timer;
  };
  Object.defineProperties(tracked, Object.getOwnPropertyDescriptors(start));
  global[name] = tracked;
}

const same = (a: PropertyDescriptor, b: PropertyDescriptor) =>
  a.value === b.value && a.get === b.get && a.set === b.set && a.writable === b.writable;

afterAll(async () => {
  // A file that ends on fake timers would hand them to the next one.
  vi.useRealTimers();
  for (const timer of timers) clearTimeout(timer);
  await dom.teardown(globalThis);
  // `window` is the global object here, so what a file set on it (window.quarn, a stub the
  // teardown does not know) would otherwise be seen by the next file.
  for (const key of Reflect.ownKeys(global)) {
    const now = Object.getOwnPropertyDescriptor(global, key)!;
    // Node's own fixed slots (fetch's dispatcher) cannot be taken back and hold no test's state.
    if (!now.configurable) continue;
    const was = before.get(key);
    if (was === undefined) delete global[key];
    else if (!same(was, now)) Object.defineProperty(global, key, was);
  }
  for (const [key, was] of before) if (!Object.hasOwn(global, key)) Object.defineProperty(global, key, was);
});
