// The Cloud providers card against the real Core, whose assistance services reach a loopback
// HTTPS stand-in for both providers (support/cloud_stub.ts) and keep keys in a private Secret
// Service: with both adapter packs installed, OpenRouter's disclosure is acknowledged, the
// provider enabled, a key saved and tested against the stub (its models listed), ImageRouter's
// models refreshed with its own key and a task default set. A blank key and a key the service refuses get the
// Core's text, and neither loses the saved key, the cached models or the default.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { CloudStub } from './support/cloud_stub';
import { callCore, openOnRealCore, PROGRAM_VERSION, startRealCore, type RealApp, type RealCore } from './support/real_core';

const KEY = 'sk-or-v1-e2e-good-key';
const IMAGE_KEY = 'ir-e2e-good-key';

let root: string;
let stub: CloudStub;
let core: RealCore;
let app: RealApp;

type Snapshot = {
  providers: { id: string; status: string; enabled: boolean; hasKey: boolean; consented: boolean }[];
  models: { provider: string; id: string }[];
  defaults: Record<string, string>;
};

// An installed, active adapter pack of one provider: what makes the Core offer it.
function installAdapter(profile: string, provider: 'openrouter' | 'imagerouter') {
  const id = `vx.quarn.cloud.${provider}`;
  const dir = join(profile, 'plugins', id, '1.0.0');
  mkdirSync(dir, { recursive: true });
  writeFileSync(
    join(dir, 'manifest.json'),
    JSON.stringify({
      id,
      name: `${provider} adapter`,
      version: '1.0.0',
      kind: 'cloud-provider',
      hostMinVersion: PROGRAM_VERSION,
      platforms: ['linux'],
      capabilities: [],
      assets: [],
      license: 'MIT',
      author: { name: 'Quarn tests' },
      cloudProvider: { id: provider },
    }),
  );
  writeFileSync(join(profile, 'plugins', id, 'current.txt'), '1.0.0\n');
}

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), 'quarn-e2e-cloud-'));
  const profile = join(root, 'Quarn');
  installAdapter(profile, 'openrouter');
  installAdapter(profile, 'imagerouter');
  stub = await CloudStub.start([KEY, IMAGE_KEY]);
  core = await startRealCore({ profile, cloud: { base: stub.base, caFile: stub.caFile } });
  app = await openOnRealCore(core);
});

afterAll(async () => {
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
  await stub?.stop();
  if (root) rmSync(root, { recursive: true, force: true });
});

test('a key saved and tested against the stub, models refreshed, and a task default set', async () => {
  const { page } = app;
  const snapshot = async () => (await callCore<Snapshot>(core, 'cloud-providers:snapshot')).data!;
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('button', { name: /^Cloud providers/ }).click();
  const panel = page.getByRole('region', { name: 'Cloud providers' });
  const or = panel.getByRole('article', { name: 'OpenRouter' });
  await or.getByText('disabled', { exact: true }).waitFor({ timeout: 20_000 });
  expect(await panel.getByText(/secure key storage is not available/).count()).toBe(0);
  const field = or.getByLabel('Add or replace key');
  const test = or.getByRole('button', { name: 'Test connection' });
  const alert = panel.locator('p.error[role="alert"]');

  await or.getByRole('button', { name: 'I understand this disclosure' }).click();
  await or.getByRole('button', { name: 'I understand this disclosure' }).waitFor({ state: 'detached', timeout: 20_000 });
  await or.getByRole('switch', { name: 'Enable provider' }).click();
  await or.getByText('needs key', { exact: true }).waitFor({ timeout: 20_000 });

  // A blank key is refused by the Core and nothing is stored.
  await field.fill('   ');
  await or.getByRole('button', { name: 'Save key' }).click();
  await alert.getByText('enter a valid API key').waitFor({ timeout: 20_000 });
  expect((await snapshot()).providers[0].hasKey).toBe(false);

  await field.fill(KEY);
  await or.getByRole('button', { name: 'Save key' }).click();
  await expect.poll(() => test.isDisabled(), { timeout: 20_000 }).toBe(false);
  expect(await field.inputValue()).toBe('');
  await test.click();
  await or.getByText('ready', { exact: true }).waitFor({ timeout: 20_000 });
  await or.getByText(/^Models updated /).waitFor();
  expect(stub.keys).toEqual([KEY]);
  await panel.locator('.model[data-model="or/writer"]').waitFor();
  // The key is never shown back.
  expect(await page.content()).not.toContain(KEY);

  // ImageRouter with its own key: its registry refreshed.
  const ir = panel.getByRole('article', { name: 'ImageRouter' });
  await ir.getByRole('button', { name: 'I understand this disclosure' }).click();
  await ir.getByRole('button', { name: 'I understand this disclosure' }).waitFor({ state: 'detached', timeout: 20_000 });
  await ir.getByRole('switch', { name: 'Enable provider' }).click();
  await ir.getByText('needs key', { exact: true }).waitFor({ timeout: 20_000 });
  await ir.getByLabel('Add or replace key').fill(IMAGE_KEY);
  await ir.getByRole('button', { name: 'Save key' }).click();
  await expect.poll(() => ir.getByRole('button', { name: 'Remove key' }).isDisabled(), { timeout: 20_000 }).toBe(false);
  await ir.getByRole('button', { name: 'Refresh models' }).click();
  await panel.locator('.model[data-model="ir/cover"]').waitFor({ timeout: 20_000 });
  expect(stub.keys).toEqual([KEY, IMAGE_KEY]);

  // A task default from the cached models.
  const idea = panel.getByLabel('Idea model');
  await idea.selectOption({ label: 'Poet — or/poet' });
  await expect.poll(async () => (await snapshot()).defaults, { timeout: 20_000 }).toEqual({ 'song-ideas': 'or/poet' });
  // The section scrolls inside the frame: a tall window shows all of it in the picture.
  await page.setViewportSize({ width: 1180, height: 2000 });
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-settings-cloud.png` });

  // Refresh with a key the service refuses: the Core's text, and the models and default kept.
  await field.fill('sk-or-v1-revoked');
  await or.getByRole('button', { name: 'Save key' }).click();
  await expect.poll(() => field.inputValue(), { timeout: 20_000 }).toBe('');
  await or.getByRole('button', { name: 'Refresh models' }).click();
  await expect.poll(() => alert.count(), { timeout: 20_000 }).toBe(1);
  expect(await alert.textContent()).toBe('401 Unauthorized');
  const after = await snapshot();
  expect(after.providers[0].hasKey).toBe(true);
  expect(after.models.map((m) => m.id)).toEqual(['or/writer', 'or/poet', 'ir/cover']);
  expect(after.defaults).toEqual({ 'song-ideas': 'or/poet' });
  expect(await idea.inputValue()).toBe('or/poet');
  expect(stub.keys).toEqual([KEY, IMAGE_KEY, 'sk-or-v1-revoked']);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-settings-cloud-refused.png` });
});
