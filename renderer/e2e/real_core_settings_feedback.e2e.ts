// The feedback card against the real Core: each kind goes through the shell's gesture road to
// the Core's broker, which builds the form's address; the harness records the address it was
// asked to open. The diagnostics reference is named only when the switch is on and one exists.
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, test } from 'vitest';
import type { FeedbackOpened } from '../src/lib/core/channel_records';
import type { Reply } from '../src/lib/core/reply';
import { shapeFaults } from '../src/test/declared_shape';
import { RESULTS_DIR } from './support/app';
import { openOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';

let core: RealCore;
let app: RealApp;
let dir: string;
let urlsFile: string;

const opened = () => (existsSync(urlsFile) ? readFileSync(urlsFile, 'utf8').split('\n').filter(Boolean) : []);

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), 'quarn-feedback-'));
  urlsFile = join(dir, 'opened.txt');
  core = await startRealCore({ openedUrls: urlsFile });
  app = await openOnRealCore(core, { shell: true });
});

afterAll(async () => {
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
  rmSync(dir, { recursive: true, force: true });
});

test('each kind opens the form with its type; the reference goes along only when attached', async () => {
  const { page } = app;
  await page.getByRole('button', { name: 'Settings' }).click();
  const openSection = async () => {
    await page.locator('.grid .card[data-section="feedback"]').click();
    return page.getByRole('region', { name: 'Feedback' });
  };
  let card = await openSection();
  const toggle = () => card.getByRole('switch', { name: /Attach my latest diagnostics reference/ });
  await card.getByText('None sent yet. Send one from Settings, Diagnostics first.').waitFor({ timeout: 20_000 });
  expect(await toggle().isDisabled()).toBe(true);

  const kinds = [
    ['Report a bug', 'bug'],
    ['Request a feature', 'feature'],
    ['Ask a question', 'question'],
  ] as const;
  for (const [label, kind] of kinds) {
    const before = opened().length;
    await card.getByRole('button', { name: label }).click();
    await expect.poll(() => opened().length, { timeout: 20_000 }).toBe(before + 1);
    const url = new URL(opened().at(-1)!);
    expect(url.pathname).toBe('/feedback');
    expect(url.searchParams.get('type')).toBe(kind);
    expect(url.searchParams.get('diag')).toBeNull();
    await card.getByRole('status').getByText('The form opened in your browser.').waitFor();
  }

  // A diagnostics upload leaves its reference in the profile; the section reads it when it opens.
  writeFileSync(join(core.profile, 'diag-last-ref'), 'diag-0a1b2c3d4e\n');
  await page.getByRole('button', { name: 'All settings' }).click();
  card = await openSection();
  await card.getByText('Adds diag-0a1b2c3d4e to the form so the report and its logs connect.').waitFor({ timeout: 20_000 });
  await card.getByRole('button', { name: 'Ask a question' }).click();
  await expect.poll(() => opened().length, { timeout: 20_000 }).toBe(4);
  expect(new URL(opened().at(-1)!).searchParams.get('diag')).toBeNull();

  await toggle().click();
  expect(await toggle().getAttribute('aria-checked')).toBe('true');
  await card.getByRole('button', { name: 'Ask a question' }).click();
  await expect.poll(() => opened().length, { timeout: 20_000 }).toBe(5);
  const attached = new URL(opened().at(-1)!);
  expect(attached.searchParams.get('type')).toBe('question');
  expect(attached.searchParams.get('diag')).toBe('diag-0a1b2c3d4e');
  await card.getByRole('status').getByText('The form opened in your browser.').waitFor();
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-settings-feedback.png`, fullPage: true });
});

// The gesture's answer, which the Core builds by hand, is the record the page declares for it.
test('an opened form answers as the page declares it', async () => {
  const records = readFileSync(new URL('../src/lib/core/channel_records.ts', import.meta.url), 'utf8');
  const before = opened().length;
  const res = await fetch(`${core.page}/__gesture`, {
    method: 'POST',
    body: JSON.stringify({ channel: 'feedback:open', args: ['bug', false] }),
  });
  expect(res.ok).toBe(true);
  const reply = (await res.json()) as Reply<FeedbackOpened>;
  expect(reply).toEqual({ ok: true, data: { diagAttached: false } });
  expect(opened()).toHaveLength(before + 1);
  if (reply.ok) expect(shapeFaults(reply.data, records, 'FeedbackOpened')).toEqual([]);
});
