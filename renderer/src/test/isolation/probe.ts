// What one test file leaves behind in a worker, and the check that the next file in the same
// worker finds none of it. Used by isolation.test.ts through two files run in one worker.
import { flushSync } from 'svelte';
import { expect, it, vi } from 'vitest';
import { probeModule } from './probe_module';

// A place Node itself keeps for the life of the worker thread: what lands here after a file ended
// came from something of that file that outlived it.
const SINK = Symbol.for('quarn.test.isolation');
type Sink = { files: number; heard: string[]; svelte: unknown[] };
const sink = ((process as unknown as Record<symbol, Sink>)[SINK] ??= { files: 0, heard: [], svelte: [] });

export function leavesNothingForTheNextFile() {
  const earlier = sink.files++;
  it(`finds nothing of the ${earlier} file(s) before it in this worker, and then leaves some of everything`, async () => {
    const heardBefore = sink.heard.length;
    window.dispatchEvent(new Event('isolation-probe'));
    // Node runs expired timers in the order they fall due, so a 1 ms interval still running from
    // an earlier file fires before this 20 ms timeout does.
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(sink.heard.slice(heardBefore)).toEqual([]);
    expect(probeModule.touched).toBe(false);
    // Svelte's runtime is evaluated anew as well, however it is served: not the one a file before saw.
    expect(sink.svelte.includes(flushSync)).toBe(false);
    expect(document.body.childElementCount).toBe(0);
    expect(document.title).toBe('');
    expect(localStorage.length).toBe(0);
    expect((window as { leftByAFile?: unknown }).leftByAFile).toBeUndefined();
    expect('clock' in setTimeout).toBe(false);

    probeModule.touched = true;
    sink.svelte.push(flushSync);
    document.body.append(document.createElement('div'));
    document.title = 'left by a file';
    localStorage.setItem('quarn.left', '1');
    (window as { leftByAFile?: unknown }).leftByAFile = true;
    window.addEventListener('isolation-probe', () => sink.heard.push('a window listener'));
    setInterval(() => sink.heard.push('an interval'), 1);
    vi.useFakeTimers();
  });
}
