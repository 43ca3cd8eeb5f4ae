// The program's version against the real Core: the harness reports the program's own version
// (the desktop configuration's), and the packs' host checks use that same version. An engine pack
// that asks for a newer program is skipped when the installed packs start, while the harness's
// own pack, which asks for this program's version, runs. The Plugins screen shows the skipped
// pack as not running with the check's reason, and Home says so instead of asking for an
// engine to be installed. The harness has no catalog key: Plugins says that no catalog is
// configured.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { fakeEngineProfile } from './support/fake_engine';
import { PROGRAM_VERSION, callCore, openOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';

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
let app: RealApp | undefined;

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), 'quarn-e2e-version-'));
  const { profile } = fakeEngineProfile(root, { id: ENGINE, name: ENGINE_NAME, hostMinVersion: NEWER });
  core = await startRealCore({ profile });
});

afterAll(async () => {
  await app?.close();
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

test('the skipped engine pack is shown as not running with the reason, on Plugins and on Home', async () => {
  const health = (await callCore<Record<string, Record<string, unknown>>>(core, 'plugins:health')).data ?? {};
  expect(health[ENGINE]).toEqual({
    running: false,
    port: 0,
    version: '1.0.0',
    breakerOpen: false,
    kind: 'engine',
    skipped: REFUSAL,
  });

  app = await openOnRealCore(core);
  const { page } = app;
  // Home names what is wrong instead of asking for an engine to be installed.
  const status = page.locator('.home .status');
  await status.and(page.locator('[data-state="engine-skipped"]')).waitFor({ timeout: 20_000 });
  await status.getByText(REFUSAL).waitFor();
  expect(await status.getByRole('heading', { level: 1 }).textContent()).toBe('The engine did not start.');
  expect(await page.getByText('Install the engine pack to get started.').count()).toBe(0);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-engine-skipped-home.png`, fullPage: true });

  await page.getByRole('button', { name: 'Plugins' }).click();
  await page.getByRole('heading', { level: 1, name: 'Plugins' }).waitFor();
  // This Core has no catalog key: the screen says so rather than blaming the connection.
  await page.getByRole('alert').getByText('No plug-in catalog is configured for this build.').waitFor({ timeout: 20_000 });
  // The card of the pack as installed (no catalog in this build: named by its id).
  const card = page.getByRole('article', { name: ENGINE });
  await card.getByText('Not running').waitFor({ timeout: 20_000 });
  await card.getByText(REFUSAL).waitFor();
  await card.getByText('Active 1.0.0').waitFor();
  // The harness's own pack runs.
  await page
    .getByRole('article', { name: 'vx.test.proc' })
    .getByText(/^Running on port \d+$/)
    .waitFor();
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-engine-skipped-plugins.png`, fullPage: true });
});
