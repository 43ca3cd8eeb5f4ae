// The Library view against a stub Core: a library of ten thousand takes stays a short list in
// the page while it scrolls, row gestures travel through the shell, and a take is sent to
// another app from its row.
import { expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { useHarness } from './support/fixture';

const h = useHarness();

const take = (i: number) => ({
  id: `01J${String(i).padStart(23, '0')}`,
  name: `Take ${i + 1}`,
  prompt: i % 2 ? 'dusty boom bap' : 'warm synthwave',
  createdAt: 1_700_000_000_000 - i * 1000,
  rating: 0,
  format: 'wav',
  tags: [],
  durationSec: 30 + (i % 200),
  detected: { bpm: 80 + (i % 90), keyPitchClass: 'A', keyMode: i % 3 ? 'minor' : 'major' },
});

test('ten thousand takes scroll with a bounded number of rows in the page', async () => {
  const stub = await h.core();
  const tracks = Array.from({ length: 10_000 }, (_, i) => take(i));
  stub.on('library:filter', { ok: true, data: tracks }).on('library:tagCounts', { ok: true, data: [] });
  const app = await h.open(stub);
  const { page } = app;
  await page.getByRole('button', { name: 'Library' }).click();
  await page.getByText('10000 shown').waitFor();
  const list = page.getByRole('list', { name: 'All tracks' });
  const items = list.locator(':scope > li');
  await items.first().waitFor();
  await page.screenshot({ path: `${RESULTS_DIR}/library-10000.png` });
  const counts = [await items.count()];
  expect(await items.first().getAttribute('aria-setsize')).toBe('10000');
  expect(await items.first().getAttribute('aria-posinset')).toBe('1');

  const scroller = page.locator('.list-scroll');
  for (const top of [5_000, 250_000, 700_000, 10_000_000]) {
    await scroller.evaluate((el, y) => {
      el.scrollTop = y;
      el.dispatchEvent(new Event('scroll'));
    }, top);
    await page.waitForFunction((y) => {
      const first = document.querySelector('.tracks > li');
      const at = Number(first?.getAttribute('aria-posinset') ?? 0);
      return y === 0 || at > 1;
    }, top);
    counts.push(await items.count());
  }
  // The last take is in the page at the bottom, and no more than a screenful of rows ever is.
  await list.getByRole('group', { name: 'Take 10000' }).waitFor();
  expect(await items.last().getAttribute('aria-posinset')).toBe('10000');
  expect(Math.max(...counts)).toBeLessThanOrEqual(30);
  await page.screenshot({ path: `${RESULTS_DIR}/library-10000-bottom.png` });

  // Search narrows the same list; the count follows it.
  await page.getByRole('searchbox', { name: 'Search tracks' }).fill('Take 9999');
  await page.getByText('1 shown').waitFor();
  expect(await items.count()).toBe(1);
});

test('show in folder and drag out go to the shell as gestures', async () => {
  const stub = await h.core();
  stub.on('library:filter', { ok: true, data: [take(0)] }).on('library:tagCounts', { ok: true, data: [] });
  const app = await h.open(stub, {
    shell: { gestures: { 'library:reveal': { ok: true, data: null }, 'library:dragOut': { ok: true, data: null } } },
  });
  const { page } = app;
  await page.getByRole('button', { name: 'Library' }).click();
  const row = page.getByRole('group', { name: 'Take 1' });
  await row.hover();
  await row.getByRole('button', { name: 'Show Take 1 in its folder' }).click();
  await row.locator('.meta').dragTo(page.getByRole('heading', { name: 'All tracks' }));
  await expect
    .poll(async () =>
      (await app.shellLog())
        .filter((c) => c.cmd === 'core_gesture')
        .map((c) => (c.args as { channel: string; args: unknown[] }).channel),
    )
    .toEqual(['library:reveal', 'library:dragOut']);
  const gestures = (await app.shellLog()).filter((c) => c.cmd === 'core_gesture');
  expect(gestures.map((c) => (c.args as { args: unknown[] }).args)).toEqual([[take(0).id], [take(0).id]]);
});

test('a take with every fact keeps its tag field and folder picker inside its row', async () => {
  const full = {
    ...take(0),
    name: 'second walk, slow bells — 84748653',
    durationSec: 30,
    preset: 'turbo-validated',
    config: { bpm: 90, keyscale: 'A minor' },
    detected: { bpm: 89.6, keyPitchClass: 'A', keyMode: 'minor' },
  };
  const stub = await h.core();
  stub.on('library:filter', { ok: true, data: [full, take(1)] }).on('library:tagCounts', { ok: true, data: [] });
  const { page } = await h.open(stub);
  await page.getByRole('button', { name: 'Library' }).click();
  const row = page.getByRole('group', { name: full.name, exact: true });
  await row.getByText('A minor target').waitFor();
  await page.screenshot({ path: `${RESULTS_DIR}/library-row-every-fact.png` });
  // Each control lies inside the row's box, and a click at its middle reaches it.
  const box = (await row.boundingBox())!;
  for (const control of [
    row.getByRole('textbox', { name: `Add a tag to ${full.name}` }),
    row.getByRole('combobox', { name: `Folder for ${full.name}` }),
  ]) {
    const label = (await control.getAttribute('aria-label')) ?? '';
    const b = (await control.boundingBox())!;
    expect(b.y + b.height, label).toBeLessThanOrEqual(box.y + box.height);
    expect(b.x + b.width, label).toBeLessThanOrEqual(box.x + box.width);
    const hit = await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.getAttribute('aria-label') ?? null, {
      x: b.x + b.width / 2,
      y: b.y + b.height / 2,
    });
    expect(hit).toBe(label);
  }
  // The facts stay on one line beside the picker.
  const tops = await row
    .locator('.meta .badge, .meta .duration, .meta .date, .meta select')
    .evaluateAll((els) => els.map((e) => Math.round(e.getBoundingClientRect().top + e.getBoundingClientRect().height / 2)));
  expect(new Set(tops).size, JSON.stringify(tops)).toBe(1);
});

const detail = (i: number) => ({
  ok: true as const,
  data: {
    track: take(i),
    provenance: 'recorded',
    generation: { request: { prompt: `recorded prompt ${i + 1}`, durationSec: 12, preset: 'hq' } },
  },
});

test('details open the drawer, and remix takes the recorded request to Create', async () => {
  const stub = await h.core();
  stub
    .on('library:filter', { ok: true, data: [take(0), take(1)] })
    .on('library:tagCounts', { ok: true, data: [] })
    .on('library:detail', ([id]) => detail(id === take(1).id ? 1 : 0));
  const app = await h.open(stub);
  const { page } = app;
  await page.getByRole('button', { name: 'Library' }).click();
  const row = page.getByRole('group', { name: 'Take 1', exact: true });
  await row.hover();
  await row.getByRole('button', { name: 'Show details for Take 1' }).click();
  const drawer = page.getByRole('dialog');
  await drawer.waitFor();
  await page.screenshot({ path: `${RESULTS_DIR}/library-drawer.png` });
  await drawer.getByRole('button', { name: 'Close track details' }).click();
  await drawer.waitFor({ state: 'detached' });

  const second = page.getByRole('group', { name: 'Take 2' });
  await second.hover();
  await second.getByRole('button', { name: 'Remix Take 2' }).click();
  await page.locator('[data-view="generate"]:not([hidden])').waitFor();
  const asked = stub.callsOf('library:detail').map((c) => c.args);
  expect(asked.at(-1)).toEqual([take(1).id, false]);
});

test('with the song page on, details open the take there and Back returns to the list', async () => {
  const stub = await h.core();
  stub
    .on('library:filter', { ok: true, data: [take(0), take(1)] })
    .on('library:tagCounts', { ok: true, data: [] })
    .on('library:detail', ([id]) => detail(id === take(1).id ? 1 : 0));
  const app = await h.open(stub, { storage: { 'quarn.gate.songPage': '1' } });
  const { page } = app;
  await page.getByRole('button', { name: 'Library' }).click();
  const row = page.getByRole('group', { name: 'Take 2' });
  await row.hover();
  await row.getByRole('button', { name: 'Show details for Take 2' }).click();
  const song = page.locator('.song-page');
  await song.getByRole('heading', { name: 'Take 2' }).waitFor();
  expect(await page.getByRole('navigation', { name: 'Library folders' }).isVisible()).toBe(false);
  expect(await page.getByRole('dialog').count()).toBe(0);
  await song.getByRole('button', { name: 'Library' }).click();
  await page.getByRole('navigation', { name: 'Library folders' }).waitFor();
  expect(await song.count()).toBe(0);
  expect(await page.getByText('2 shown').isVisible()).toBe(true);
});

test('send to lists the sibling apps that open tracks, shows a refusal and closes once sent', async () => {
  const stub = await h.core();
  let refuse = true;
  stub
    .on('library:filter', { ok: true, data: [take(0), take(1)] })
    .on('library:tagCounts', { ok: true, data: [] })
    .on('vexlo:siblings', {
      ok: true,
      data: [
        { id: 'vx.studio', name: 'Studio', sendVerbs: ['track.open'] },
        { id: 'vx.notes', name: 'Notes', sendVerbs: [] },
      ],
    })
    .on('vexlo:open-track', () =>
      refuse ? { ok: false, error: 'scope_denied: track.open is not granted' } : { ok: true, data: { accepted: true } },
    );
  const app = await h.open(stub);
  const { page } = app;
  await page.getByRole('button', { name: 'Library' }).click();
  const row = page.getByRole('group', { name: 'Take 1', exact: true });
  await row.hover();
  const button = row.getByRole('button', { name: 'Send Take 1 to another app' });
  await button.click();
  const menu = row.getByRole('menu');
  // Only the app that can open a track is offered.
  expect(await menu.getByRole('menuitem').allTextContents()).toEqual(['Open in Studio']);
  const asked = stub.callsOf('vexlo:siblings').length;
  expect(await button.getAttribute('aria-expanded')).toBe('true');
  await menu.getByRole('menuitem', { name: 'Open in Studio' }).click();
  await menu
    .getByRole('alert')
    .getByText("Studio isn't allowed to do that. Connect it again in Settings > Audio analysis.")
    .waitFor();
  await page.keyboard.press('Escape');
  await menu.waitFor({ state: 'detached' });

  refuse = false;
  await button.click();
  expect(await menu.getByRole('alert').count()).toBe(0);
  await menu.getByRole('menuitem', { name: 'Open in Studio' }).click();
  await menu.waitFor({ state: 'detached' });
  expect(stub.callsOf('vexlo:open-track').map((c) => c.args)).toEqual([
    [{ siblingId: 'vx.studio', trackId: take(0).id }],
    [{ siblingId: 'vx.studio', trackId: take(0).id }],
  ]);
  // Every menu opened within half a minute uses the same list of targets.
  const second = page.getByRole('group', { name: 'Take 2' });
  await second.hover();
  await second.getByRole('button', { name: 'Send Take 2 to another app' }).click();
  await second.getByRole('menuitem', { name: 'Open in Studio' }).waitFor();
  expect(stub.callsOf('vexlo:siblings')).toHaveLength(asked);
});
