// Installs the fake sidecar as a stem separator pack in a profile the harness is given: an
// active "processor" pack that lists "stem-split" and starts the sidecar with "--separator".
import { mkdirSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { FAKE_SIDECAR } from './real_core';

export interface FakeSeparatorOptions {
  id?: string;
  name?: string;
  /** The separator's behaviour (see tests/fake_sidecar/separator.hpp); "ok" by default. */
  mode?: string;
}

export function installFakeSeparator(profile: string, opts: FakeSeparatorOptions = {}): { id: string; name: string } {
  const id = opts.id ?? 'vx.test.splitter';
  const name = opts.name ?? 'Test splitter';
  const version = join(profile, 'plugins', id, '1.0.0');
  mkdirSync(join(version, 'bin'), { recursive: true });
  symlinkSync(FAKE_SIDECAR, join(version, 'bin', 'fake'));
  writeFileSync(
    join(version, 'manifest.json'),
    JSON.stringify({
      id,
      name,
      version: '1.0.0',
      kind: 'processor',
      hostMinVersion: '0.1.0',
      platforms: ['linux'],
      capabilities: ['stem-split'],
      assets: [],
      license: 'MIT',
      author: { name: 'Quarn tests' },
      executable: { bin: 'bin/fake', args: ['--separator', opts.mode ?? 'ok'] },
    }),
  );
  writeFileSync(join(profile, 'plugins', id, 'current.txt'), '1.0.0\n');
  return { id, name };
}
