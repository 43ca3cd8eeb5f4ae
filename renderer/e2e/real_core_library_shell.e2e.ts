// The Library view inside a stand-in shell against the real Core: the song page's export runs
// as a gesture through the shell's checks and the Core's broker (the harness accepts the save
// dialog in a test folder) and the Core writes the file there; a playlist plays all its takes
// through the Core's media route, one after the other.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { openOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';
import { seedLibrary, trackId } from './support/seed_library';

const NIGHT = trackId(1);
const PORCH = trackId(2);
const RAIN = trackId(3);

let root: string;
let saveDir: string;
let core: RealCore;
let app: RealApp;
/** Track ids in the order the page first asked the media route for them. */
const played: string[] = [];

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), 'quarn-e2e-library-shell-'));
  const profile = join(root, 'Quarn');
  saveDir = join(root, 'Exports');
  mkdirSync(saveDir);
  seedLibrary(join(profile, 'tracks'), [
    { id: NIGHT, name: 'Night drive', prompt: 'warm synthwave at night', createdAt: 1_700_000_003_000 },
    { id: PORCH, name: 'Porch blues', prompt: 'slide guitar on a porch', createdAt: 1_700_000_002_000 },
    { id: RAIN, name: 'Rain loop', prompt: 'lo-fi rain beat', createdAt: 1_700_000_001_000 },
  ]);
  core = await startRealCore({ profile, saveDir });
  app = await openOnRealCore(core, { shell: true });
  app.page.setDefaultTimeout(10_000);
  app.page.on('request', (r) => {
    const m = /^http:\/\/quarn-track\.localhost\/([0-9a-z]+)/.exec(r.url());
    if (m && !played.includes(m[1])) played.push(m[1]);
  });
  await app.page.evaluate(() => {
    for (const g of ['songPage', 'exportMenu', 'playlists']) localStorage.setItem(`quarn.gate.${g}`, '1');
  });
  await app.page.reload();
  await app.page.getByRole('button', { name: 'Library' }).click();
  await app.page.getByText('3 shown').waitFor({ timeout: 20_000 });
}, 60_000);

afterAll(async () => {
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
  if (root) rmSync(root, { recursive: true, force: true });
});

/** What ffprobe reads from a file: codec, sample format and the artist tag. */
function probe(path: string): { codec: string; bits: number; artist: string | undefined } {
  const out = execFileSync(
    'ffprobe',
    ['-v', 'error', '-show_entries', 'stream=codec_name,bits_per_sample,bits_per_raw_sample:format_tags', '-of', 'json', path],
    { encoding: 'utf8' },
  );
  const j = JSON.parse(out) as {
    streams: { codec_name: string; bits_per_sample?: number; bits_per_raw_sample?: string }[];
    format: { tags?: Record<string, string> };
  };
  const s = j.streams[0];
  const tags = Object.fromEntries(Object.entries(j.format.tags ?? {}).map(([k, v]) => [k.toLowerCase(), v]));
  return { codec: s.codec_name, bits: Number(s.bits_per_raw_sample ?? 0) || (s.bits_per_sample ?? 0), artist: tags.artist };
}

test('the song page exports a take through the shell, and the Core writes the chosen format', async () => {
  const { page } = app;
  const row = page.getByRole('group', { name: 'Night drive' });
  await row.hover();
  await row.getByRole('button', { name: 'Show details for Night drive' }).click();
  const song = page.locator('.song-page');
  await song.getByRole('heading', { name: 'Night drive' }).waitFor();
  await song.getByRole('group', { name: 'Song actions' }).getByRole('button', { name: 'Export' }).click();
  const panel = song.getByRole('region', { name: 'Export' });
  await panel.getByRole('radio', { name: 'WAV 24-bit' }).waitFor();
  expect(await panel.getByRole('radio', { name: 'WAV 24-bit' }).getAttribute('aria-checked')).toBe('true');

  const cases = [
    { format: 'WAV 16-bit', file: 'Night drive.wav', codec: 'pcm_s16le', bits: 16 },
    { format: 'FLAC 24-bit', file: 'Night drive.flac', codec: 'flac', bits: 24 },
  ];
  await panel.getByRole('textbox', { name: 'Artist' }).fill('  Quarn Tests ');
  for (const c of cases) {
    await panel.getByRole('radio', { name: c.format }).click();
    await panel.getByRole('button', { name: 'Export', exact: true }).click();
    await expect.poll(() => existsSync(join(saveDir, c.file)), { timeout: 20_000 }).toBe(true);
    await panel.getByRole('status').getByText('Exported.', { exact: true }).waitFor();
    expect(probe(join(saveDir, c.file)), c.format).toEqual({ codec: c.codec, bits: c.bits, artist: 'Quarn Tests' });
  }
  // The trimmed artist is kept for the next export.
  expect(await page.evaluate(() => localStorage.getItem('quarn.export.artist'))).toBe('Quarn Tests');
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-song-export.png` });
  await song.getByRole('button', { name: 'Library', exact: true }).click();
  await page.getByText('3 shown').waitFor();
});

test('play all skips a trashed take, plays the rest in order through the media route and stops', async () => {
  const { page } = app;
  const panel = page.getByRole('region', { name: 'Playlists' });
  await panel.getByRole('textbox', { name: 'New playlist name' }).fill('Evening');
  await panel.getByRole('button', { name: 'Create playlist' }).click();
  await panel.getByRole('button', { name: 'Evening (0)' }).waitFor();
  for (const name of ['Rain loop', 'Night drive', 'Porch blues'])
    await page.getByRole('combobox', { name: `Add to playlist: ${name}` }).selectOption({ label: 'Evening' });
  await panel.getByRole('button', { name: 'Evening (3)' }).waitFor();
  // The first take goes to the trash: the playlist keeps its id, but only live takes are listed
  // and played.
  const rain = page.getByRole('group', { name: 'Rain loop' });
  await rain.hover();
  await rain.getByRole('button', { name: 'Move Rain loop to the trash' }).click();
  await page.getByText('2 shown').waitFor();
  await expect
    .poll(() => panel.getByRole('listitem').evaluateAll((els) => els.map((e) => e.querySelector('.name')?.textContent)))
    .toEqual(['Night drive', 'Porch blues']);
  await panel.getByRole('button', { name: 'Evening (3)' }).waitFor();

  played.length = 0;
  await panel.getByRole('button', { name: 'Play all' }).click();
  await expect.poll(() => [...played], { timeout: 20_000 }).toEqual([NIGHT, PORCH]);
  // After the last take ends, play-all is over.
  await panel.getByRole('button', { name: 'Play all' }).waitFor({ timeout: 20_000 });
  expect(played).toEqual([NIGHT, PORCH]);
});
