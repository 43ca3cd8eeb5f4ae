// A hand-off the sibling cannot take yet, against the real Core with the sibling test program:
// the sibling answers its first "track.open" as busy, and the Core keeps the hand-off in its
// pending list, each entry the record the page declares for it.
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, test, vi } from 'vitest';
import type { VexloPending } from '../src/lib/core/channel_records';
import { shapeFaults } from '../src/test/declared_shape';
import { callCore, startRealCore, type RealCore } from './support/real_core';
import { seedLibrary, trackId } from './support/seed_library';
import { endSibling, SIBLING } from './support/sibling';
import { sineWav } from './support/wav';

const REPO = new URL('../../', import.meta.url).pathname;
const SIB_ID = 'com.example.sibling';
const NIGHT = trackId(1);
const RECORDS = readFileSync(join(REPO, 'renderer/src/lib/core/channel_records.ts'), 'utf8');

let root: string;
let env: Record<string, string>;
let core: RealCore;

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), 'quarn-e2e-pending-'));
  env = {
    XDG_DATA_HOME: join(root, 'data'),
    XDG_RUNTIME_DIR: join(root, 'run'),
    XDG_CONFIG_HOME: join(root, 'config'),
    QUARN_VEXLO_REGISTER: '1',
    // A launch on demand starts the registered program without arguments: it reads these.
    VEXLO_TEST_SIBLING: `serve --id ${SIB_ID} --locked-first 1`,
  };
  mkdirSync(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
  const profile = join(root, 'Quarn');
  seedLibrary(join(profile, 'tracks'), [
    { id: NIGHT, name: 'Night drive', prompt: 'warm synthwave at night', createdAt: 1_700_000_003_000, wav: sineWav(0.5) },
  ]);
  const registered = spawnSync(SIBLING, ['register', '--id', SIB_ID], { env: { ...process.env, ...env }, encoding: 'utf8' });
  expect(registered.status, registered.stderr).toBe(0);
  core = await startRealCore({ profile, vexlo: { answer: 'allow', env } });
});

afterAll(async () => {
  // The sibling the Core launched outlives it, as an application would: ended through its advert.
  if (root) endSibling(root, SIB_ID);
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
  if (root) rmSync(root, { recursive: true, force: true });
});

test('a hand-off the sibling is too busy for is pending as the page declares it', async () => {
  // The harness says it is ready before the Core's boot has started the sibling link, and a
  // hand-off sent until then ends as "disabled" and is not kept: first the link, whose pairing
  // list answers once it runs.
  await vi.waitFor(
    async () => {
      const pairs = await callCore(core, 'vexlo:pairs');
      expect(pairs.ok, pairs.error).toBe(true);
    },
    { timeout: 10_000, interval: 50 },
  );
  expect(await callCore(core, 'vexlo:open-track', [{ siblingId: SIB_ID, trackId: NIGHT }])).toEqual({
    ok: false,
    error: `resource_locked: ${SIB_ID} refused: resource_locked: busy`,
  });
  let pending: VexloPending[] = [];
  await vi.waitFor(
    async () => {
      const listed = await callCore<VexloPending[]>(core, 'vexlo:pending');
      expect(listed.ok, listed.error).toBe(true);
      pending = listed.data!;
      expect(pending).toHaveLength(1);
    },
    { timeout: 30_000, interval: 100 },
  );
  expect(pending[0]).toMatchObject({ siblingId: SIB_ID, verb: 'track.open', reason: 'resource_locked' });
  expect(shapeFaults(pending[0], RECORDS, 'VexloPending')).toEqual([]);
});
