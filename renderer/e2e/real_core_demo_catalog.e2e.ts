// The demo's catalog (scripts/demo/catalog_server.mjs) against the real Core: served on 127.0.0.1
// and signed with the key it makes when it starts, it verifies under that key and lists the test
// engine and stem separator under the identifiers the set-up recommends; their pack, the fake
// sidecar, installs and runs. The same catalog under another key is refused: the demo passes its
// key through the Core's catalog key override and weakens no check.
import { spawn, type ChildProcess } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { CatalogService } from './support/catalog_service';
import { FAKE_SIDECAR, PROGRAM_VERSION, callCore, startRealCore, type RealCore } from './support/real_core';

const SERVER = new URL('../../scripts/demo/catalog_server.mjs', import.meta.url).pathname;
const ENGINE = 'vx.quarn.engine.ralvox-ace';
const SEPARATOR = 'vx.quarn.processor.stems-demucs';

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
  core = await startRealCore({ catalog: served });

  const listed = await callCore<{ plugins: { manifest: Manifest }[] }>(core, 'catalog:list');
  expect(listed.ok, listed.error).toBe(true);
  const manifests = listed.data!.plugins.map((p) => p.manifest);
  expect(manifests.map((m) => [m.id, m.kind])).toEqual([
    [ENGINE, 'engine'],
    ['vx.quarn.engine.acestep', 'engine'],
    [SEPARATOR, 'processor'],
  ]);
  const program = readFileSync(FAKE_SIDECAR);
  for (const m of manifests) {
    // Every pack runs on this program: its first file is the fake sidecar; an engine also carries
    // a weights file for each of its models, which a recipe names by its digest.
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
  expect(manifests.find((m) => m.id === ENGINE)!.executable.args).toEqual(['--ace', 'ok']);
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
