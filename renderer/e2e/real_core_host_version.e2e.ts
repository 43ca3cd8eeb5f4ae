// The program's version against the real Core: the harness reports the program's own version
// (the desktop configuration's), and the packs' host checks use that same version. An engine pack
// that asks for a newer program is skipped when the installed packs start, while the harness's
// own pack, which asks for this program's version, runs.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { fakeEngineProfile } from './support/fake_engine';
import { PROGRAM_VERSION, callCore, startRealCore, type RealCore } from './support/real_core';

const ENGINE = 'vx.test.newer';
const ENGINE_NAME = 'Newer engine';
// A pre-release orders before its release, so the release of this program's numbers is newer;
// a released program is older than its next patch.
const [CORE_PART, PRE_RELEASE] = PROGRAM_VERSION.split(/-(.*)/s);
const NEWER = PRE_RELEASE
  ? CORE_PART
  : CORE_PART.split('.')
      .map((n, i) => (i === 2 ? String(Number(n) + 1) : n))
      .join('.');
const REFUSAL = `${ENGINE_NAME} 1.0.0 requires Quarn ${NEWER} or newer; this host is ${PROGRAM_VERSION}`;

let root: string;
let core: RealCore;

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), 'quarn-e2e-version-'));
  const { profile } = fakeEngineProfile(root, { id: ENGINE, name: ENGINE_NAME, hostMinVersion: NEWER });
  core = await startRealCore({ profile });
});

afterAll(async () => {
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
  if (root) rmSync(root, { recursive: true, force: true });
});

type Health = Record<string, { running: boolean }>;

test('the real Core runs as the program version and skips a pack that needs a newer one', async () => {
  const info = await callCore<{ version: string }>(core, 'app:getInfo');
  expect(info.data?.version).toBe(PROGRAM_VERSION);

  // The harness's own pack asks for this program's version and starts.
  await expect
    .poll(async () => (await callCore<Health>(core, 'plugins:health')).data?.['vx.test.proc']?.running, {
      timeout: 30_000,
      interval: 250,
    })
    .toBe(true);
  // The engine pack asks for a newer program: the boot skipped it, with the host check's text.
  await expect.poll(() => core.stdout(), { timeout: 30_000, interval: 250 }).toContain(REFUSAL);
  expect(core.stdout()).toContain('plugin skipped at boot because host is too old');
  const health = (await callCore<Health>(core, 'plugins:health')).data ?? {};
  expect(health[ENGINE]?.running ?? false).toBe(false);
  const engine = await callCore<{ id: string | null; running: boolean }>(core, 'engine:info');
  expect(engine.ok).toBe(true);
  expect(engine.data?.id ?? null).toBeNull();
  // The pack is still installed and active: nothing removed it.
  const installed = await callCore<{ id: string; activeVersion: string | null }[]>(core, 'plugins:list');
  expect(installed.data?.find((p) => p.id === ENGINE)?.activeVersion).toBe('1.0.0');
});
