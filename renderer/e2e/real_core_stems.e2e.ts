// The stems section against the real Core: a profile with the fake engine (for a take to split)
// and the harness's stem separator pack, which the fake sidecar runs. The take is split from the
// drawer while the section polls the job, the finished set's stems are played from the Core's
// stem media route (the audio elements' state and times are checked, not the sound), the lanes
// are mixed into a new library take, and the set is deleted again. With the switches a demo
// profile starts with (the song page among them, so a row opens its song page and never the
// drawer), another take is split and played from its song page's Stems.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { fakeEngineProfile } from './support/fake_engine';
import { buildHarness } from './support/harness_build';
import { callCore, openOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';

let root: string;
let core: RealCore;
let app: RealApp;
// The harness's separator pack.
const SEPARATOR = 'vx.test.stems';

type Row = { id: string; name: string };
type Job = { status: string; stage?: string; progress: number };
type AudioState = { paused: boolean; time: number; src: string };

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), 'quarn-e2e-stems-'));
  const { profile } = fakeEngineProfile(root, { id: 'vx.test.tone', name: 'Test engine', longTakes: true });
  core = await startRealCore({ profile, dist: await buildHarness(), stemSeparator: 'ok', enginePollMs: 50 });
  app = await openOnRealCore(core);
  // The shell's media form and gesture command: stem media addresses in the loopback host form
  // go to the Core's stem media route with the session token, as the shell's scheme handler
  // forwards them; gestures are recorded.
  await app.context.addInitScript(() => {
    const log: { cmd: string; args: unknown }[] = [];
    const w = window as unknown as Record<string, unknown>;
    w.__shellLog = log;
    w.__WEVO__ = {
      core: {
        invoke: async (cmd: string, args?: Record<string, unknown>) => {
          log.push({ cmd, args: args ?? null });
          return cmd === 'core_gesture' ? { ok: true, data: null } : null;
        },
        convertFileSrc: (path: string, scheme: string) => `http://${scheme}.localhost/${path}`,
      },
      event: { listen: async () => () => {} },
    };
  });
  await app.context.route(/^http:\/\/quarn-stem\.localhost\//, async (route) => {
    const path = new URL(route.request().url()).pathname;
    const range = route.request().headers()['range'];
    const res = await fetch(`${core.core}/v1/media/stem${path}`, {
      headers: { authorization: `Bearer ${core.token}`, ...(range ? { range } : {}) },
    });
    const headers: Record<string, string> = {};
    for (const h of ['content-type', 'content-length', 'content-range', 'accept-ranges']) {
      const v = res.headers.get(h);
      if (v !== null) headers[h] = v;
    }
    await route.fulfill({ status: res.status, headers, body: Buffer.from(await res.arrayBuffer()) });
  });
}, 120_000);

afterAll(async () => {
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
  if (root) rmSync(root, { recursive: true, force: true });
});

/** Queues a take on the fake engine and answers its library row once it has landed there. */
async function makeTake(prompt = 'slow porch blues'): Promise<Row> {
  const listed = async () => (await callCore<Row[]>(core, 'library:list')).data ?? [];
  const known = new Set((await listed()).map((r) => r.id));
  const queued = await callCore(core, 'queue:enqueue', [{ prompt, durationSec: 6, seed: 3, preset: 'turbo-validated' }]);
  expect(queued.ok, queued.error).toBe(true);
  const fresh = async () => (await listed()).filter((r) => !known.has(r.id));
  await expect.poll(async () => (await fresh()).length, { timeout: 60_000, interval: 250 }).toBe(1);
  return (await fresh())[0];
}

test('a take is split from the drawer, its stems play in step and mix into a new take', { timeout: 180_000 }, async () => {
  const take = await makeTake();
  // The stem host starts with the engine boot; its snapshot then lists the separator as ready.
  await expect
    .poll(
      async () => {
        const r = await callCore<{ providers: { id: string; ready: boolean }[] }>(core, 'stems:snapshot');
        return r.ok ? r.data!.providers.map((p) => [p.id, p.ready]) : r.error;
      },
      { timeout: 30_000, interval: 500 },
    )
    .toEqual([[SEPARATOR, true]]);

  const { page } = app;
  await page.reload();
  const jobs: Job[] = [];
  page.on('response', async (r) => {
    // The bridge encodes the channel name in the path.
    if (decodeURIComponent(r.url()).split('/v1/ipc/')[1] !== 'stems:track') return;
    const body = (await r.json().catch(() => null)) as { ok: boolean; data?: { job?: Job } } | null;
    if (body?.ok && body.data?.job) jobs.push(body.data.job);
  });
  await page.waitForFunction(() => '__addDrawerOpener' in window);
  await page.evaluate(
    ([id, label]) =>
      (window as unknown as { __addDrawerOpener(i: string, l: string): Promise<void> }).__addDrawerOpener(id, label),
    [take.id, 'Open take'],
  );
  await page.getByRole('button', { name: 'Open take' }).click();
  const drawer = page.getByRole('dialog', { name: take.name });
  const stems = drawer.getByRole('region', { name: 'Stems' });
  await stems.getByText('Split this track into separate instrument stems.').waitFor({ timeout: 20_000 });
  expect(await stems.getByRole('combobox', { name: 'Stem separator' }).inputValue()).toBe(SEPARATOR);

  await stems.getByRole('button', { name: 'Split stems' }).click();
  // The split's reply carries the queued job: the progress card shows at once.
  await stems.getByRole('status').first().waitFor();
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-stems-progress.png` });
  const play = stems.getByRole('button', { name: 'Play stems' });
  await play.waitFor({ timeout: 60_000 });
  expect(jobs.length).toBeGreaterThan(0);
  expect(jobs.at(-1)!.status).toBe('done');
  expect(jobs.some((j) => j.status === 'running' || j.status === 'queued')).toBe(true);
  const lanes = ['Vocals', 'Drums', 'Bass', 'Other'];
  for (const label of lanes) await stems.getByRole('button', { name: `Solo ${label}` }).waitFor();
  const set = (await callCore<{ sets: { id: string; stems: { role: string }[] }[] }>(core, 'stems:track', [take.id])).data!
    .sets[0];
  expect(set.stems.map((s) => s.role)).toEqual(['stem.vocals', 'stem.drums', 'stem.bass', 'stem.other']);

  // Every stem is loaded from the Core before playing starts; then all play from one position.
  const audios = () =>
    stems.evaluate((el) =>
      [...el.querySelectorAll('audio')].map((a) => ({ paused: a.paused, time: a.currentTime, src: a.src })),
    ) as Promise<AudioState[]>;
  expect((await audios()).map((a) => a.src)).toEqual(
    set.stems.map((s) => `http://quarn-stem.localhost/${take.id}/${set.id}/${s.role}`),
  );
  await expect.poll(() => play.isEnabled(), { timeout: 20_000 }).toBe(true);
  await play.click();
  await stems.getByRole('button', { name: 'Pause stems' }).waitFor();
  await expect.poll(async () => (await audios())[0].time, { timeout: 10_000 }).toBeGreaterThan(0.5);
  const playing = await audios();
  expect(playing.every((a) => !a.paused)).toBe(true);
  const times = playing.map((a) => a.time);
  expect(Math.max(...times) - Math.min(...times)).toBeLessThan(0.15);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-stems-playing.png` });
  await stems.getByRole('button', { name: 'Pause stems' }).click();
  expect((await audios()).every((a) => a.paused)).toBe(true);

  // The faders go to the mix: vocals muted, drums panned left.
  await stems.getByRole('button', { name: 'Mute Vocals' }).click();
  await stems.getByRole('slider', { name: 'Drums pan' }).focus();
  await page.keyboard.press('PageDown');
  await stems.getByRole('button', { name: 'Render mix' }).click();
  await stems.getByText(/^Mix saved as a new take, /).waitFor({ timeout: 30_000 });
  const rows = (await callCore<Row[]>(core, 'library:list')).data!;
  expect(rows.map((r) => r.name).sort()).toEqual([take.name, `${take.name} (stem mix)`].sort());

  // Deleting the set asks first, then the section offers a new split.
  await stems.getByRole('button', { name: 'Delete stems' }).click();
  await stems.getByRole('button', { name: 'Delete', exact: true }).click();
  await stems.getByRole('button', { name: 'Split stems' }).waitFor({ timeout: 10_000 });
  expect((await callCore<{ sets: unknown[] }>(core, 'stems:track', [take.id])).data!.sets).toEqual([]);
});

test(
  "with a demo profile's first switches, a take is split and its stems play from its song page",
  { timeout: 180_000 },
  async () => {
    const take = await makeTake('night market brass');
    const { page } = app;
    // A newcomer's page on a profile the demo starts: every preview switch is turned on at once.
    await page.addInitScript(() => {
      (window as unknown as Record<string, unknown>).__QUARN_PREVIEWS_ON__ = true;
    });
    await page.evaluate(() => localStorage.clear());
    await page.reload();
    await page.getByRole('button', { name: 'Library', exact: true }).click();
    expect(await page.evaluate(() => localStorage.getItem('quarn.gate.songPage'))).toBe('1');
    const row = page.getByRole('group', { name: take.name, exact: true });
    await row.hover();
    await row.getByRole('button', { name: `Show details for ${take.name}` }).click();
    const song = page.locator('.song-page');
    await song.getByRole('heading', { name: take.name }).waitFor();
    expect(await page.getByRole('dialog').count()).toBe(0);
    const actions = song.getByRole('group', { name: 'Song actions' });

    // Before the split, the export panel says there are no stems to export.
    await actions.getByRole('button', { name: 'Export', exact: true }).click();
    const exportPanel = song.getByRole('region', { name: 'Export' });
    const zip = exportPanel.getByRole('button', { name: 'Export stems (.zip)' });
    await exportPanel.getByText('No stems yet: split this take first', { exact: true }).waitFor();
    expect(await zip.isDisabled()).toBe(true);

    const stemsAction = actions.getByRole('button', { name: 'Stems' });
    expect(await stemsAction.isEnabled()).toBe(true);
    await stemsAction.click();
    const stems = song.getByRole('region', { name: 'Stems' });
    await stems.getByRole('button', { name: 'Split stems' }).click();
    const play = stems.getByRole('button', { name: 'Play stems' });
    await play.waitFor({ timeout: 60_000 });
    for (const label of ['Vocals', 'Drums', 'Bass', 'Other'])
      await stems.getByRole('button', { name: `Solo ${label}` }).waitFor();
    await expect.poll(() => play.isEnabled(), { timeout: 20_000 }).toBe(true);
    await play.click();
    await stems.getByRole('button', { name: 'Pause stems' }).waitFor();
    const audios = () =>
      stems.evaluate((el) =>
        [...el.querySelectorAll('audio')].map((a) => ({ paused: a.paused, time: a.currentTime })),
      ) as Promise<Omit<AudioState, 'src'>[]>;
    await expect.poll(async () => (await audios())[0].time, { timeout: 10_000 }).toBeGreaterThan(0.5);
    expect((await audios()).map((a) => a.paused)).toEqual([false, false, false, false]);
    await page.screenshot({ path: `${RESULTS_DIR}/real-core-song-page-stems.png` });
    await stems.getByRole('button', { name: 'Pause stems' }).click();

    // The export panel now offers the split's stems.
    await expect.poll(() => zip.isEnabled(), { timeout: 10_000 }).toBe(true);
    expect(await exportPanel.getByText('No stems yet: split this take first', { exact: true }).count()).toBe(0);
    const sets = (await callCore<{ sets: { stems: unknown[] }[] }>(core, 'stems:track', [take.id])).data!.sets;
    expect(sets.map((s) => s.stems.length)).toEqual([4]);
  },
);
