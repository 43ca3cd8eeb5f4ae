// The updates card against the real Core with the shell's update agent: the running version and
// build kind, the hint each build gets, and the "Automatic updates" switch saved by the agent and
// read back. The state row shows only on Windows, which the real Core here is not: the Node stub
// stands in for that one.
import { generateKeyPairSync } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { useHarness } from './support/fixture';
import { callCore, openOnRealCore, PROGRAM_VERSION, startRealCore } from './support/real_core';

let dir: string;
let keyFile: string;
const h = useHarness();

beforeAll(() => {
  dir = mkdtempSync(join(tmpdir(), 'quarn-updates-'));
  keyFile = join(dir, 'release.pem');
  const { publicKey } = generateKeyPairSync('ed25519');
  writeFileSync(keyFile, publicKey.export({ type: 'spki', format: 'pem' }));
});

afterAll(() => rmSync(dir, { recursive: true, force: true }));

test('a source build: version, the rebuild hint, and the automatic switch the agent keeps', async () => {
  // Nothing is fetched: the agent checks only when asked, and this card never asks in a source build.
  const env = { QUARN_WEVO_FEED_BASE: 'https://127.0.0.1:9/feed' };
  const core = await startRealCore({ updaterKey: keyFile, env });
  const app = await openOnRealCore(core);
  try {
    const { page } = app;
    await page.getByRole('button', { name: 'Settings' }).click();
    const open = async () => {
      await page.locator('.grid .card[data-section="updates"]').click();
      return page.getByRole('region', { name: 'Updates' });
    };
    let card = await open();
    await card.getByText(`Version ${PROGRAM_VERSION} · Source build`).waitFor({ timeout: 20_000 });
    await card
      .getByText(
        'This build was made from source and does not update itself. Rebuild it to update, or install an official build from the Quarn website.',
      )
      .waitFor();
    expect(await card.getByRole('button', { name: 'Check now' }).count()).toBe(0);
    const toggle = () => card.getByRole('switch', { name: /Automatic updates/ });
    await toggle().waitFor();
    expect(await toggle().isDisabled()).toBe(false);
    expect(await toggle().getAttribute('aria-checked')).toBe('false');

    await toggle().click();
    await expect
      .poll(() => callCore(core, 'update:get-settings'), { timeout: 20_000 })
      .toMatchObject({
        ok: true,
        data: { automatic: true, available: true },
      });
    const saved = join(core.profile, 'update-settings.json');
    expect(existsSync(saved)).toBe(true);
    expect(JSON.parse(readFileSync(saved, 'utf8'))).toMatchObject({ automatic: true });
    // Opened afresh, the section shows what the agent kept.
    await page.getByRole('button', { name: 'All settings' }).click();
    card = await open();
    await expect.poll(() => toggle().getAttribute('aria-checked'), { timeout: 20_000 }).toBe('true');
    await page.screenshot({ path: `${RESULTS_DIR}/real-core-settings-updates-source.png`, fullPage: true });
  } finally {
    await app.close();
    expect(await core.stop(), core.stderr()).toBe(0);
  }
});

test('an official build off Windows: the manual hint, no state row, and the switch unavailable without a feed', async () => {
  // An official build takes only its built-in feed, which this build leaves empty.
  const core = await startRealCore({ updaterKey: keyFile, env: { QUARN_OFFICIAL_BUILD: 'true' } });
  const app = await openOnRealCore(core);
  try {
    const { page } = app;
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.locator('.grid .card[data-section="updates"]').click();
    const card = page.getByRole('region', { name: 'Updates' });
    await card.getByText(`Version ${PROGRAM_VERSION} · Official build`).waitFor({ timeout: 20_000 });
    await card
      .getByText(
        'This build does not update itself yet. Download the new version from the Quarn website and replace the installed copy.',
      )
      .waitFor();
    const toggle = card.getByRole('switch', { name: /Automatic updates/ });
    await toggle.getByText('Unavailable: no Wevo update feed in this build').waitFor();
    expect(await toggle.isDisabled()).toBe(true);
    expect(await card.getByRole('button', { name: 'Check now' }).count()).toBe(0);
    expect(await card.getByRole('status').count()).toBe(0);
    await page.screenshot({ path: `${RESULTS_DIR}/real-core-settings-updates-official.png`, fullPage: true });
  } finally {
    await app.close();
    expect(await core.stop(), core.stderr()).toBe(0);
  }
});

test('on Windows (the Node stub): the state row follows the pushed status and a failed check', async () => {
  const stub = await h.core();
  stub
    .on('app:getInfo', { ok: true, data: { version: '1.4.0', officialBuild: true, platform: 'win32' } })
    .on('update:get-status', { ok: true, data: { state: 'current' } })
    .on('update:get-settings', { ok: true, data: { automatic: true, available: true } })
    .on('update:check-now', { ok: false, error: 'the feed could not be reached' });
  const app = await h.open(stub);
  const { page } = app;
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.locator('.grid .card[data-section="updates"]').click();
  const card = page.getByRole('region', { name: 'Updates' });
  await card.getByText('Quarn checks when it opens and while you are using it.').waitFor();
  await card.getByRole('status').getByText('Quarn is up to date.').waitFor();
  await card.getByRole('button', { name: 'Check now' }).click();
  await card.getByRole('status').getByText('Could not check for an update. Try again when you are connected.').waitFor();
  stub.push('update:status', { state: 'downloading', percent: 40 });
  await card.getByRole('status').getByText('Downloading update… 40%').waitFor();
  expect(await card.getByRole('button', { name: 'Check now' }).isDisabled()).toBe(true);
  stub.push('update:status', { state: 'ready', version: '1.5.0' });
  await card.getByRole('button', { name: 'Restart to update' }).waitFor();
  await page.screenshot({ path: `${RESULTS_DIR}/settings-updates-windows-ready.png`, fullPage: true });
});
