// The Styles screen against the real Core: a fresh profile shows the twenty curated offers (none
// installable in the app, since none carries file data yet) and an empty library; a PEFT folder
// and a safetensors file picked through the shell are imported behind the disclosure, listed,
// and removed again.
import { mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { openOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';

let root: string;
let profile: string;
let core: RealCore;
let app: RealApp;

// A valid safetensors file: one U8 tensor of `size` bytes.
function safetensors(size: number): Buffer {
  const header = Buffer.from(JSON.stringify({ w: { dtype: 'U8', shape: [size], data_offsets: [0, size] } }));
  const length = Buffer.alloc(8);
  length.writeBigUInt64LE(BigInt(header.length));
  return Buffer.concat([length, header, Buffer.alloc(size, 7)]);
}

async function call(channel: string, args: unknown[] = []): Promise<{ ok: boolean; data?: unknown; error?: string }> {
  const res = await fetch(`${core.core}/v1/ipc/${channel}`, {
    method: 'POST',
    headers: { authorization: `Bearer ${core.token}`, 'content-type': 'application/json' },
    body: JSON.stringify(args),
  });
  return (await res.json()) as { ok: boolean; data?: unknown; error?: string };
}

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), 'quarn-e2e-styles-'));
  profile = join(root, 'Quarn');
  const peft = join(root, 'peft');
  mkdirSync(peft, { recursive: true });
  writeFileSync(join(peft, 'adapter_model.safetensors'), safetensors(4096));
  writeFileSync(join(peft, 'adapter_config.json'), '{"r":8,"lora_alpha":16}');
  const file = join(root, 'glass.safetensors');
  writeFileSync(file, safetensors(2048));
  core = await startRealCore({ profile, pickDir: peft, pickFile: file });
  app = await openOnRealCore(core, { shell: true });
});

afterAll(async () => {
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
  if (root) rmSync(root, { recursive: true, force: true });
});

test('a fresh profile lists the offers and no adapters; the styles index never lacks a handler', async () => {
  expect(await call('adapters:list')).toEqual({ ok: true, data: [] });
  const offers = await call('adapters:offers');
  expect(offers.ok).toBe(true);
  const list = offers.data as { id: string; lane: string; installable: boolean }[];
  expect(list).toHaveLength(20);
  expect(list.slice(0, 8).every((o) => o.lane === 'community')).toBe(true);
  expect(list.every((o) => !o.installable)).toBe(true);
  expect(await call('adapters:install-offer', ['kawaii-future-bass-v1', true])).toEqual({
    ok: false,
    error: 'This community style is not available for in-app installation',
  });
  const index = await call('styles:index');
  expect(index.error ?? '').not.toMatch(/No handler registered/);
});

test('a PEFT folder is imported through the screen, listed and removed', async () => {
  const { page } = app;
  await page.getByRole('button', { name: 'Styles' }).click();
  await page.getByText('20 available').waitFor({ timeout: 20_000 });
  const kawaii = page.getByRole('article', { name: 'Kawaii Future Bass' });
  await kawaii.getByText(/Not installable in the app/).waitFor();
  await page.getByText('Nothing installed yet. Download or import a style above.').waitFor();

  await page.getByRole('button', { name: 'Add local style' }).click();
  await page.getByPlaceholder('e.g. My midnight synth sound').fill('Night folder');
  await page.getByRole('switch', { name: /I understand the risks/ }).click();
  await page.getByRole('button', { name: 'Choose PEFT folder' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByText('Night folder is a community or local style.', { exact: false }).waitFor();
  await dialog.getByRole('switch', { name: /I understand the limits/ }).click();
  await dialog.getByRole('button', { name: 'Choose style file' }).click();

  const card = page.getByRole('article', { name: 'Night folder' });
  await card
    .getByText('Imported')
    .waitFor({ timeout: 20_000 })
    .catch(async (e: unknown) => {
      throw new Error(
        `${String(e)}; alerts: ${JSON.stringify(await page.getByRole('alert').allTextContents())}; ${core.stderr().slice(-2000)}`,
      );
    });
  const listed = (await call('adapters:list')).data as { id: string; format: string }[];
  expect(listed.map((r) => r.format)).toEqual(['peft']);
  expect(readdirSync(join(profile, 'adapters', 'items'))).toEqual([listed[0].id]);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-styles.png` });

  await card.getByRole('button', { name: 'Remove' }).click();
  await page.getByText('Nothing installed yet. Download or import a style above.').waitFor();
  expect(await call('adapters:list')).toEqual({ ok: true, data: [] });
});

test('a safetensors file is imported through the screen with its claims', async () => {
  const { page } = app;
  await page.getByRole('button', { name: 'Add local style' }).click();
  await page.getByPlaceholder('e.g. My midnight synth sound').fill('Glass file');
  await page.getByLabel('Base-model claim').fill('ACE-Step 1.5');
  await page.getByRole('switch', { name: /I understand the risks/ }).click();
  await page.getByRole('button', { name: 'Choose file' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByText('ACE-Step 1.5').waitFor();
  await dialog.getByRole('switch', { name: /I understand the limits/ }).click();
  await dialog.getByRole('button', { name: 'Choose style file' }).click();
  const card = page.getByRole('article', { name: 'Glass file' });
  await card.getByText('ACE-Step 1.5').waitFor({ timeout: 20_000 });
  const listed = (await call('adapters:list')).data as { format: string; claimedBaseModel?: string }[];
  expect(listed).toMatchObject([{ format: 'safetensors', claimedBaseModel: 'ACE-Step 1.5' }]);
  await card.getByRole('button', { name: 'Remove' }).click();
  await page.getByText('Nothing installed yet. Download or import a style above.').waitFor();
});
