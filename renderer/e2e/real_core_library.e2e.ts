// The Library view against the real Core over a library seeded on disk: browsing, folders,
// search, inline rename, rating and the liked filter, the detail drawer, the trash, playlists
// exported as M3U files and saved workspaces, each checked against what the Core wrote, and where
// keyboard focus goes when a drawer or dialog closes.
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { callCore, openOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';
import { seedLibrary, trackId } from './support/seed_library';

const NIGHT = trackId(1);
const PORCH = trackId(2);
const RAIN = trackId(3);

let root: string;
let tracks: string;
let core: RealCore;
let app: RealApp;

const call = (channel: string, args: unknown[] = []) => callCore<any>(core, channel, args);

const onDisk = () => JSON.parse(readFileSync(join(tracks, 'library.json'), 'utf8')) as { tracks: any[]; folders: any[] };
const recordOf = (id: string) => onDisk().tracks.find((t) => t.id === id);

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), 'quarn-e2e-library-'));
  const profile = join(root, 'Quarn');
  tracks = join(profile, 'tracks');
  seedLibrary(tracks, [
    { id: NIGHT, name: 'Night drive', prompt: 'warm synthwave at night', createdAt: 1_700_000_003_000, tags: ['synthwave'] },
    { id: PORCH, name: 'Porch blues', prompt: 'slide guitar on a porch', createdAt: 1_700_000_002_000 },
    { id: RAIN, name: 'Rain loop', prompt: 'lo-fi rain beat', createdAt: 1_700_000_001_000 },
  ]);
  core = await startRealCore({ profile });
  app = await openOnRealCore(core);
  app.page.setDefaultTimeout(10_000);
  // The playlist and workspace panels sit behind their gate.
  await app.page.evaluate(() => localStorage.setItem('quarn.gate.playlists', '1'));
  await app.page.reload();
  await app.page.getByRole('button', { name: 'Library' }).click();
  await app.page.getByText('3 shown').waitFor({ timeout: 20_000 });
});

afterAll(async () => {
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
  if (root) rmSync(root, { recursive: true, force: true });
});

const list = (page: Page) => page.getByRole('list', { name: /./ }).filter({ has: page.locator('li[aria-posinset]') });
const names = async (page: Page) =>
  list(page)
    .getByRole('group')
    .evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));

test('the seeded takes are listed newest first, and a search narrows them', async () => {
  const { page } = app;
  expect(await names(page)).toEqual(['Night drive', 'Porch blues', 'Rain loop']);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-library.png` });
  await page.getByRole('searchbox', { name: 'Search tracks' }).fill('porch');
  await page.getByText('1 shown').waitFor();
  expect(await names(page)).toEqual(['Porch blues']);
  await page.getByRole('searchbox', { name: 'Search tracks' }).fill('zzz');
  await page.getByText('No tracks in all tracks match “zzz”.').waitFor();
  await page.getByRole('button', { name: 'Clear search' }).click();
  await page.getByText('3 shown').waitFor();
});

test('a folder is created, a take is filed into it and the folder filters the list', async () => {
  const { page } = app;
  await page.getByLabel('New folder').fill('Demos');
  await page.getByRole('button', { name: 'Add folder' }).click();
  // A new folder is selected at once; nothing is filed there yet.
  await page.getByRole('heading', { name: 'Demos' }).waitFor();
  await page.getByText('No tracks are filed here yet. Choose this folder on any track row.').waitFor();
  await page.getByRole('button', { name: 'View all tracks' }).click();
  await page.getByText('3 shown').waitFor();

  await page.getByRole('combobox', { name: 'Folder for Night drive' }).selectOption({ label: 'Demos' });
  await expect.poll(() => recordOf(NIGHT)?.folderId).toBe(onDisk().folders[0]?.id);
  expect(onDisk().folders.map((f) => f.name)).toEqual(['Demos']);
  const nav = page.getByRole('navigation', { name: 'Library folders' });
  await nav.getByRole('button', { name: /^Demos/ }).click();
  await page.getByText('1 shown').waitFor();
  expect(await names(page)).toEqual(['Night drive']);
  await nav.getByRole('button', { name: /^No folder/ }).click();
  await page.getByText('2 shown').waitFor();
  expect(await names(page)).toEqual(['Porch blues', 'Rain loop']);
  await nav.getByRole('button', { name: /^All tracks/ }).click();
  await page.getByText('3 shown').waitFor();
});

test('a take is renamed in place and the Core keeps the trimmed name', async () => {
  const { page } = app;
  const row = page.getByRole('group', { name: 'Porch blues' });
  await row.hover();
  await row.getByRole('button', { name: 'Rename Porch blues' }).click();
  const input = page.getByRole('textbox', { name: 'Rename Porch blues' });
  await input.fill('  Porch blues, take two ');
  await input.press('Enter');
  await page.getByRole('group', { name: 'Porch blues, take two' }).waitFor();
  // Focus goes back to the row's rename action.
  expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Rename Porch blues, take two');
  expect(recordOf(PORCH).name).toBe('Porch blues, take two');

  // A blank name is refused in the row and nothing is sent.
  const renamed = page.getByRole('group', { name: 'Porch blues, take two' });
  await renamed.getByRole('button', { name: 'Rename Porch blues, take two' }).click();
  await page.getByRole('textbox', { name: 'Rename Porch blues, take two' }).fill('   ');
  await page.keyboard.press('Enter');
  await renamed.getByRole('alert').getByText('Enter a track name.').waitFor();
  await page.keyboard.press('Escape');
  expect(recordOf(PORCH).name).toBe('Porch blues, take two');
});

test('sorted by name, a renamed row stays under the pointer until the user leaves the list', async () => {
  const { page } = app;
  const sortBy = async (order: string) => {
    const view = page.locator('summary[title="Customize Library rows"]');
    await view.click();
    await page.getByRole('combobox', { name: 'Sort tracks' }).selectOption(order);
    await view.click();
  };
  await sortBy('name');
  await expect.poll(() => names(page)).toEqual(['Night drive', 'Porch blues, take two', 'Rain loop']);

  const renameTo = async (from: string, to: string) => {
    const row = page.getByRole('group', { name: from });
    await row.hover();
    await row.getByRole('button', { name: `Rename ${from}` }).click();
    await page.getByRole('textbox', { name: `Rename ${from}` }).fill(to);
    await page.keyboard.press('Enter');
    await page.getByRole('group', { name: to }).waitFor();
  };
  await renameTo('Night drive', 'Zephyr');
  expect(recordOf(NIGHT).name).toBe('Zephyr');
  // The row the user just renamed is still where the pointer is.
  expect(await names(page)).toEqual(['Zephyr', 'Porch blues, take two', 'Rain loop']);
  await page.mouse.move(0, 0);
  // The focus is back on the row's rename action: still in the list, so the places hold.
  expect(await names(page)).toEqual(['Zephyr', 'Porch blues, take two', 'Rain loop']);
  await page.getByRole('searchbox').focus();
  await expect.poll(() => names(page)).toEqual(['Porch blues, take two', 'Rain loop', 'Zephyr']);

  await renameTo('Zephyr', 'Night drive');
  await page.mouse.move(0, 0);
  await page.getByRole('searchbox').focus();
  await sortBy('newest');
  await expect.poll(() => names(page)).toEqual(['Night drive', 'Porch blues, take two', 'Rain loop']);
});

test('liking a take rates it, and the liked and tag filters narrow the list', async () => {
  const { page } = app;
  const row = page.getByRole('group', { name: 'Rain loop' });
  await row.hover();
  const like = row.getByRole('button', { name: 'Like Rain loop', exact: true });
  await like.click();
  await expect.poll(() => like.getAttribute('aria-pressed')).toBe('true');
  expect(recordOf(RAIN).rating).toBe(1);

  const filters = page.getByRole('group', { name: 'Filter takes' });
  await filters.getByLabel('Liked').selectOption('liked');
  await page.getByText('1 shown').waitFor();
  expect(await names(page)).toEqual(['Rain loop']);
  // Filters combine: the liked take does not carry the tag.
  await filters.getByLabel('Tag').selectOption('synthwave');
  await page.getByText('No takes match these filters.').waitFor();
  await filters.getByLabel('Liked').selectOption('');
  await page.getByText('1 shown').waitFor();
  expect(await names(page)).toEqual(['Night drive']);
  await page.getByRole('button', { name: 'Clear 1 filter' }).click();
  await page.getByText('3 shown').waitFor();
});

test('the detail drawer shows the record the Core keeps and gives focus back to the row', async () => {
  const { page } = app;
  const row = page.getByRole('group', { name: 'Night drive' });
  await row.hover();
  const details = row.getByRole('button', { name: 'Show details for Night drive' });
  await details.click();
  const drawer = page.getByRole('dialog', { name: 'Night drive' });
  await drawer.getByRole('heading', { name: 'Durations' }).waitFor();
  expect(await drawer.evaluate((el) => el === document.activeElement)).toBe(true);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-library-drawer.png` });
  await page.keyboard.press('Escape');
  await drawer.waitFor({ state: 'detached' });
  expect(await details.evaluate((el) => el === document.activeElement)).toBe(true);

  // The close button does the same.
  await details.click();
  await drawer.getByRole('button', { name: 'Close track details' }).click();
  await drawer.waitFor({ state: 'detached' });
  expect(await details.evaluate((el) => el === document.activeElement)).toBe(true);
});

test('a take goes to the trash, comes back, and the emptied trash deletes its folder', async () => {
  const { page } = app;
  const row = page.getByRole('group', { name: 'Rain loop' });
  await row.hover();
  await row.getByRole('button', { name: 'Move Rain loop to the trash' }).click();
  await page.getByText('2 shown').waitFor();
  expect(typeof recordOf(RAIN).trashedAt).toBe('number');
  // Focus returns to the heading of the track pane.
  expect(await page.evaluate(() => document.activeElement?.id)).toBe('track-filter-title');

  await page.getByRole('radio', { name: 'Trash' }).click();
  const trashed = page.getByRole('list', { name: 'Trashed takes' });
  await trashed.getByText('Rain loop').waitFor();
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-library-trash.png` });
  await trashed.getByRole('button', { name: 'Restore Rain loop' }).click();
  await page.getByText('The trash is empty. Takes you move to the trash wait here until you empty it.').waitFor();
  expect(recordOf(RAIN).trashedAt).toBeUndefined();

  await page.getByRole('radio', { name: 'Takes' }).click();
  await page.getByText('3 shown').waitFor();
  await page.getByRole('group', { name: 'Rain loop' }).hover();
  await page.getByRole('button', { name: 'Move Rain loop to the trash' }).click();
  await page.getByText('2 shown').waitFor();
  await page.getByRole('radio', { name: 'Trash' }).click();
  await trashed.getByText('Rain loop').waitFor();
  const empty = page.getByRole('button', { name: 'Empty trash' });
  const dialog = page.getByRole('alertdialog', { name: 'Empty the trash?' });
  // Escape keeps the trash and gives focus back to the button that opened the dialog.
  await empty.click();
  await dialog.waitFor();
  expect(await dialog.getByRole('button', { name: 'Cancel' }).evaluate((el) => el === document.activeElement)).toBe(true);
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  expect(await empty.evaluate((el) => el === document.activeElement)).toBe(true);
  await trashed.getByText('Rain loop').waitFor();
  await empty.click();
  await dialog.getByText("This permanently deletes 1 take and their audio files. You can't undo this.").waitFor();
  await dialog.getByRole('button', { name: 'Delete 1 take' }).click();
  await page.getByText('The trash is empty. Takes you move to the trash wait here until you empty it.').waitFor();
  await expect.poll(() => recordOf(RAIN)).toBeUndefined();
  expect(existsSync(join(tracks, RAIN))).toBe(false);
  await page.getByRole('radio', { name: 'Takes' }).click();
  await page.getByText('2 shown').waitFor();
});

test('a playlist is made from a row and exported as an M3U file', async () => {
  const { page } = app;
  const panel = page.getByRole('region', { name: 'Playlists' });
  await panel.getByText('No playlists yet. Name one to start.').waitFor();
  await panel.getByRole('textbox', { name: 'New playlist name' }).fill('Road trip');
  await panel.getByRole('button', { name: 'Create playlist' }).click();
  await panel.getByRole('button', { name: 'Road trip (0)' }).waitFor();
  await panel.getByText('This playlist is empty. Add takes from a track row.').waitFor();

  await page.getByRole('combobox', { name: 'Add to playlist: Night drive' }).selectOption({ label: 'Road trip' });
  await panel.getByText('Added "Night drive" to Road trip.').waitFor();
  await page.getByRole('combobox', { name: 'Add to playlist: Porch blues, take two' }).selectOption({ label: 'Road trip' });
  await panel.getByRole('button', { name: 'Road trip (2)' }).waitFor();
  const items = panel.getByRole('listitem');
  expect(await items.allTextContents()).toEqual([
    expect.stringContaining('Night drive'),
    expect.stringContaining('Porch blues, take two'),
  ]);
  await panel.getByRole('button', { name: 'Move down Night drive' }).click();
  await panel.getByText('Road trip moved to 2 of 2.').waitFor();
  const saved = await call('library:playlists');
  expect(saved.data[0].trackIds).toEqual([PORCH, NIGHT]);

  await panel.getByRole('button', { name: 'Export M3U' }).click();
  const status = panel.getByRole('status');
  await status.getByText(/^Saved 2 takes to .*\.$/).waitFor();
  const path = (await status.textContent())!.replace(/^Saved 2 takes to /, '').replace(/\.$/, '');
  expect(path.startsWith(join(tracks, 'playlists'))).toBe(true);
  const m3u = readFileSync(path, 'utf8');
  expect(m3u.indexOf(PORCH)).toBeGreaterThan(-1);
  expect(m3u.indexOf(PORCH)).toBeLessThan(m3u.indexOf(NIGHT));
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-library-playlist.png` });
});

test('a workspace saves the folder on screen and brings it back', async () => {
  const { page } = app;
  const nav = page.getByRole('navigation', { name: 'Library folders' });
  await nav.getByRole('button', { name: /^Demos/ }).click();
  await page.getByText('1 shown').waitFor();
  const ws = page.getByRole('region', { name: 'Workspaces' });
  await ws.getByRole('textbox', { name: 'Workspace name' }).fill('Demo view');
  await ws.getByRole('button', { name: 'Save as workspace' }).click();
  await ws.getByText('Saved workspace Demo view.').waitFor();
  const stored = await call('library:workspaces');
  expect(stored.data).toEqual([
    expect.objectContaining({ name: 'Demo view', folderIds: [onDisk().folders[0].id], unfiled: false }),
  ]);
  const tabs = ws.getByRole('tablist', { name: 'Workspaces' });
  await tabs.getByRole('tab', { name: 'All' }).click();
  await page.getByText('2 shown').waitFor();
  await tabs.getByRole('tab', { name: 'Demo view' }).click();
  await page.getByRole('heading', { name: 'Demo view' }).waitFor();
  await page.getByText('1 shown').waitFor();
  expect(await nav.getByRole('button', { name: /^Demos/ }).getAttribute('aria-current')).toBe('page');
  // The arrow keys move between tabs and apply them.
  await tabs.getByRole('tab', { name: 'Demo view' }).press('ArrowLeft');
  await page.getByText('2 shown').waitFor();
  expect(await tabs.getByRole('tab', { name: 'All' }).getAttribute('aria-selected')).toBe('true');
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-library-workspace.png` });
});

test('a search typed in a workspace is cleared by "All", which then shows every take', async () => {
  const { page } = app;
  const ws = page.getByRole('region', { name: 'Workspaces' });
  const tabs = ws.getByRole('tablist', { name: 'Workspaces' });
  await tabs.getByRole('tab', { name: 'Demo view' }).click();
  await page.getByText('1 shown').waitFor();
  const search = page.getByRole('searchbox', { name: 'Search tracks' });
  await search.fill('no take is called this');
  await page.getByText('0 shown').waitFor();
  await tabs.getByRole('tab', { name: 'All' }).click();
  await page.getByText('2 shown').waitFor();
  expect(await search.inputValue()).toBe('');
  expect(await page.getByRole('heading', { name: 'All tracks' }).count()).toBe(1);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-library-workspace-all.png` });
});
