// The personas panel against the real Core: a persona folder written on disk before the Core
// starts is listed by the panel, renamed (the Core rewrites its document) and deleted behind the
// dialog (the store moves the folder into its trash).
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { callCore, openOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';

// Persona ids take the track-id form: 26 lower-case Crockford base-32 digits.
const ID = '01hf7yat00pppppppppppppppp';
const SOURCE = '01hf7yat00ssssssssssssssss';

let root: string;
let store: string;
let core: RealCore;
let app: RealApp;

function writePersona(personas: string): void {
  const folder = join(personas, ID);
  mkdirSync(folder, { recursive: true });
  const doc = {
    schema: 1,
    id: ID,
    name: 'Night drive',
    createdAt: 1_700_000_000_000,
    sourceTrackId: SOURCE,
    styleChips: ['synthwave', 'warm pads'],
    seedPolicy: 'fixed',
    vocalDescription: 'breathy alto',
    recipe: { schema: 1, engine: 'vx.quarn.engine.acestep', model: 'turbo', seed: 42, prompt: 'night drive', license: '' },
    label: 'keeps the feel, not a voice clone',
  };
  writeFileSync(join(folder, 'persona.json'), `${JSON.stringify(doc, null, 2)}\n`);
}

const call = (channel: string, args: unknown[] = []) => callCore<unknown>(core, channel, args);

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), 'quarn-e2e-personas-'));
  const profile = join(root, 'Quarn');
  // The persona store lives in the track library's folder of the profile.
  store = join(profile, 'tracks', 'personas');
  writePersona(store);
  core = await startRealCore({ profile });
  app = await openOnRealCore(core);
});

afterAll(async () => {
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
  if (root) rmSync(root, { recursive: true, force: true });
});

test('a persona on disk is listed, renamed and deleted through the panel', async () => {
  const { page } = app;
  await page.getByRole('button', { name: 'Styles' }).click();
  const panel = page.getByRole('region', { name: 'Personas' });
  const night = panel.getByRole('article', { name: 'Night drive' });
  await night.getByText('Seed fixed · breathy alto').waitFor({ timeout: 20_000 });
  expect(await night.getByRole('listitem').allTextContents()).toEqual(['synthwave', 'warm pads']);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-personas.png` });

  await night.getByRole('button', { name: 'Rename' }).click();
  await panel.getByRole('textbox', { name: 'Persona name' }).fill('  Midnight drive ');
  await page.keyboard.press('Enter');
  const midnight = panel.getByRole('article', { name: 'Midnight drive' });
  await midnight.getByRole('heading', { name: 'Midnight drive' }).waitFor();
  // The Core trimmed the name and rewrote the document.
  const got = await call('personas:get', [ID]);
  expect(got).toMatchObject({ ok: true, data: { id: ID, name: 'Midnight drive' } });
  const onDisk = JSON.parse(readFileSync(join(store, ID, 'persona.json'), 'utf8')) as { name: string; styleChips: string[] };
  expect([onDisk.name, onDisk.styleChips]).toEqual(['Midnight drive', ['synthwave', 'warm pads']]);

  await midnight.getByRole('button', { name: 'Delete' }).click();
  const dialog = page.getByRole('alertdialog');
  await dialog.getByRole('heading', { name: 'Delete Midnight drive?' }).waitFor();
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-personas-delete.png` });
  await dialog.getByRole('button', { name: 'Delete persona' }).click();
  await panel.getByText('Persona deleted.').waitFor();
  expect(await midnight.count()).toBe(0);
  // The folder moved into the store's trash, under its id and the time of the delete.
  expect(existsSync(join(store, ID))).toBe(false);
  const trashed = readdirSync(join(store, '.trash'));
  expect(trashed).toHaveLength(1);
  expect(trashed[0]).toMatch(new RegExp(`^${ID}-\\d+$`));
  expect(JSON.parse(readFileSync(join(store, '.trash', trashed[0], 'persona.json'), 'utf8')).name).toBe('Midnight drive');
  expect(await call('personas:list')).toEqual({ ok: true, data: [] });
  expect(await call('personas:get', [ID])).toEqual({ ok: true, data: null });
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-personas-deleted.png` });
});
