// Ordering of library work: one chain on which changes and loads run one after another, and a
// refresh that coalesces requests made while one runs.

export type Serial = <T>(task: () => Promise<T>) => Promise<T>;

/** Each task waits for the previous one; a failing task does not stop the chain. */
export function createSerialExecutor(): Serial {
  let tail: Promise<unknown> = Promise.resolve();
  return <T>(task: () => Promise<T>) => {
    const run = tail.then(task, task);
    tail = run.catch(() => undefined);
    return run;
  };
}

/**
 * A refresh asked while one runs joins it and makes it load once more after its current load;
 * every caller of the same run shares its completion.
 */
export function createRefreshExecutor(load: () => Promise<void>, serial: Serial): () => Promise<void> {
  let running: Promise<void> | null = null;
  let again = false;
  return () => {
    if (running) {
      again = true;
      return running;
    }
    running = (async () => {
      try {
        do {
          again = false;
          await serial(load).catch(() => undefined);
        } while (again);
      } finally {
        running = null;
      }
    })();
    return running;
  };
}
