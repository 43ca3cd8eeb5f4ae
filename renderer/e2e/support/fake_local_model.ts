// The fake local model server (build/tests/quarn_fake_local_model): the model list and chat
// endpoints of a language-model server on 127.0.0.1 and ::1, for the Core's Local model.
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

const REPO = new URL('../../../', import.meta.url).pathname;
const FAKE_LOCAL_MODEL = process.env.QUARN_FAKE_LOCAL_MODEL ?? join(REPO, 'build/tests/quarn_fake_local_model');

export interface FakeLocalModel {
  port: number;
  stop(): Promise<void>;
}

/** Starts the server with its options ("--models", "--chat-content", "--chat-delay", "--record"). */
export async function startFakeLocalModel(options: string[] = []): Promise<FakeLocalModel> {
  const child = spawn(FAKE_LOCAL_MODEL, options, { stdio: ['ignore', 'pipe', 'inherit'] });
  // A program that cannot be started (not built) ends with an error instead of an exit.
  let failed: Error | undefined;
  const exited = new Promise<void>((resolve) => {
    child.once('exit', () => resolve());
    child.once('error', (e) => {
      failed = e;
      resolve();
    });
  });
  const lines = createInterface({ input: child.stdout! });
  const first = await Promise.race([
    new Promise<string>((resolve) => lines.once('line', resolve)),
    exited.then(() => {
      throw new Error(`${FAKE_LOCAL_MODEL} ended before it listened${failed ? `: ${failed.message}` : ''}`);
    }),
  ]);
  const match = /^listening (\d+) /.exec(first);
  if (!match) throw new Error(`the fake local model server said: ${first}`);
  return {
    port: Number(match[1]),
    async stop() {
      child.kill('SIGKILL');
      await exited;
    },
  };
}
