// The sibling test program (the build's vexlo_test_sibling) as the browser tests run it, and its
// end: the Core launches it on demand and it outlives the Core, as an application would.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

const REPO = new URL('../../../', import.meta.url).pathname;

export const SIBLING = process.env.VEXLO_TEST_SIBLING ?? join(REPO, 'build/libs/vexlo-protocol/vexlo_test_sibling');

// Ends the sibling `id` advertised under `root`'s run folder, by the process id of its advert, but
// only the process that runs with that folder: one that ended long ago may have had its id handed
// to a process of another test.
export function endSibling(root: string, id: string): void {
  const run = join(root, 'run');
  const advert = join(run, 'vexlo', `${id}.json`);
  if (!existsSync(advert)) return;
  const { pid } = JSON.parse(readFileSync(advert, 'utf8')) as { pid: number };
  if (!Number.isInteger(pid) || pid <= 1) return;
  let environ: string;
  try {
    environ = readFileSync(`/proc/${pid}/environ`, 'latin1');
  } catch {
    return; // gone
  }
  if (!environ.split('\0').includes(`XDG_RUNTIME_DIR=${run}`)) return;
  try {
    process.kill(pid, 'SIGKILL');
  } catch {
    // ended meanwhile
  }
}
