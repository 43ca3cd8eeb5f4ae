// Skins and mirrored preferences in the real page.
import { createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { expect, test } from 'vitest';
import { useHarness } from './support/fixture';

const h = useHarness();

const rootVar = (n: string) => getComputedStyle(document.documentElement).getPropertyValue(n).trim();

test('a stored skin with an override is applied at start; local values the Core lacks are sent to it', async () => {
  const stub = await h.core();
  const overrides = JSON.stringify({ infernal: { 'color.accent': '#00ff00' } });
  const { page } = await h.open(stub, { storage: { 'quarn.skin': 'infernal', 'quarn.skin.overrides': overrides } });
  await page.locator('.titlebar').waitFor();
  expect(await page.evaluate(() => document.documentElement.dataset.skin)).toBe('infernal');
  expect(await page.evaluate(rootVar, '--color-accent')).toBe('#00ff00');
  // Tokens that refer to the accent follow the override.
  expect(await page.evaluate(rootVar, '--wave-fg')).toBe('#00ff00');
  expect(await page.evaluate(rootVar, '--color-bg-base')).toBe('#0a0204');
  await expect.poll(() => stub.callsOf('renderer-prefs:set').length).toBe(2);
  expect(stub.callsOf('renderer-prefs:set').map((c) => c.args)).toEqual([
    ['quarn.skin', 'infernal'],
    ['quarn.skin.overrides', overrides],
  ]);
});

test('a skin held by the Core replaces the local one before the App is shown', async () => {
  const stub = await h.core();
  stub.on('renderer-prefs:get', { ok: true, data: { 'quarn.skin': 'cathedral', 'quarn.display.v1': 7 } });
  const { page } = await h.open(stub, { storage: { 'quarn.skin': 'light-paper' } });
  await page.locator('.titlebar').waitFor();
  expect(await page.evaluate(() => document.documentElement.dataset.skin)).toBe('cathedral');
  expect(await page.evaluate(() => localStorage.getItem('quarn.skin'))).toBe('cathedral');
  expect(await page.evaluate(rootVar, '--color-accent')).toBe('#d8a13a');
  expect(stub.callsOf('renderer-prefs:set')).toEqual([]);
});

test('an installed skin pack is applied as text; unsafe lines are dropped and remote resources stay blocked', async () => {
  let remote = 0;
  const evil = createServer((_req, res) => {
    remote += 1;
    res.writeHead(200, { 'content-type': 'image/png' }).end();
  });
  await new Promise<void>((resolve) => evil.listen(0, '127.0.0.1', resolve));
  const evilUrl = `http://127.0.0.1:${(evil.address() as AddressInfo).port}`;
  try {
    const stub = await h.core();
    stub.on('skins:list', {
      ok: true,
      data: [
        {
          id: 'neon-pack',
          name: 'Neon',
          version: '1.0.0',
          theme: 'dark',
          tokens: { 'color.accent': '#12ab34', 'color.bg.base': 'red; } body { display: none' },
          css: `.titlebar { background-image: url(${evilUrl}/bg.png); }\n@font-face { font-family: x; src: url(${evilUrl}/f.woff); }\n.titlebar { font-family: x; }\n</style><script>window.__pwned = 1</script>`,
        },
        { id: 'Bad Id', name: 'Bad', version: '1.0.0', tokens: { 'color.accent': '#ffffff' } },
      ],
    });
    const { page } = await h.open(stub, { storage: { 'quarn.skin': 'neon-pack' } });
    await expect.poll(() => page.evaluate(() => document.documentElement.dataset.skin)).toBe('neon-pack');
    expect(await page.evaluate(rootVar, '--color-accent')).toBe('#12ab34');
    // The unsafe token was dropped, so the base colour is still the default.
    expect(await page.evaluate(rootVar, '--color-bg-base')).toBe('#020203');
    const css = await page.evaluate(() => document.getElementById('quarn-installed-skins')!.textContent);
    expect(css).toContain(':root[data-skin="neon-pack"] {\n  --color-accent: #12ab34;\n  color-scheme: dark;\n}');
    expect(css).not.toContain('Bad Id');
    expect(await page.evaluate(() => document.querySelectorAll('script').length)).toBe(1);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    expect(await page.locator('body').isVisible()).toBe(true);
    // Give the page time to try the pack's remote image and font; the policy keeps them out.
    await page.waitForTimeout(500);
    expect(remote).toBe(0);
    const cached = await page.evaluate(() => JSON.parse(localStorage.getItem('quarn.skin.installed') ?? '[]'));
    expect(cached.map((s: { id: string }) => s.id)).toEqual(['neon-pack', 'Bad Id']);
  } finally {
    evil.closeAllConnections();
    await new Promise<void>((resolve) => evil.close(() => resolve()));
  }
});

test('mirrored preference writes reach the Core one after another in the order they were made', async () => {
  const stub = await h.core();
  const arrived: { value: string; start: number; end: number }[] = [];
  stub.on('renderer-prefs:set', async ([, value]) => {
    const start = Date.now();
    const n = arrived.length;
    // The first write is slow and the second fails: neither may reorder or stop later ones.
    await new Promise((r) => setTimeout(r, n === 0 ? 300 : 20));
    arrived.push({ value: String(value), start, end: Date.now() });
    return n === 1 ? { ok: false, error: 'write_failed: disk full' } : { ok: true, data: null };
  });
  const { page } = await h.open(stub);
  await page.getByRole('button', { name: 'Customize player' }).click();
  const panel = page.locator('.player-options .panel');
  for (const name of ['Audio format', 'Waveform', 'Volume', 'Generation status']) {
    await panel.getByRole('switch', { name }).click();
  }
  await expect.poll(() => arrived.length, { timeout: 10_000 }).toBe(4);
  const docs = arrived.map((a) => JSON.parse(a.value).player);
  expect(docs.map((p) => [p.showFormat, p.showWaveform, p.showVolume, p.showQueueStatus])).toEqual([
    [false, true, true, true],
    [false, false, true, true],
    [false, false, false, true],
    [false, false, false, false],
  ]);
  for (let i = 1; i < arrived.length; i++) expect(arrived[i].start).toBeGreaterThanOrEqual(arrived[i - 1].end);
  const local = await page.evaluate(() => JSON.parse(localStorage.getItem('quarn.display.v1')!));
  expect(local.player.showQueueStatus).toBe(false);
  expect(stub.callsOf('renderer-prefs:set').every((c) => c.args[0] === 'quarn.display.v1')).toBe(true);
});
