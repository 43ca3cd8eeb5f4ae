// The diagnostics card against the real Core: the level the user presses is the level the Core
// keeps in the profile's "diag-level" file, and when the Core cannot save it the card says so and
// shows the level that is really in force.
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { callCore, openOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';

let core: RealCore;
let app: RealApp;

const call = (channel: string, args: unknown[] = []) => callCore<unknown>(core, channel, args);

beforeAll(async () => {
  core = await startRealCore();
  app = await openOnRealCore(core);
});

afterAll(async () => {
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
});

test('a chosen level is saved by the Core, and a level the Core could not save is reported', async () => {
  const { page } = app;
  const file = join(core.profile, 'diag-level');
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('button', { name: /^Diagnostics/ }).click();
  const card = page.getByRole('region', { name: 'Diagnostics' });
  const level = (name: string) => card.getByRole('button', { name: new RegExp(`^${name}`) });
  await expect.poll(() => level('Off').getAttribute('aria-pressed'), { timeout: 20_000 }).toBe('true');
  expect(existsSync(file)).toBe(false);

  await level('Errors only').click();
  await card.getByLabel('Note (optional — what went wrong?)').waitFor();
  await expect.poll(() => (existsSync(file) ? readFileSync(file, 'utf8') : null)).toBe('errors');
  expect(await call('diag:getLevel')).toEqual({ ok: true, data: 'errors' });
  expect(await card.getByRole('alert').count()).toBe(0);

  // A folder where the level file should be: the Core can neither write nor read the level, so
  // it refuses the choice and holds "off".
  rmSync(file);
  mkdirSync(file);
  writeFileSync(join(file, 'kept'), '');
  await level('Verbose').click();
  const alert = card.getByRole('alert');
  await alert.getByText("Quarn couldn't save the diagnostics level. It is still Off.").waitFor({ timeout: 20_000 });
  expect(await level('Off').getAttribute('aria-pressed')).toBe('true');
  expect(await level('Verbose').getAttribute('aria-pressed')).toBe('false');
  expect(await card.getByLabel('Note (optional — what went wrong?)').count()).toBe(0);
  const refused = await call('diag:setLevel', ['verbose']);
  expect(refused.ok).toBe(false);
  expect(refused.error).toMatch(/^could not save the diagnostics level: /);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-diagnostics-not-saved.png`, fullPage: true });

  // Once the file can be written again the same choice is saved and the message goes. The card
  // shows a choice at once and clears its message before the Core has saved it, so the file is
  // waited for, and the card is read once the page has read the level back.
  rmSync(file, { recursive: true });
  const readBack = page.waitForResponse((r) => decodeURIComponent(r.url()).split('/v1/ipc/')[1] === 'diag:getLevel');
  await level('Verbose').click();
  await expect.poll(() => (existsSync(file) ? readFileSync(file, 'utf8') : null), { timeout: 20_000 }).toBe('verbose');
  await (await readBack).finished();
  await expect.poll(() => level('Verbose').getAttribute('aria-pressed'), { timeout: 20_000 }).toBe('true');
  await alert.waitFor({ state: 'detached' });
  expect(await call('diag:getLevel')).toEqual({ ok: true, data: 'verbose' });
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-diagnostics-verbose.png`, fullPage: true });
});
