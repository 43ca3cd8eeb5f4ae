// Create against the real Core: a profile with the fake first-generation engine installed as an
// engine pack; the page composes a take, queues it, and the Core's queue runs it on the engine.
import { mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { openOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';

const REPO = new URL('../../', import.meta.url).pathname;
const FAKE_SIDECAR = process.env.QUARN_FAKE_SIDECAR ?? join(REPO, 'build/tests/quarn_fake_sidecar');
const ENGINE_ID = 'vx.test.ace';

let root: string;
let core: RealCore;
let app: RealApp;

/** An active engine pack whose sidecar is the fake engine speaking the first-generation protocol. */
function installFakeEngine(profile: string, logDir: string): void {
  const versionDir = join(profile, 'plugins', ENGINE_ID, '1.0.0');
  mkdirSync(join(versionDir, 'bin'), { recursive: true });
  const manifest = {
    id: ENGINE_ID,
    name: 'Test engine',
    version: '1.0.0',
    kind: 'engine',
    hostMinVersion: '0.1.0',
    platforms: ['linux'],
    capabilities: [],
    assets: [],
    license: 'MIT',
    author: { name: 'Quarn tests' },
    executable: { bin: 'bin/fake', args: ['--ace', 'ok', '--ace-dir', logDir] },
  };
  writeFileSync(join(versionDir, 'manifest.json'), JSON.stringify(manifest));
  symlinkSync(FAKE_SIDECAR, join(versionDir, 'bin', 'fake'));
  writeFileSync(join(profile, 'plugins', ENGINE_ID, 'current.txt'), '1.0.0\n');
}

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), 'quarn-e2e-create-'));
  const profile = join(root, 'Quarn');
  const logDir = join(root, 'ace');
  mkdirSync(logDir, { recursive: true });
  installFakeEngine(profile, logDir);
  core = await startRealCore({ profile });
  app = await openOnRealCore(core);
});

afterAll(async () => {
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
  if (root) rmSync(root, { recursive: true, force: true });
});

async function snapshot(): Promise<{ entries: { request: { prompt?: string }; status: string }[] }> {
  const res = await fetch(`${core.core}/v1/ipc/queue:snapshot`, {
    method: 'POST',
    headers: { authorization: `Bearer ${core.token}`, 'content-type': 'application/json' },
    body: '[]',
  });
  const body = (await res.json()) as { ok: boolean; data: never };
  return body.data;
}

test('a take composed on the Create page is queued and runs on the fake engine', async () => {
  const { page } = app;
  const create = page.getByRole('button', { name: 'Create', exact: true });
  await expect.poll(() => create.isDisabled(), { timeout: 20_000 }).toBe(false);
  await create.click();
  const view = page.locator('[data-view="generate"]');
  await view.getByRole('textbox', { name: 'Prompt', exact: true }).fill('fake engine smoke take');
  const generate = view.getByRole('button', { name: 'Generate' });
  await expect.poll(() => generate.isDisabled(), { timeout: 30_000 }).toBe(false);
  await generate.click();
  await expect
    .poll(async () => (await snapshot()).entries.map((e) => [e.request.prompt, e.status]), { timeout: 60_000, interval: 250 })
    .toContainEqual(['fake engine smoke take', 'done']);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-create.png`, fullPage: true });
});
