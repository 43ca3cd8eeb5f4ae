// The Settings diagnostics section against the real Core: below the diagnostics card, the engine
// compatibility gate runs a consented proof of one imported adapter against the fake engine
// installed as the exact signed ACE-Step pack. The user's consent is the harness's confirming
// user; the gate shows the run's progress and its result, and the proof is saved in the profile.
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { proofEngineProfile } from './support/fake_engine';
import { callCore, openOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';

let root: string;
let profile: string;
let core: RealCore;
let app: RealApp;

// A valid safetensors file: one U8 tensor of `size` bytes.
function safetensors(size: number): Buffer {
  const header = Buffer.from(JSON.stringify({ w: { dtype: 'U8', shape: [size], data_offsets: [0, size] } }));
  const length = Buffer.alloc(8);
  length.writeBigUInt64LE(BigInt(header.length));
  return Buffer.concat([length, header, Buffer.alloc(size, 7)]);
}

/** One gesture through the shell's road, as the harness's user answers it. */
async function gesture(channel: string, args: unknown[]): Promise<{ ok: boolean; data?: unknown; error?: string }> {
  const res = await fetch(`${core.page}/__gesture`, { method: 'POST', body: JSON.stringify({ channel, args }) });
  expect(res.ok).toBe(true);
  return (await res.json()) as { ok: boolean; data?: unknown; error?: string };
}

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), 'quarn-e2e-settings-diag-'));
  profile = proofEngineProfile(root);
  const file = join(root, 'warm.safetensors');
  writeFileSync(file, safetensors(2048));
  core = await startRealCore({ profile, pickFile: file, confirm: true });
  app = await openOnRealCore(core, { shell: true });
});

afterAll(async () => {
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
  if (root) rmSync(root, { recursive: true, force: true });
});

test('a consented compatibility proof of an imported adapter runs against the engine and is saved', async () => {
  const { page } = app;
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('button', { name: /^Diagnostics/ }).click();
  const gate = page.getByRole('region', { name: 'Engine compatibility' });
  await gate
    .getByText('Import and acknowledge one local adapter before running this developer gate.')
    .waitFor({ timeout: 20_000 });
  await page.locator('[aria-labelledby="diagnostics-title"]').getByRole('button', { name: /^Off/ }).waitFor();

  const imported = await gesture('adapters:import-from-dialog', ['safetensors', { displayName: 'Warm' }, true]);
  expect(imported.ok, imported.error).toBe(true);
  const [record] = (await callCore<{ id: string; sha256: string }[]>(core, 'adapters:list')).data!;

  // The section mounts afresh when opened again, and then lists the new record.
  await page.getByRole('button', { name: 'All settings' }).click();
  await page.getByRole('button', { name: /^Diagnostics/ }).click();
  const select = gate.getByRole('combobox', { name: 'Acknowledged adapter record' });
  await select.waitFor({ timeout: 20_000 });
  expect(await select.locator('option').allTextContents()).toEqual([`Warm — ${record.sha256.slice(0, 12)}…`]);

  const progress: string[] = [];
  await page.exposeFunction('__proofProgress', (detail: string) => progress.push(detail));
  await gate.evaluate((el) => {
    new MutationObserver(() => {
      const line = el.querySelector('[aria-live="polite"]');
      if (line?.textContent) (window as unknown as { __proofProgress(d: string): void }).__proofProgress(line.textContent);
    }).observe(el, { subtree: true, childList: true, characterData: true });
  });
  await gate.getByRole('button', { name: 'Run compatibility proof' }).click();
  const result = gate.getByRole('status');
  await result
    .getByText('Completed.')
    .waitFor({ timeout: 120_000 })
    .catch(async (e: unknown) => {
      throw new Error(`${String(e)}; alerts: ${JSON.stringify(await gate.getByRole('alert').allTextContents())}`);
    });
  const text = (await result.textContent()) ?? '';
  const proofId = /Proof (\S+) was saved locally\./.exec(text)?.[1] ?? '';
  expect(proofId).not.toBe('');
  expect(text).toMatch(/Empty root: 0; loaded root: 1\. Startup: \d+(\.\d+)? ms \/ \d+(\.\d+)? ms\./);
  expect(text).toMatch(
    /GPU memory: (unavailable|\d+(\.\d+)?) MB \/ (unavailable|\d+(\.\d+)?) MB\. Same-blueprint comparison: A \/ B\./,
  );
  // The line showed the Core's own stages, not only the card's first one.
  expect(progress[0]).toBe('Preparing compatibility proof…');
  expect(progress.some((d) => d !== 'Preparing compatibility proof…')).toBe(true);
  expect(await gate.getByRole('alert').count()).toBe(0);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-settings-diagnostics-proof.png` });

  const folder = join(profile, 'engine-compatibility', proofId);
  const saved = JSON.parse(readFileSync(join(folder, 'proof.json'), 'utf8')) as { proofId: string; selectedAdapter: string };
  expect(saved.proofId).toBe(proofId);
  expect(text).toContain(`Adapter registry: ${saved.selectedAdapter}.`);
  for (const take of ['A.wav', 'B.wav']) expect(existsSync(join(folder, 'audio', take))).toBe(true);
}, 180_000);
