import { describe, expect, it, vi } from 'vitest';
import { flush } from '../../test/fakes';
import { buildRows, compareSemver, isRollbackable, isUpdatable, latestVersion, platformSupportError } from './catalog';
import type { Catalog } from '../core/install_records';
import { installChoice, installWithLicences, liveSetupView, timeLabel, type SetupChoice, type SetupView } from './setup';

describe('versions', () => {
  it.each([
    ['1.2.0-beta', '1.2.0', -1],
    ['1.10.0', '1.9.0', 1],
    ['1.2', '1.2.0', -1],
    ['1.2.0', '1.2.0', 0],
    ['2.0.0-rc.2', '2.0.0-rc.1', 1],
    ['x', '0.0.0', 1],
  ])('%s vs %s', (a, b, sign) => {
    expect(Math.sign(compareSemver(a, b))).toBe(sign);
  });
});

describe('catalog rows', () => {
  const catalog: Catalog = {
    plugins: [
      { manifest: { id: 'b.engine', name: 'Beta', version: '1.9.0', kind: 'engine', capabilities: ['key-detect', 'x'] } },
      {
        manifest: { id: 'b.engine', name: 'Beta', version: '1.10.0', kind: 'engine', capabilities: ['bpm-detect', 'key-detect'] },
      },
      { manifest: { id: 'a.native', name: 'alpha', version: '1.0.0', executable: { bin: 'alpha' } } },
    ],
  };

  it('take the latest manifest per id, include installed-only packs, and sort by name', () => {
    const rows = buildRows(
      catalog,
      [
        { id: 'b.engine', activeVersion: '1.9.0', versions: ['1.9.0'] },
        { id: 'z.local', activeVersion: '0.1.0', versions: ['0.1.0', '0.0.9'] },
      ],
      { os: 'linux', arch: 'x64' },
    );
    expect(rows.map((r) => [r.id, r.name, r.kind, r.latest, r.activeVersion])).toEqual([
      ['a.native', 'alpha', 'plugin', '1.0.0', null],
      ['b.engine', 'Beta', 'engine', '1.10.0', '1.9.0'],
      ['z.local', 'z.local', 'plugin', '0.1.0', '0.1.0'],
    ]);
    expect(rows[1].analysisCapabilities).toEqual(['bpm-detect', 'key-detect']);
    expect([isUpdatable(rows[1]), isUpdatable(rows[2]), isRollbackable(rows[2]), isRollbackable(rows[1])]).toEqual([
      true,
      false,
      true,
      false,
    ]);
    expect(rows[0].unavailable).toBe('alpha 1.0.0 is available for Windows x64 only; this computer is Linux x64.');
    expect(latestVersion(catalog, 'b.engine')).toBe('1.10.0');
    expect(latestVersion(catalog, 'nope')).toBeNull();
  });

  it.each([
    { m: { executable: { bin: 'tool.MJS' } }, host: 'linux-x64', error: null },
    { m: {}, host: 'linux-x64', error: null },
    { m: { executable: { bin: 'tool', platforms: [{ bin: 'x' }] } }, host: 'linux-arm64', error: null },
    { m: { platforms: ['linux'] }, host: 'linux-arm64', error: null },
    {
      m: { platforms: ['darwin-arm64', 'win32'] },
      host: 'linux-x64',
      error: 'P 1.0.0 is available for macOS (Apple Silicon), Windows only; this computer is Linux x64.',
    },
    {
      m: { platforms: ['darwin-x64'] },
      host: 'darwin-arm64',
      error: 'P 1.0.0 is available for macOS (Intel) only; this computer is macOS (Apple Silicon).',
    },
    {
      m: { platforms: ['freebsd-x64'] },
      host: 'linux-x64',
      error: 'P 1.0.0 is available for freebsd x64 only; this computer is Linux x64.',
    },
  ])('platform support of $m on $host', ({ m, host, error }) => {
    const [os, arch] = host.split('-');
    expect(platformSupportError({ id: 'p', name: 'P', version: '1.0.0', ...m }, { os, arch })).toBe(error);
  });
});

describe('time label', () => {
  it.each([
    {
      s: 45,
      measured: true,
      label: 'about 45 seconds per 30 seconds of music on a computer like this; the first take is slower',
    },
    { s: 90, measured: false, label: 'about 2 minutes per 30 seconds of music (estimate)' },
    { s: 70, measured: false, label: 'about 1 minute per 30 seconds of music (estimate)' },
    { s: null, measured: true, label: 'Not measured on this kind of computer yet' },
  ])('$s s', ({ s, measured, label }) => {
    expect(timeLabel({ secondsPer30: s, measured })).toBe(label);
  });
});

describe('installing with licences', () => {
  const notices = [
    { model: 'm1', spdx: 'X', summary: 's', termsUrl: 'https://t', revision: 'r1' },
    { model: 'm2', spdx: 'Y', summary: 's', termsUrl: 'https://t', revision: 'r2' },
  ];
  function api(over: Partial<Record<'modelLicenses' | 'acknowledgeModelLicense' | 'install', unknown>> = {}) {
    const log: string[] = [];
    const reply =
      (name: string, value: unknown) =>
      async (...args: unknown[]) => {
        log.push(`${name}:${args.join(',')}`);
        return (typeof value === 'function' ? value(...args) : value) as never;
      };
    return {
      log,
      api: {
        modelLicenses: reply('licences', over.modelLicenses ?? { ok: true, data: notices }),
        acknowledgeModelLicense: reply('ack', over.acknowledgeModelLicense ?? { ok: true, data: null }),
        install: reply('install', over.install ?? { ok: true, data: 'installed' }),
      },
    };
  }

  it('acknowledges every notice in order before installing', async () => {
    const { api: a, log } = api();
    const ask = vi.fn(async () => true);
    await expect(installWithLicences(a, 'e', '1.0.0', ask)).resolves.toEqual({ ok: true, data: 'installed' });
    expect(ask).toHaveBeenCalledWith(notices);
    expect(log).toEqual(['licences:e,1.0.0', 'ack:e,1.0.0,m1,r1', 'ack:e,1.0.0,m2,r2', 'install:e,1.0.0']);
  });

  it('a declined licence acknowledges and downloads nothing', async () => {
    const { api: a, log } = api();
    await expect(installWithLicences(a, 'e', '1', async () => false)).resolves.toEqual({ ok: false, error: 'install cancelled' });
    expect(log).toEqual(['licences:e,1']);
  });

  it('the first failed acknowledgement stops the install; without notices nothing is asked', async () => {
    const failing = api({ acknowledgeModelLicense: { ok: false, error: 'write_failed' } });
    await expect(installWithLicences(failing.api, 'e', '1', async () => true)).resolves.toEqual({
      ok: false,
      error: 'write_failed',
    });
    expect(failing.log.filter((l) => l.startsWith('install'))).toEqual([]);
    const none = api({ modelLicenses: { ok: true, data: [] } });
    const ask = vi.fn();
    await installWithLicences(none.api, 'e', '1', ask);
    expect(ask).not.toHaveBeenCalled();
  });

  const choice: SetupChoice = {
    engineId: 'eng',
    stemsId: 'stems',
    model: 'm',
    quantization: 'q',
    backend: 'cpu',
    secondsPer30: null,
    measured: false,
    licenceNotice: false,
  };

  it('installs the stem pack and reports the engine missing from the catalog', async () => {
    const { api: a, log } = api({ modelLicenses: { ok: true, data: [] } });
    const catalog = { plugins: [{ manifest: { id: 'stems', version: '2.0.0' } }] };
    await expect(installChoice(a, catalog, [], choice, async () => true)).resolves.toEqual({
      ok: true,
      data: { missing: ['eng'] },
    });
    expect(log).toEqual(['licences:stems,2.0.0', 'install:stems,2.0.0']);
  });

  it('skips installed packs and stops at the first failure', async () => {
    const { api: a, log } = api({ modelLicenses: { ok: true, data: [] }, install: { ok: false, error: 'disk full' } });
    const catalog = { plugins: [{ manifest: { id: 'eng', version: '1.0.0' } }, { manifest: { id: 'stems', version: '2.0.0' } }] };
    await expect(installChoice(a, catalog, ['stems'], choice, async () => true)).resolves.toEqual({
      ok: false,
      error: 'disk full',
    });
    expect(log).toEqual(['licences:eng,1.0.0', 'install:eng,1.0.0']);
  });
});

describe('live setup view', () => {
  const view = {
    hardware: 'old',
    installed: [],
    defaultEngine: null,
    recommendation: { headline: 'h', reason: 'r', choice: null, alternatives: [] },
  } as SetupView;

  it('subscribes first and merges a hardware change that arrived before the view', async () => {
    const order: string[] = [];
    let push!: (p: unknown) => void;
    let current: SetupView | null = null;
    let answer!: () => void;
    liveSetupView(
      () => {
        order.push('request');
        return new Promise((resolve) => (answer = () => resolve({ ok: true, data: view })));
      },
      (l) => {
        order.push('subscribe');
        push = l;
        return () => {};
      },
      () => current,
      (v) => (current = v),
      () => {},
    );
    expect(order).toEqual(['subscribe', 'request']);
    push({ hardware: 'new', recommendation: { headline: 'H2' } });
    push({ hardware: 5, recommendation: {} });
    answer();
    await flush();
    expect(current).toMatchObject({ hardware: 'new', recommendation: { headline: 'H2' } });
    push({ hardware: 'newer', recommendation: { headline: 'H3' } });
    expect(current).toMatchObject({ hardware: 'newer', recommendation: { headline: 'H3' } });
  });

  it('reports a failed view', async () => {
    const fail = vi.fn();
    liveSetupView(
      async () => ({ ok: false, error: 'x' }),
      () => () => {},
      () => null,
      () => {},
      fail,
    );
    await flush();
    expect(fail).toHaveBeenCalledWith({ ok: false, error: 'x' });
  });
});
