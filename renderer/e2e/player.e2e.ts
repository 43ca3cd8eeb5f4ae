// The player in a real browser: media through the loopback host form of the track scheme,
// forwarded to the Core's media route; seeking with byte ranges; keyboard control.
import { expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { useHarness } from './support/fixture';
import { buildHarness } from './support/harness_build';
import { sineWav } from './support/wav';

const h = useHarness(buildHarness);

const TRACKS = ['a', 'b', 'c'].map((x, i) => ({
  id: `01hx${x}`,
  name: `Take ${x.toUpperCase()}`,
  prompt: '',
  createdAt: 1_700_000_000_000 - i,
  rating: 0,
  format: 'wav',
  tags: [],
  durationSec: 300,
  audio: { codec: 'pcm', sampleRateHz: 8000, channels: 1, bitsPerSample: 16 },
  config: { bpm: 120, keyscale: ' A minor ' },
}));

type Win = { __player: { select(t: unknown, autoplay: boolean): void; libraryTracks: unknown[]; phase: string } };

async function start() {
  const stub = await h.core();
  stub.on('library:filter', { ok: true, data: TRACKS });
  stub.media.set('01hxa', sineWav(300));
  stub.mediaDelayMs = 100;
  const app = await h.open(stub, { shell: { localhostMedia: true } });
  const { page } = app;
  await expect.poll(() => page.evaluate(() => (window as unknown as Win).__player.libraryTracks.length)).toBe(3);
  await page.evaluate(() => {
    const p = (window as unknown as Win).__player;
    p.select(p.libraryTracks[0], false);
  });
  await expect.poll(() => page.locator('.transport .times').textContent(), { timeout: 10_000 }).toBe('0:00 / 5:00');
  return { stub, app, page };
}

test('the transport shows the selected take and its neighbours; seeking asks the Core for the right bytes', async () => {
  const { stub, page } = await start();
  expect(await page.locator('.transport .name').textContent()).toBe('Take A');
  expect(await page.locator('.transport .meta').textContent()).toContain('WAV · 8 kHz · mono · 16-bit PCM');
  expect(await page.locator('.transport .target').allTextContents()).toEqual(['120 BPM target', 'A minor target']);
  expect(await page.getByRole('button', { name: 'Play next track, Take B' }).getAttribute('title')).toBe('Next: Take B');
  expect(await page.getByRole('button', { name: 'Previous track' }).isDisabled()).toBe(true);

  const first = stub.mediaRequests[0];
  expect(first).toMatchObject({ id: '01hxa', method: 'GET', range: 'bytes=0-' });
  await expect.poll(() => stub.callsOf('library:media-observed').length).toBe(1);
  expect(stub.callsOf('library:media-observed')[0].args).toEqual([
    '01hxa',
    { durationSec: 300, seekable: true, seekableStartSec: 0, seekableEndSec: 300 },
  ]);

  const before = stub.mediaRequests.length;
  // A click at 250 s of the 300 s rail (half a second past, so rounding to pixels keeps 4:10).
  const seek = page.getByRole('slider', { name: 'Seek Take A' });
  const rail = (await seek.boundingBox())!;
  await page.mouse.click(rail.x + (rail.width * 250.5) / 300, rail.y + rail.height / 2);
  await expect.poll(() => page.locator('.transport .times').textContent(), { timeout: 10_000 }).toBe('4:10 / 5:00');
  // 250 s of 8 kHz 16-bit mono lies 4,000,000 bytes into the data, far past what was buffered:
  // the element asks for the bytes from (about) there on.
  const target = 44 + 250 * 16_000;
  const startsAfterSeek = () =>
    stub.mediaRequests.slice(before).map((r) => Number(/^bytes=(\d+)-$/.exec(r.range ?? '')?.[1] ?? -1));
  await expect.poll(() => startsAfterSeek().some((s) => s > target - 64 * 1024 && s <= target), { timeout: 10_000 }).toBe(true);
  expect(stub.mediaRequests.every((r) => r.range !== null && /^bytes=\d+-$/.test(r.range))).toBe(true);
  await expect.poll(() => page.evaluate(() => (window as unknown as Win).__player.phase)).toBe('paused');
  // One observation per load, however many media events repeat it.
  expect(stub.callsOf('library:media-observed').length).toBe(1);
});

test('Space and m control playback from the page but not from a focused control', async () => {
  const { page } = await start();
  await page.getByRole('button', { name: 'Play Take A' }).click();
  // Loading the media can take a while on a busy machine.
  await expect.poll(() => page.evaluate(() => (window as unknown as Win).__player.phase), { timeout: 20_000 }).toBe('playing');
  await page.screenshot({ path: `${RESULTS_DIR}/player-playing.png` });

  await page.locator('main').click();
  await page.keyboard.press('Space');
  await expect.poll(() => page.getByRole('button', { name: 'Play Take A' }).count()).toBe(1);
  await page.keyboard.press('m');
  expect(await page.getByRole('button', { name: 'Unmute' }).getAttribute('aria-pressed')).toBe('true');
  await page.keyboard.press('Shift+M');
  expect(await page.getByRole('button', { name: 'Mute' }).getAttribute('aria-pressed')).toBe('false');
  await page.keyboard.press('Control+Space');
  expect(await page.getByRole('button', { name: 'Play Take A' }).count()).toBe(1);

  // Keys aimed at a control belong to the control.
  await page.getByRole('combobox', { name: 'Playback speed' }).focus();
  await page.keyboard.press('m');
  expect(await page.getByRole('button', { name: 'Mute' }).count()).toBe(1);
  await page.locator('main').click();
  await page.keyboard.press('Space');
  await expect.poll(() => page.getByRole('button', { name: 'Pause Take A' }).count(), { timeout: 20_000 }).toBe(1);
});
