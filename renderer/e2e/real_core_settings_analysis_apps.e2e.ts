// The Connected apps card against the real Core with the sibling test program: the sibling is
// registered and pairs with Quarn (the harness's user allows it); the card lists it as installed
// and paired, with the verb Quarn can send it, and Revoke disconnects it in the Core's pair store.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, test, vi } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { callCore, openOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';

const REPO = new URL('../../', import.meta.url).pathname;
const SIBLING = process.env.VEXLO_TEST_SIBLING ?? join(REPO, 'build/libs/vexlo-protocol/vexlo_test_sibling');
const QUARN_ID = 'com.vexlovexlo.quarn';
const SIB_ID = 'com.example.sibling';

let root: string;
let env: Record<string, string>;
let core: RealCore;
let app: RealApp;

const sibling = (...args: string[]) => spawnSync(SIBLING, args, { env: { ...process.env, ...env }, encoding: 'utf8' });

interface Pair {
  pairId: string;
  callerId: string;
  createdAt: number;
  revoked: boolean;
}

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), 'quarn-e2e-apps-'));
  env = {
    XDG_DATA_HOME: join(root, 'data'),
    XDG_RUNTIME_DIR: join(root, 'run'),
    XDG_CONFIG_HOME: join(root, 'config'),
    QUARN_VEXLO_REGISTER: '1',
  };
  mkdirSync(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
  const registered = sibling('register', '--id', SIB_ID);
  expect(registered.status, registered.stderr).toBe(0);
  core = await startRealCore({ profile: join(root, 'Quarn'), vexlo: { answer: 'allow', env } });
  // The sibling finds Quarn through its run advert, written once the Core serves the protocol.
  const advert = join(root, 'run', 'vexlo', `${QUARN_ID}.json`);
  await vi.waitFor(() => expect(existsSync(advert)).toBe(true), { timeout: 30_000, interval: 50 });
  const paired = sibling('pair', '--id', SIB_ID, '--target', QUARN_ID, '--stay', '1');
  expect(paired.status, `${paired.stdout}\n${paired.stderr}`).toBe(0);
  app = await openOnRealCore(core);
  app.page.setDefaultTimeout(20_000);
});

afterAll(async () => {
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
  if (root) rmSync(root, { recursive: true, force: true });
});

test('the paired sibling is listed, revoked, and offered to connect again', async () => {
  const { page } = app;
  const pairs = await callCore<Pair[]>(core, 'vexlo:pairs');
  expect(pairs.ok, pairs.error).toBe(true);
  expect(pairs.data!.map((p) => [p.callerId, p.revoked])).toEqual([[SIB_ID, false]]);
  const pair = pairs.data![0];

  await page.getByRole('button', { name: 'Settings' }).click();
  await page.locator('.grid .card[data-section="analysis"]').click();
  const card = page.getByRole('region', { name: 'Connected apps' });
  const row = card.locator(`li[data-app="${SIB_ID}"]`);
  await row.getByText('Sib', { exact: true }).waitFor();
  const date = await page.evaluate(
    (at) => new Date(at * 1000).toLocaleDateString(undefined, { dateStyle: 'short' }),
    pair.createdAt,
  );
  await row.getByText(`Installed / Paired ${date}`, { exact: true }).waitFor();
  await row.getByText('Can send: track.open', { exact: true }).waitFor();
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-settings-analysis-apps.png` });

  await row.getByRole('button', { name: 'Revoke' }).click();
  await card.getByRole('status').getByText('Sib is disconnected.').waitFor();
  await row.getByRole('button', { name: 'Connect' }).waitFor();
  await row.getByText('Installed', { exact: true }).waitFor();
  const after = await callCore<Pair[]>(core, 'vexlo:pairs');
  expect(after.data!.map((p) => [p.pairId, p.revoked])).toEqual([[pair.pairId, true]]);
  const listed = await callCore<{ id: string; paired: boolean }[]>(core, 'vexlo:siblings');
  expect(listed.data!.find((s) => s.id === SIB_ID)?.paired).toBe(false);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-settings-analysis-apps-revoked.png` });

  await row.getByRole('button', { name: 'Connect' }).click();
  await card.getByText('Quarn will ask you to confirm Sib the next time the two apps connect.').waitFor();
  await row.getByRole('button', { name: 'Connect' }).waitFor();
});
