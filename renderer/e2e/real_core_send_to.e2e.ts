// The library's "Send to" menu against the real Core with the sibling test program: the menu
// lists the registered sibling, and choosing it hands the take over. The Core launches the
// sibling on demand, pairs with it after the user's yes and sends "track.open"; the sibling
// checks the WAV it is pointed at (RIFF WAVE, size and SHA-256 as the hand-off states them) and
// writes down what it took.
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { callCore, openOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';
import { seedLibrary, trackId } from './support/seed_library';
import { endSibling, SIBLING } from './support/sibling';
import { sineWav } from './support/wav';
import type { ExternalAnalysisView, VexloDelivery, VexloSibling } from '../src/lib/core/channel_records';
import type { ExternalAnalysisRecord } from '../src/lib/core/types';
import { shapeFaults } from '../src/test/declared_shape';

const REPO = new URL('../../', import.meta.url).pathname;
const NIGHT = trackId(1);
const RECORDS = readFileSync(join(REPO, 'renderer/src/lib/core/channel_records.ts'), 'utf8');
const TYPES = readFileSync(join(REPO, 'renderer/src/lib/core/types.ts'), 'utf8');
// An analysis a sibling handed back earlier, kept as the Core keeps it beside the track.
const ANALYSIS: ExternalAnalysisRecord = {
  recordId: trackId(7),
  trackId: NIGHT,
  receivedAt: 1_700_000_010_000,
  handoffId: '0f8fad5b-d9cb-469f-a165-70867728950e',
  correlationId: null,
  sentAt: '2026-01-01T00:00:00.000Z',
  sourceSha256: null,
  tool: { id: 'sib', version: '1' },
  summary: { bpm: 120.5, key: 'A minor' },
  analysisSchema: 'x/1',
  dataBytes: 11,
  reportMarkdown: null,
};

let root: string;
let log: string;
let env: Record<string, string>;
let core: RealCore;
let app: RealApp;

const sibling = (...args: string[]) => spawnSync(SIBLING, args, { env: { ...process.env, ...env }, encoding: 'utf8' });

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), 'quarn-e2e-send-to-'));
  log = join(root, 'sibling.log');
  env = {
    XDG_DATA_HOME: join(root, 'data'),
    XDG_RUNTIME_DIR: join(root, 'run'),
    XDG_CONFIG_HOME: join(root, 'config'),
    QUARN_VEXLO_REGISTER: '1',
    // A launch on demand starts the registered program without arguments: it reads these.
    VEXLO_TEST_SIBLING: `serve --id com.example.sibling --check-wav 1 --log ${log}`,
  };
  mkdirSync(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
  const profile = join(root, 'Quarn');
  seedLibrary(join(profile, 'tracks'), [
    { id: NIGHT, name: 'Night drive', prompt: 'warm synthwave at night', createdAt: 1_700_000_003_000, wav: sineWav(0.5) },
  ]);
  const analyses = join(profile, 'vexlo', 'analysis', NIGHT);
  mkdirSync(analyses, { recursive: true });
  writeFileSync(join(analyses, `${ANALYSIS.recordId}.data.json`), '{"beats":4}');
  writeFileSync(join(analyses, `${ANALYSIS.recordId}.json`), JSON.stringify(ANALYSIS));
  const registered = sibling('register', '--id', 'com.example.sibling');
  expect(registered.status, registered.stderr).toBe(0);
  core = await startRealCore({ profile, vexlo: { answer: 'allow', env } });
  app = await openOnRealCore(core);
  app.page.setDefaultTimeout(20_000);
  await app.page.getByRole('button', { name: 'Library' }).click();
  await app.page.getByText('1 shown').waitFor({ timeout: 20_000 });
});

afterAll(async () => {
  // The sibling the Core launched outlives it, as an application would: ended through its advert.
  if (root) endSibling(root, 'com.example.sibling');
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
  if (root) rmSync(root, { recursive: true, force: true });
});

test('"Send to" lists the sibling and hands the take over', async () => {
  const { page } = app;
  const listed = await callCore<{ id: string; name: string; sendVerbs: string[] }[]>(core, 'vexlo:siblings');
  expect(listed.ok, listed.error).toBe(true);
  expect(listed.data!.map((s) => [s.id, s.name, s.sendVerbs])).toEqual([['com.example.sibling', 'Sib', ['track.open']]]);

  const button = page.getByRole('button', { name: 'Send Night drive to another app' }).first();
  await button.click();
  const item = page.getByRole('menuitem', { name: 'Open in Sib' });
  await item.waitFor();
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-send-to-menu.png` });
  await item.click();
  // The menu closes once the sibling has taken the track.
  await item.waitFor({ state: 'detached', timeout: 60_000 });
  const wav = readFileSync(join(root, 'Quarn', 'tracks', NIGHT, 'audio.wav'));
  const sha = createHash('sha256').update(wav).digest('hex');
  const taken = readFileSync(log, 'utf8')
    .split('\n')
    .filter((l) => l.startsWith('checked '));
  expect(taken).toHaveLength(1);
  expect(taken[0]).toMatch(new RegExp(`^checked [0-9a-f-]{36} ${sha}$`));
  const pending = await callCore<unknown[]>(core, 'vexlo:pending');
  expect(pending.data).toEqual([]);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-send-to.png` });
});

// The sibling list and a hand-off's reply, which the Core builds by hand, are the records the
// page declares for them.
test('the sibling list and a hand-off answer as the page declares them', async () => {
  const listed = await callCore<VexloSibling[]>(core, 'vexlo:siblings');
  expect(listed.ok, listed.error).toBe(true);
  expect(listed.data).toHaveLength(1);
  expect(shapeFaults(listed.data![0], RECORDS, 'VexloSibling')).toEqual([]);
  const sent = await callCore<VexloDelivery>(core, 'vexlo:open-track', [{ siblingId: 'com.example.sibling', trackId: NIGHT }]);
  expect(sent.ok, sent.error).toBe(true);
  expect(shapeFaults(sent.data, RECORDS, 'VexloDelivery')).toEqual([]);
});

// An opened external analysis, which the Core builds by hand around its record, is the view the
// page declares for it.
test('an opened external analysis answers as the page declares it', async () => {
  const opened = await callCore<ExternalAnalysisView>(core, 'track:external-analysis', [
    { trackId: NIGHT, recordId: ANALYSIS.recordId },
  ]);
  expect(opened.ok, opened.error).toBe(true);
  expect(opened.data).toEqual({ record: ANALYSIS, data: { beats: 4 } });
  expect(shapeFaults(opened.data, RECORDS + TYPES, 'ExternalAnalysisView')).toEqual([]);
});
