// A profile for the real Core whose active engine pack is the fake sidecar speaking the
// first-generation engine protocol. The sidecar writes one line per engine request into its
// folder, and while the file "hold" exists there no take yields its result, so a test can keep
// takes running and let them finish when it has seen what it wants.
import { createHash } from 'node:crypto';
import { chmodSync, copyFileSync, mkdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { FAKE_SIDECAR, PROGRAM_VERSION } from './real_core';

export const FAKE_ENGINE_ID = 'vx.quarn.engine.acestep';

export interface FakeEngineOptions {
  /** The pack id (the engine the Core knows); the first-generation engine id by default. */
  id?: string;
  /** The pack's display name. */
  name?: string;
  /** Start with takes held (see `hold`). */
  held?: boolean;
  /** Install the second-generation engine instead (its signed descriptor offers the derive
   * operations: cover, extend and inpaint). Holding takes applies to the first generation only. */
  secondGeneration?: boolean;
  /** First-generation takes last 60 s instead of 1, for a test that plays one and pauses it: playing
   * cannot reach the end first, however slowly the machine runs the steps between. */
  longTakes?: boolean;
  /** The lowest program version the pack runs on; this program's own by default. */
  hostMinVersion?: string;
}

const V2_DESCRIPTOR = new URL('../../../tests/fake_sidecar/engine_v2_descriptor.json', import.meta.url).pathname;

export interface FakeEngineProfile {
  /** The profile folder to hand to the harness. */
  profile: string;
  /** The fake engine's own folder ("requests.jsonl", "hold"). */
  aceDir: string;
  id: string;
  /** Keeps every take running until `release`. */
  hold(): void;
  release(): void;
}

/** Writes `root`/Quarn with the fake sidecar installed and active as an engine pack. */
export function fakeEngineProfile(root: string, opts: FakeEngineOptions = {}): FakeEngineProfile {
  const id = opts.id ?? FAKE_ENGINE_ID;
  const profile = join(root, 'Quarn');
  const aceDir = join(root, 'ace');
  const version = join(profile, 'plugins', id, '1.0.0');
  mkdirSync(join(version, 'bin'), { recursive: true });
  mkdirSync(aceDir, { recursive: true });
  symlinkSync(FAKE_SIDECAR, join(version, 'bin', 'fake'));
  writeFileSync(
    join(version, 'manifest.json'),
    JSON.stringify({
      id,
      name: opts.name ?? 'Fake engine',
      version: '1.0.0',
      kind: 'engine',
      hostMinVersion: opts.hostMinVersion ?? PROGRAM_VERSION,
      platforms: ['linux'],
      capabilities: [],
      assets: [],
      license: 'MIT',
      author: { name: 'Quarn tests' },
      executable: opts.secondGeneration
        ? { bin: 'bin/fake', args: ['--engine-v2', 'engine.json'] }
        : { bin: 'bin/fake', args: ['--ace', opts.longTakes ? 'ok,long' : 'ok', '--ace-dir', aceDir] },
      ...(opts.secondGeneration
        ? { engine: { protocolVersion: 2, descriptorAsset: 'engine.json', execution: 'local-sidecar' } }
        : {}),
    }),
  );
  if (opts.secondGeneration) copyFileSync(V2_DESCRIPTOR, join(version, 'engine.json'));
  writeFileSync(join(profile, 'plugins', id, 'current.txt'), '1.0.0\n');
  const holdFile = join(aceDir, 'hold');
  const prepared: FakeEngineProfile = {
    profile,
    aceDir,
    id,
    hold: () => writeFileSync(holdFile, 'hold'),
    release: () => rmSync(holdFile, { force: true }),
  };
  if (opts.held) prepared.hold();
  return prepared;
}

/** The engine pack the compatibility proof accepts: the fake sidecar as the signed ACE-Step 0.1.4
 * pack's executable, named and hashed in the manifest, with the pack's exact arguments. Writes
 * `root`/Quarn and returns that profile folder. */
export function proofEngineProfile(root: string): string {
  const profile = join(root, 'Quarn');
  const version = join(profile, 'plugins', FAKE_ENGINE_ID, '0.1.4');
  mkdirSync(version, { recursive: true });
  const exe = join(version, 'ace-server.exe');
  copyFileSync(FAKE_SIDECAR, exe);
  chmodSync(exe, 0o700);
  const bytes = readFileSync(exe);
  writeFileSync(
    join(version, 'manifest.json'),
    JSON.stringify({
      id: FAKE_ENGINE_ID,
      name: 'ACE-Step',
      version: '0.1.4',
      kind: 'engine',
      hostMinVersion: PROGRAM_VERSION,
      platforms: ['linux'],
      capabilities: [],
      assets: [
        { path: 'ace-server.exe', sha256: createHash('sha256').update(bytes).digest('hex'), bytes: bytes.length, sources: [] },
      ],
      license: 'MIT',
      author: { name: 'Quarn tests' },
      executable: { bin: 'ace-server.exe', args: ['--models', '.', '--host', '127.0.0.1', '--keep-loaded'] },
    }),
  );
  writeFileSync(join(profile, 'plugins', FAKE_ENGINE_ID, 'current.txt'), '0.1.4\n');
  return profile;
}
