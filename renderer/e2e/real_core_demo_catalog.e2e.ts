// The demo's catalog (scripts/demo/catalog_server.mjs) against the real Core: served on 127.0.0.1
// and signed with the key it makes when it starts, it verifies under that key and lists the test
// engine and stem separator under the identifiers the set-up recommends, and the test tone
// engine; their pack, the fake sidecar, installs and runs. The test engine's takes can be heard:
// they last the length asked, sound the key and tempo asked and change with the prompt and the
// seed; the tone engine covers, extends and replaces a section of a take the test engine made,
// keeping what lies outside the section frame for frame. The same catalog under another key is refused: the
// demo passes its key through the Core's catalog key override and weakens no check.
import { spawn, type ChildProcess } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { afterAll, beforeAll, expect, test } from 'vitest';
import type { DeriveAnswer } from '../src/lib/core/types';
import { shapeFaults } from '../src/test/declared_shape';
import { CatalogService } from './support/catalog_service';
import { FAKE_SIDECAR, PROGRAM_VERSION, callCore, startRealCore, type RealCore } from './support/real_core';

const SERVER = new URL('../../scripts/demo/catalog_server.mjs', import.meta.url).pathname;
const ENGINE = 'vx.quarn.engine.ralvox-ace';
const SEPARATOR = 'vx.quarn.processor.stems-demucs';
const TONE = 'vx.quarn.engine.demo-tone';
const TYPES = readFileSync(new URL('../src/lib/core/types.ts', import.meta.url), 'utf8');

interface Served {
  base: string;
  keyFile: string;
  caFile: string;
}
interface Manifest {
  id: string;
  name: string;
  kind: string;
  hostMinVersion: string;
  capabilities: string[];
  assets: { path: string; sha256: string; bytes: number; executable?: boolean }[];
  executable: { bin: string; args: string[] };
}

let dir: string;
let server: ChildProcess;
let served: Served;
let core: RealCore | undefined;
let other: CatalogService | undefined;

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), 'quarn-e2e-demo-'));
  server = spawn('node', [SERVER, '--dir', dir, '--sidecar', FAKE_SIDECAR, '--version', PROGRAM_VERSION], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const line = await new Promise<string>((resolve, reject) => {
    createInterface({ input: server.stdout! }).once('line', resolve);
    server.once('exit', (code) => reject(new Error(`the demo catalog ended (${code}) before it served`)));
  });
  served = JSON.parse(line) as Served;
});

afterAll(async () => {
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
  await other?.stop();
  if (server && server.exitCode === null) {
    const exited = new Promise((resolve) => server.once('exit', resolve));
    server.kill('SIGTERM');
    await exited;
  }
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('the demo catalog verifies under its own key, offers the test packs, and its engine installs and runs', async () => {
  // Only the public key and the certificate are left on disk.
  expect(readFileSync(served.keyFile, 'utf8')).toMatch(/^-----BEGIN PUBLIC KEY-----\n/);
  expect(readFileSync(served.caFile, 'utf8')).toMatch(/^-----BEGIN CERTIFICATE-----\n/);
  core = await startRealCore({ catalog: served, enginePollMs: 50 });

  const listed = await callCore<{ plugins: { manifest: Manifest }[] }>(core, 'catalog:list');
  expect(listed.ok, listed.error).toBe(true);
  const manifests = listed.data!.plugins.map((p) => p.manifest);
  expect(manifests.map((m) => [m.id, m.kind])).toEqual([
    [ENGINE, 'engine'],
    ['vx.quarn.engine.acestep', 'engine'],
    [TONE, 'engine'],
    [SEPARATOR, 'processor'],
  ]);
  const program = readFileSync(FAKE_SIDECAR);
  for (const m of manifests.filter((x) => x.id !== TONE)) {
    // Every pack runs on this program: its first file is the fake sidecar; a first-generation
    // engine also carries a weights file for each of its models, which a recipe names by its digest.
    expect(m.hostMinVersion).toBe(PROGRAM_VERSION);
    const models = m.kind === 'engine' ? ['acestep-v15-xl-turbo', 'acestep-v15-turbo', 'acestep-v15-sft'] : [];
    expect(m.assets).toEqual([
      expect.objectContaining({
        path: 'bin/fake',
        executable: true,
        bytes: program.length,
        sha256: createHash('sha256').update(program).digest('hex'),
      }),
      ...models.map((name) => {
        const weights = Buffer.from(`demo weights of ${name}\n`);
        return expect.objectContaining({
          path: `models/${name}.safetensors`,
          bytes: weights.length,
          sha256: createHash('sha256').update(weights).digest('hex'),
        });
      }),
    ]);
  }
  expect(manifests.find((m) => m.id === ENGINE)!.executable.args).toEqual(['--ace', 'audible']);
  // The tone engine's pack carries its signed descriptor beside the program.
  const tone = manifests.find((m) => m.id === TONE)!;
  expect(tone.assets.map((a) => a.path)).toEqual(['bin/fake', 'engine.json']);
  expect(tone.executable.args).toEqual(['--engine-v2', 'engine.json']);
  const separator = manifests.find((m) => m.id === SEPARATOR)!;
  expect(separator.capabilities).toEqual(['stem-split']);
  expect(separator.executable.args).toEqual(['--separator', 'ok']);

  // The set-up recommends a pack the catalog offers (none on a computer below the minimum).
  const view = await callCore<{ recommendation: { choice: { engineId: string; stemsId: string } | null } }>(core, 'setup:view');
  const choice = view.data!.recommendation.choice;
  if (choice) {
    expect(manifests.map((m) => m.id)).toContain(choice.engineId);
    expect(choice.stemsId).toBe(SEPARATOR);
  }

  const installed = await callCore<{ id: string; activeVersion: string }>(core, 'plugins:install', [ENGINE, '1.0.0']);
  expect(installed.ok, installed.error).toBe(true);
  expect(installed.data).toEqual({ id: ENGINE, activeVersion: '1.0.0', versions: ['1.0.0'] });
  await expect
    .poll(async () => (await callCore<{ id: string | null; running: boolean }>(core!, 'engine:info')).data, {
      timeout: 30_000,
      interval: 250,
    })
    .toMatchObject({ id: ENGINE, running: true });
});

// The take's samples as the Core serves them: its length and its level.
async function heard(c: RealCore, trackId: string): Promise<{ seconds: number; rmsDb: number; bytes: Buffer }> {
  const res = await fetch(`${c.core}/v1/media/track/${encodeURIComponent(trackId)}`, {
    headers: { authorization: `Bearer ${c.token}` },
  });
  expect(res.status).toBe(200);
  const bytes = Buffer.from(await res.arrayBuffer());
  expect(bytes.toString('latin1', 0, 4) + bytes.toString('latin1', 8, 12)).toBe('RIFFWAVE');
  let at = 12;
  let channels = 0;
  let rate = 0;
  let bits = 0;
  while (at + 8 <= bytes.length) {
    const id = bytes.toString('latin1', at, at + 4);
    const size = bytes.readUInt32LE(at + 4);
    if (id === 'fmt ') {
      channels = bytes.readUInt16LE(at + 10);
      rate = bytes.readUInt32LE(at + 12);
      bits = bytes.readUInt16LE(at + 22);
    } else if (id === 'data') {
      expect(bits).toBe(16);
      const samples = Math.floor(Math.min(size, bytes.length - at - 8) / 2);
      let sum = 0;
      for (let i = 0; i < samples; i++) sum += (bytes.readInt16LE(at + 8 + 2 * i) / 32768) ** 2;
      const rms = Math.sqrt(sum / Math.max(1, samples));
      return { seconds: samples / channels / rate, rmsDb: 20 * Math.log10(rms || 1e-12), bytes };
    }
    at += 8 + size + (size % 2);
  }
  throw new Error('no data chunk');
}

async function take(c: RealCore, request: Record<string, unknown>): Promise<string> {
  const before = ((await callCore<{ entries: unknown[] }>(c, 'queue:snapshot')).data?.entries ?? []).length;
  const queued = await callCore(c, 'queue:enqueue', [request]);
  expect(queued.ok, queued.error).toBe(true);
  return trackOfEntry(c, before);
}

// The track of the queue's entry at `index`, once it is done.
async function trackOfEntry(c: RealCore, index: number): Promise<string> {
  type Entry = { status: string; error?: unknown; job?: { result?: { trackId?: string } } };
  let id: string | undefined;
  await expect
    .poll(
      async () => {
        const e = ((await callCore<{ entries: Entry[] }>(c, 'queue:snapshot')).data?.entries ?? [])[index];
        id = e?.job?.result?.trackId;
        // A failed take says why.
        return e?.status === 'failed' ? `failed: ${JSON.stringify(e.error)}` : e?.status;
      },
      { timeout: 60_000, interval: 250 },
    )
    .toBe('done');
  return id!;
}

test("the test engine's takes last the length asked and follow the prompt and the seed", async () => {
  // The engine installed and running from the first test.
  expect(core).toBeDefined();
  const c = core!;
  const made = [];
  for (const [prompt, seed] of [
    ['demo porch blues', 3],
    ['demo porch blues', 4],
    ['demo glass rain', 3],
  ] as const) {
    const id = await take(c, {
      prompt,
      durationSec: 7,
      seed,
      preset: 'turbo-validated',
      config: { synthModel: 'acestep-v15-turbo' },
    });
    made.push(await heard(c, id));
  }
  for (const h of made) {
    expect(Math.abs(h.seconds - 7)).toBeLessThan(0.05);
    // Far above silence (digital silence reads -240 dB here).
    expect(h.rmsDb).toBeGreaterThan(-20);
  }
  // Another seed, or another prompt, is another take.
  expect(made[0].bytes.equals(made[1].bytes)).toBe(false);
  expect(made[0].bytes.equals(made[2].bytes)).toBe(false);
  // The take's name comes from the prompt.
  const names = ((await callCore<{ name: string }[]>(c, 'library:list')).data ?? []).map((t) => t.name);
  expect(names.some((n) => n.toLowerCase().includes('glass rain'))).toBe(true);
}, 120_000);

// The frames of a 16-bit WAV's data chunk from `from` to `to` seconds.
function frames(h: { bytes: Buffer }, from: number, to: number): Buffer {
  let at = 12;
  let block = 0;
  let rate = 0;
  while (at + 8 <= h.bytes.length) {
    const id = h.bytes.toString('latin1', at, at + 4);
    const size = h.bytes.readUInt32LE(at + 4);
    if (id === 'fmt ') {
      rate = h.bytes.readUInt32LE(at + 12);
      block = h.bytes.readUInt16LE(at + 20);
    } else if (id === 'data') {
      const data = h.bytes.subarray(at + 8, at + 8 + size);
      return data.subarray(Math.round(from * rate) * block, Math.min(data.length, Math.round(to * rate) * block));
    }
    at += 8 + size + (size % 2);
  }
  throw new Error('no data chunk');
}

test("the test tone engine covers, extends and replaces a section of the test engine's take, keeping the rest as it was", async () => {
  const c = core!;
  // A newcomer's first take, made by the test engine the set-up installs, in the key and tempo
  // asked: the Core's detectors find both.
  const source = await take(c, {
    prompt: 'demo tone source',
    durationSec: 16,
    seed: 5,
    preset: 'turbo-validated',
    config: { synthModel: 'acestep-v15-turbo', bpm: 90, keyscale: 'A minor' },
  });
  const sourceHeard = await heard(c, source);
  expect(Math.abs(sourceHeard.seconds - 16)).toBeLessThan(0.05);
  type Row = { id: string; detected?: { bpm?: number; keyPitchClass?: string; keyMode?: string } };
  await expect
    .poll(
      async () => {
        const d = ((await callCore<Row[]>(c, 'library:list')).data ?? []).find((t) => t.id === source)?.detected;
        return d?.bpm !== undefined && d.keyPitchClass !== undefined ? [Math.round(d.bpm), d.keyPitchClass, d.keyMode] : null;
      },
      { timeout: 60_000, interval: 250 },
    )
    .toEqual([90, 'A', 'minor']);

  // Then the tone engine is installed and chosen; the take keeps the test engine's preset, which
  // the tone engine does not declare, and the dialogs send it as it is.
  const installed = await callCore(c, 'plugins:install', [TONE, '1.0.0']);
  expect(installed.ok, installed.error).toBe(true);
  const selected = await callCore(c, 'engine:select', [TONE]);
  expect(selected.ok, selected.error).toBe(true);
  const lineage = await callCore<{ sourceSha256: string }>(c, 'library:lineage', [source]);
  expect(lineage.ok, lineage.error).toBe(true);
  const sha = lineage.data!.sourceSha256;
  const from = { sourceTrackId: source, sourceSha256: sha, sourceDurationSec: 16, preset: 'turbo-validated', seed: 5 };
  const requests: [string, Record<string, unknown>][] = [
    ['generation:cover', { ...from, strength: 0.5, prompt: 'demo brass band' }],
    ['generation:extend', { ...from, region: { startSec: 16, endSec: 20 }, prompt: 'demo more of it' }],
    ['generation:repaint', { ...from, region: { startSec: 7, endSec: 13 }, prompt: 'demo new bridge' }],
  ];
  const made: Record<string, Awaited<ReturnType<typeof heard>>> = {};
  for (const [channel, request] of requests) {
    const before = ((await callCore<{ entries: unknown[] }>(c, 'queue:snapshot')).data?.entries ?? []).length;
    const r = await callCore<DeriveAnswer>(c, channel, [request]);
    expect(r.ok, `${channel}: ${r.error}`).toBe(true);
    // The plan is the record the page declares for it, tagged by status, and its recipe names the
    // tone engine's own profile.
    const { status, ...plan } = r.data!;
    expect(status, `${channel}: ${JSON.stringify(r.data)}`).toBe('planned');
    expect(shapeFaults(plan, TYPES, 'DerivePlan'), channel).toEqual([]);
    expect((plan as { recipe: { profileId: string } }).recipe.profileId, channel).toBe('studio');
    made[channel] = await heard(c, await trackOfEntry(c, before));
    expect(made[channel].rmsDb, channel).toBeGreaterThan(-20);
  }
  // The extension adds its seconds after the take, which it keeps as it was.
  const extended = made['generation:extend'];
  expect(Math.abs(extended.seconds - 20)).toBeLessThan(0.05);
  expect(frames(extended, 0, 16).equals(frames(sourceHeard, 0, 16))).toBe(true);
  // The replaced section is new; before and after it the take is as it was, frame for frame.
  const replaced = made['generation:repaint'];
  expect(Math.abs(replaced.seconds - 16)).toBeLessThan(0.05);
  expect(frames(replaced, 0, 7).equals(frames(sourceHeard, 0, 7))).toBe(true);
  expect(frames(replaced, 13, 16).equals(frames(sourceHeard, 13, 16))).toBe(true);
  expect(frames(replaced, 7, 13).equals(frames(sourceHeard, 7, 13))).toBe(false);
  expect(Math.abs(made['generation:cover'].seconds - 16)).toBeLessThan(0.05);
}, 240_000);

test('the same catalog under another key is refused', async () => {
  other = await CatalogService.start();
  const stranger = await startRealCore({ catalog: { base: served.base, keyFile: other.keyFile, caFile: served.caFile } });
  try {
    expect(await callCore(stranger, 'catalog:list')).toEqual({ ok: false, error: 'catalog signature verification failed' });
    const install = await callCore(stranger, 'plugins:install', [ENGINE, '1.0.0']);
    expect(install).toEqual({ ok: false, error: 'catalog signature verification failed' });
  } finally {
    expect(await stranger.stop(), stranger.stderr()).toBe(0);
  }
});
