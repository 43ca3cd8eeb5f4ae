// The Plugins screen against a stub Core whose plug-in pack channels keep state: installs with
// the licence dialog and pushed progress, cancel, roll back, remove, and processor providers.
import type { Page } from 'playwright-core';
import { expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { useHarness } from './support/fixture';
import { PluginPackCore, type Manifest, type Provider } from './support/plugin_packs';

const h = useHarness();

const MB = 1024 * 1024;
const ENGINE: Manifest = {
  id: 'vx.quarn.engine.acestep',
  name: 'ACE-Step',
  version: '1.2.0',
  kind: 'engine',
  assets: [1200 * MB, 800 * MB, 400 * MB],
  modelLicenses: [
    {
      spdx: 'LicenseRef-ACE',
      model: 'ace-step-3.5b',
      summary: 'Free for creators; commercial use under the revenue cap.',
      termsUrl: 'https://example.invalid/ace-terms',
      revision: 'r7',
      revenueCapUsd: 1000000,
    },
  ],
};
const STEMS: Manifest = {
  id: 'vx.quarn.stems.htdemucs',
  name: 'HTDemucs stems',
  version: '2.0.0',
  kind: 'processor',
  assets: [300 * MB],
};
const KEYS: Manifest = {
  id: 'vx.lab.keyfinder',
  name: 'Keyfinder',
  version: '0.3.0',
  kind: 'processor',
  capabilities: ['key-detect'],
};
const BUILTIN: Provider = {
  id: 'vx.quarn.builtin.dsp',
  name: 'Quarn DSP',
  version: '1.0.0',
  capabilities: ['bpm-detect', 'key-detect'],
  runtime: 'built-in',
  legalStatus: 'commercial-candidate',
  requiresAcknowledgement: false,
  acknowledged: false,
  detail: { codeLicense: 'GPL-3.0-or-later', author: 'Quarn' },
};
const LAB: Provider = {
  id: 'vx.lab.keyfinder',
  name: 'Keyfinder',
  version: '0.3.0',
  capabilities: ['key-detect'],
  runtime: 'native-sidecar',
  legalStatus: 'evaluation-only',
  requiresAcknowledgement: true,
  acknowledged: false,
  detail: {
    codeLicense: 'MIT',
    author: 'Lab',
    evaluation: {
      status: 'evaluation-only',
      distribution: 'private-lab',
      codeLicense: 'MIT',
      modelLicense: 'CC-BY-NC-4.0',
      dependencyLicenses: ['BSD-3-Clause'],
      termsUrl: 'https://example.invalid/keyfinder',
      noticePath: 'NOTICE.md',
      upstreamRevision: 'abc123',
      acknowledgement: 'Keyfinder is for private evaluation; its key readings may not be used commercially.',
    },
  },
};

async function openPlugins(page: Page) {
  await page.getByRole('button', { name: 'Plugins' }).click();
  await page.getByRole('heading', { level: 1, name: 'Plugins' }).waitFor();
}

const card = (page: Page, name: string) => page.getByRole('article', { name });

test('installing a pack: licence first, then progress in the card and the download list, then the active pack', async () => {
  const stub = await h.core();
  const packs = new PluginPackCore(stub, [ENGINE, STEMS], [BUILTIN]);
  const { page } = await h.open(stub);
  await openPlugins(page);
  const ace = card(page, 'ACE-Step');
  await ace.getByText('Available 1.2.0').waitFor();
  await ace.getByRole('button', { name: 'Install' }).click();

  const dialog = page.getByRole('dialog');
  await dialog.getByRole('heading', { name: 'Read before downloading ACE-Step' }).waitFor();
  expect(stub.callsOf('plugins:install')).toEqual([]);
  await dialog.getByRole('switch', { name: /I have read these terms/ }).click();
  const progressed = packs.waitForProgress(ENGINE.id);
  await dialog.getByRole('button', { name: 'Acknowledge and download' }).click();
  await progressed;

  await ace.getByText('50% · 1.2 GB / 2.3 GB · 1/3').waitFor();
  const downloads = page.getByRole('region', { name: 'Downloads' });
  await downloads.getByText('Downloading 50% · 1.2 GB / 2.3 GB').waitFor();
  await downloads.getByText('1 active').waitFor();
  expect(await ace.getByRole('button', { name: 'Cancel' }).isEnabled()).toBe(true);
  expect(stub.callsOf('plugins:acknowledge-model-license').map((c) => c.args)).toEqual([
    [ENGINE.id, '1.2.0', 'ace-step-3.5b', 'r7'],
  ]);
  expect(stub.callsOf('plugins:install').map((c) => c.args)).toEqual([[ENGINE.id, '1.2.0']]);
  await page.screenshot({ path: `${RESULTS_DIR}/plugins-installing.png` });

  packs.finish(ENGINE.id);
  await ace.getByText('Active 1.2.0').waitFor();
  await ace.getByText(/^Running on port \d+$/).waitFor();
  expect(await ace.getByRole('button', { name: 'Remove' }).isEnabled()).toBe(true);
  expect(await ace.getByRole('progressbar').count()).toBe(0);
  await downloads.getByText('Recent downloads').click();
  await downloads.getByText('Completed').waitFor();
  expect(await page.getByRole('alert').count()).toBe(0);
  await page.screenshot({ path: `${RESULTS_DIR}/plugins-installed.png` });
});

test('a pack whose licence was acknowledged earlier installs without the dialog; closing the dialog installs nothing', async () => {
  const stub = await h.core();
  const packs = new PluginPackCore(stub, [ENGINE]);
  packs.acknowledgements.push({
    pluginId: ENGINE.id,
    model: 'ace-step-3.5b',
    revision: 'r7',
    spdx: 'LicenseRef-ACE',
    acknowledgedAt: 1,
  });
  const { page } = await h.open(stub);
  await openPlugins(page);
  const progressed = packs.waitForProgress(ENGINE.id);
  await card(page, 'ACE-Step').getByRole('button', { name: 'Install' }).click();
  await progressed;
  expect(await page.getByRole('dialog').count()).toBe(0);
  packs.finish(ENGINE.id);
  await card(page, 'ACE-Step').getByText('Active 1.2.0').waitFor();

  // A second stub whose licence is still pending: declining leaves no trace.
  const fresh = await h.core();
  new PluginPackCore(fresh, [ENGINE]);
  const other = await h.open(fresh);
  await openPlugins(other.page);
  const install = card(other.page, 'ACE-Step').getByRole('button', { name: 'Install' });
  await install.click();
  await other.page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
  await other.page.getByRole('dialog').waitFor({ state: 'detached' });
  await expect.poll(() => install.isEnabled(), { timeout: 10_000 }).toBe(true);
  expect(fresh.callsOf('plugins:install')).toEqual([]);
  expect(fresh.callsOf('plugins:acknowledge-model-license')).toEqual([]);
  expect(await other.page.getByRole('alert').count()).toBe(0);
  // Focus goes back to the button that opened the dialog.
  await expect
    .poll(() => other.page.evaluate(() => document.activeElement?.textContent?.trim()), { timeout: 10_000 })
    .toBe('Install');
});

test('cancelling a running install ends it without an error; a second install waits its turn in the queue', async () => {
  const stub = await h.core();
  const packs = new PluginPackCore(stub, [STEMS, { ...ENGINE, modelLicenses: [] }]);
  const { page } = await h.open(stub);
  await openPlugins(page);
  const progressed = packs.waitForProgress(STEMS.id);
  await card(page, 'HTDemucs stems').getByRole('button', { name: 'Install' }).click();
  await progressed;
  await card(page, 'ACE-Step').getByRole('button', { name: 'Install' }).click();
  await card(page, 'ACE-Step').getByText('Queued for download').waitFor();
  const downloads = page.getByRole('region', { name: 'Downloads' });
  await downloads.getByText('2 active').waitFor();

  await card(page, 'HTDemucs stems').getByRole('button', { name: 'Cancel' }).click();
  await card(page, 'HTDemucs stems').getByRole('button', { name: 'Install' }).waitFor();
  // The queued engine moves up and starts.
  await packs.waitForProgress(ENGINE.id);
  await card(page, 'ACE-Step')
    .getByText(/^50% ·/)
    .waitFor();
  await downloads.getByRole('button', { name: 'Cancel download of ACE-Step' }).click();
  await card(page, 'ACE-Step').getByRole('button', { name: 'Install' }).waitFor();
  await downloads.getByText('Recent downloads').click();
  await downloads.getByText('Cancelled').nth(1).waitFor();
  expect(await downloads.getByText('Cancelled').count()).toBe(2);
  expect(await downloads.getByText('1 active').count()).toBe(0);
  expect(await page.getByRole('alert').count()).toBe(0);
  expect(stub.callsOf('plugins:cancel-install').map((c) => c.args)).toEqual([[STEMS.id], [ENGINE.id]]);
});

test('roll back moves to the other installed version; remove takes the pack away; a refused action shows a message', async () => {
  const stub = await h.core();
  const packs = new PluginPackCore(stub, [{ ...ENGINE, version: '1.3.0' }]);
  packs.installed.set(ENGINE.id, { active: '1.2.0', versions: ['1.2.0', '1.3.0'] });
  packs.health[ENGINE.id] = { running: false, port: 0, version: '1.2.0', breakerOpen: true };
  const { page } = await h.open(stub);
  await openPlugins(page);
  const ace = card(page, 'ACE-Step');
  await ace.getByText('Active 1.2.0').waitFor();
  await ace.getByText('Sidecar crashed — not restarting').waitFor();
  // 1.3.0 is installed already: no update, a roll back instead.
  expect(await ace.getByRole('button', { name: 'Update' }).count()).toBe(0);
  await ace.getByRole('button', { name: 'Roll back' }).click();
  await ace.getByText('Active 1.3.0').waitFor();
  await ace.getByRole('button', { name: 'Roll back' }).click();
  await ace.getByText('Active 1.2.0').waitFor();

  packs.installed.set(ENGINE.id, { active: '1.2.0', versions: ['1.2.0'] });
  stub.on('plugins:rollback', {
    ok: false,
    error: 'rollback failed: no other version to roll back to for vx.quarn.engine.acestep',
  });
  await page.getByRole('button', { name: 'Refresh' }).click();
  await ace.getByRole('button', { name: 'Roll back' }).waitFor({ state: 'detached' });

  await ace.getByRole('button', { name: 'Remove' }).click();
  await page.getByRole('alertdialog', { name: 'Remove ACE-Step?' }).getByRole('button', { name: 'Remove' }).click();
  await ace.getByText('Available 1.3.0').waitFor();
  expect(await ace.getByText('Sidecar crashed — not restarting').count()).toBe(0);

  stub.on('plugins:install', { ok: false, error: 'sha256 mismatch for weights.bin' });
  stub.on('plugins:model-licenses', { ok: true, data: [] });
  await ace.getByRole('button', { name: 'Install' }).click();
  const alert = page.getByRole('alert');
  await alert.getByText("That plugin action didn't finish. Try again.").waitFor();
  expect(await alert.getByRole('button', { name: 'Report this' }).count()).toBe(1);
});

test('processor providers have their own cards; a restricted one needs its disclosure acknowledged before it becomes a default', async () => {
  const stub = await h.core();
  const packs = new PluginPackCore(stub, [ENGINE, KEYS], [LAB, BUILTIN]);
  packs.installed.set(KEYS.id, { active: '0.3.0', versions: ['0.3.0'] });
  packs.defaults['bpm-detect'] = BUILTIN.id;
  const { page } = await h.open(stub);
  await openPlugins(page);

  const lab = card(page, 'Keyfinder');
  await lab.getByRole('heading', { level: 2, name: 'Keyfinder' }).waitFor();
  await lab.getByText('0.3.0 · Local native sidecar · Installed on demand').waitFor();
  await lab.getByText('Evaluation only').waitFor();
  const dsp = card(page, 'Quarn DSP');
  expect(await dsp.getByRole('button', { name: 'BPM default' }).getAttribute('aria-pressed')).toBe('true');
  expect(await dsp.getByRole('button', { name: 'Remove' }).count()).toBe(0);
  // The provider pack is not shown a second time as a plug-in card.
  expect(await page.locator('[data-plugin="vx.lab.keyfinder"]').count()).toBe(0);
  await page.getByRole('button', { name: 'Audio analysis' }).click();
  expect(await card(page, 'ACE-Step').count()).toBe(0);
  await page.getByRole('button', { name: 'All plugins' }).click();
  await card(page, 'ACE-Step').waitFor();

  await lab.getByRole('button', { name: 'Select for Key' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByText('Private evaluation disclosure').waitFor();
  await dialog.getByText('Keyfinder is for private evaluation; its key readings may not be used commercially.').waitFor();
  expect(await dialog.getByRole('link', { name: 'Open provider terms' }).getAttribute('href')).toBe(
    'https://example.invalid/keyfinder',
  );
  const enable = dialog.getByRole('button', { name: 'Enable for private evaluation' });
  expect(await enable.isDisabled()).toBe(true);
  await dialog.getByRole('switch').click();
  await page.screenshot({ path: `${RESULTS_DIR}/plugins-provider-disclosure.png` });
  await enable.click();
  await lab.getByRole('button', { name: 'Key default' }).waitFor();
  await lab.getByText('Acknowledged').waitFor();
  expect(stub.callsOf('processors:acknowledge').map((c) => c.args)).toEqual([[LAB.id]]);
  expect(stub.callsOf('processors:set-default').map((c) => c.args)).toEqual([['key-detect', LAB.id]]);
  expect(packs.defaults).toEqual({ 'bpm-detect': BUILTIN.id, 'key-detect': LAB.id });

  await dsp.getByRole('button', { name: 'Details' }).click();
  await dialog.getByText('Audio provider details').waitFor();
  await dialog.getByText('Built into Quarn (worker thread)').waitFor();
  await dialog.getByText('This installed provider has no recorded evaluation disclosure.').waitFor();
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  await page.screenshot({ path: `${RESULTS_DIR}/plugins-screen.png`, fullPage: true });
});

test('the downloads box comes, grows and lists its history in a room of its own: the cards never move', async () => {
  const stub = await h.core();
  const packs = new PluginPackCore(stub, [STEMS, { ...ENGINE, modelLicenses: [] }, KEYS]);
  const { page } = await h.open(stub);
  await openPlugins(page);
  const cards = page.locator('article');
  await card(page, 'Keyfinder').getByText('Available 0.3.0').waitFor();
  const places = () => cards.evaluateAll((els) => els.map((e) => Math.round(e.getBoundingClientRect().top)));
  const before = await places();
  expect(before.length).toBe(3);
  const downloads = page.getByRole('region', { name: 'Downloads' });
  expect(await downloads.count()).toBe(0);

  const progressed = packs.waitForProgress(STEMS.id);
  await card(page, 'HTDemucs stems').getByRole('button', { name: 'Install' }).click();
  await progressed;
  await downloads.getByText('1 active').waitFor();
  expect(await places()).toEqual(before);

  await card(page, 'ACE-Step').getByRole('button', { name: 'Install' }).click();
  await downloads.getByText('2 active').waitFor();
  expect(await places()).toEqual(before);
  await page.screenshot({ path: `${RESULTS_DIR}/plugins-downloads-room.png` });

  await card(page, 'HTDemucs stems').getByRole('button', { name: 'Cancel' }).click();
  await packs.waitForProgress(ENGINE.id);
  packs.finish(ENGINE.id);
  await card(page, 'ACE-Step').getByText('Active 1.2.0').waitFor();
  await downloads.getByText('Recent downloads').click();
  await downloads.getByText('Completed').waitFor();
  expect(await places()).toEqual(before);
});
