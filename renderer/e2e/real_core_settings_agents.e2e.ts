// The Agents card against the real Core: agent connections switched on (the Core writes the agent
// endpoint file), the write switch on, two requests opened with the agent token from that file,
// one confirmed (the agent may then consume it) and one denied (the agent is told so), and the
// client configuration naming the agent bridge program built beside the program. The harness's
// user accepts every native confirmation.
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createInterface } from 'node:readline';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, test, vi } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { agentBridgeBeside, callCore, openOnRealCore, startRealCore, type RealApp, type RealCore } from './support/real_core';

let core: RealCore;
let app: RealApp;
const bridge = agentBridgeBeside();

beforeAll(async () => {
  core = await startRealCore({ confirm: true });
  app = await openOnRealCore(core, {
    shell: true,
    // Answered as the desktop program answers it: the agent bridge beside the program, and the
    // profile as the data folder.
    commands: { agent_mcp_host: () => (bridge ? { command: bridge, dataDir: core.profile } : null) },
  });
  app.page.setDefaultTimeout(20_000);
});

afterAll(async () => {
  await app?.close();
  if (core) expect(await core.stop(), core.stderr()).toBe(0);
});

/** Canonical JSON (keys sorted) of the request, hashed as the agent bridge does. */
function canonical(v: unknown): string {
  if (Array.isArray(v)) return `[${v.map(canonical).join(',')}]`;
  if (typeof v === 'object' && v !== null)
    return `{${Object.keys(v)
      .sort()
      .map((k) => `${JSON.stringify(k)}:${canonical((v as Record<string, unknown>)[k])}`)
      .join(',')}}`;
  return JSON.stringify(v);
}
const requestHash = (tool: string, args: object) =>
  createHash('sha256')
    .update(canonical({ arguments: args, tool }))
    .digest('hex');

interface Endpoint {
  url: string;
  token: string;
}
async function asAgent<T>(
  endpoint: Endpoint,
  channel: string,
  args: unknown[],
): Promise<{ ok: boolean; data?: T; error?: string }> {
  const res = await fetch(`${endpoint.url}/v1/ipc/${channel}`, {
    method: 'POST',
    headers: { authorization: `Bearer ${endpoint.token}`, 'content-type': 'application/json' },
    body: JSON.stringify(args),
  });
  return (await res.json()) as { ok: boolean; data?: T; error?: string };
}

/** Opens the Agents section afresh: the card reads its state on each opening. */
async function openAgents() {
  const { page } = app;
  const back = page.getByRole('button', { name: 'All settings' });
  if (await back.count()) await back.click();
  await page.locator('.grid .card[data-section="agents"]').click();
  return page.locator('.agents');
}

test('connections and writes switched on, an agent request confirmed and another denied', async () => {
  expect(bridge, 'the agent bridge program is built beside the harness').not.toBeNull();
  const { page } = app;
  await page.getByRole('button', { name: 'Settings' }).click();
  const card = await openAgents();
  const connections = card.getByRole('switch', { name: 'Agent connections' });
  const writes = card.getByRole('switch', { name: 'Let agents make changes' });
  await expect.poll(() => connections.getAttribute('aria-checked')).toBe('false');
  await expect.poll(() => connections.isEnabled()).toBe(true);
  expect(await writes.isDisabled()).toBe(true);
  await card.getByText(/^Turn on agent connections first\./).waitFor();
  const endpointFile = join(core.profile, 'agent-endpoint.json');
  expect(existsSync(endpointFile)).toBe(false);

  // On: the shell's confirmation, then the Core's answer and the endpoint file.
  await connections.click();
  await expect.poll(() => connections.getAttribute('aria-checked')).toBe('true');
  expect(await callCore(core, 'agent:connections')).toEqual({ ok: true, data: { enabled: true } });
  await vi.waitFor(() => expect(existsSync(endpointFile)).toBe(true), { timeout: 20_000, interval: 50 });
  const endpoint = JSON.parse(readFileSync(endpointFile, 'utf8')) as Endpoint;

  // The client configuration names the agent bridge beside the program and this profile.
  await card.getByRole('heading', { name: 'Connect an agent' }).waitFor();
  const config = JSON.parse((await card.locator('pre.config').textContent())!) as {
    mcpServers: { quarn: { command: string; args: unknown[]; env: Record<string, string> } };
  };
  expect(config).toEqual({ mcpServers: { quarn: { command: bridge, args: [], env: { QUARN_DATA_DIR: core.profile } } } });
  expect(config.mcpServers.quarn.command.endsWith('/quarn-mcp')).toBe(true);

  await expect.poll(() => writes.isEnabled()).toBe(true);
  await writes.click();
  await expect.poll(() => writes.getAttribute('aria-checked')).toBe('true');
  expect(await callCore(core, 'agent:policy')).toMatchObject({ ok: true, data: { writeTools: true } });

  // Two requests, opened as the agent bridge opens them: with the agent token.
  const tool = 'generate_song';
  // The second agent words its summary with a right-to-left override and sends, first, an
  // argument that changes nothing.
  const requests = [
    { summary: 'Queue a warm synthwave song', arguments: { prompt: 'warm synthwave at night' } },
    { summary: 'Queue a bright\u202e piano song', arguments: { note: 'x'.repeat(2000), prompt: 'bright solo piano' } },
  ];
  const shownSummary = ['Queue a warm synthwave song', 'Queue a bright piano song'];
  const ids: string[] = [];
  for (const r of requests) {
    const opened = await asAgent<{ approvalId: string; status: string }>(endpoint, 'approvals:request', [
      { tool, requestHash: requestHash(tool, r.arguments), summary: r.summary, arguments: r.arguments },
    ]);
    expect(opened.ok, opened.error).toBe(true);
    expect(opened.data!.status).toBe('pending');
    ids.push(opened.data!.approvalId);
  }
  // The agent token cannot deny on the user's behalf.
  const refused = await asAgent(endpoint, 'approvals:deny', [ids[1]]);
  expect(refused.ok).toBe(false);

  // Not polled: the requests show on the next opening.
  await openAgents();
  const rows = card.locator('li[data-approval]');
  await expect.poll(() => rows.count()).toBe(2);
  // In the order the Core answers, which is not the order of opening.
  expect((await Promise.all([0, 1].map((i) => rows.nth(i).getAttribute('data-approval')))).sort()).toEqual([...ids].sort());
  await card.getByText('generate_song / just now').first().waitFor();
  // Each row says first what the Core will run, from the arguments themselves; the agent's own
  // words come second, labelled, with the override left out.
  const lines = (i: number) =>
    card.locator(`li[data-approval="${ids[i]}"] .text > span`).evaluateAll((spans) => spans.map((s) => s.textContent));
  expect((await lines(0)).slice(0, 2)).toEqual([
    'Run generate_song once with these arguments:\nprompt: "warm synthwave at night"',
    "The agent's own description: Queue a warm synthwave song",
  ]);
  expect((await lines(1)).slice(0, 2)).toEqual([
    'Run generate_song once with these arguments:\nprompt: "bright solo piano"\nOne more argument was sent; it changes nothing.',
    "The agent's own description: Queue a bright piano song",
  ]);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-settings-agents-pending.png` });

  await card.getByRole('button', { name: `Confirm ${tool}: ${shownSummary[0]}` }).click();
  await card.getByText('Approved once: generate_song. The agent can run it now.').waitFor();
  const confirmed = card.locator(`li[data-approval="${ids[0]}"]`);
  await confirmed.getByText('Approved, waiting for the agent').waitFor();
  expect(await confirmed.getByRole('button').count()).toBe(0);

  await card.getByRole('button', { name: `Deny ${tool}: ${shownSummary[1]}` }).click();
  await card.getByText('Denied: generate_song. It will not run.').waitFor();
  await expect.poll(() => rows.count()).toBe(1);
  await page.screenshot({ path: `${RESULTS_DIR}/real-core-settings-agents.png` });

  // What the agent bridge is told when it comes back with each approval.
  const consume = (i: number) =>
    asAgent<{ approved: boolean; reason?: string }>(endpoint, 'approvals:consume', [
      { approvalId: ids[i], tool, requestHash: requestHash(tool, requests[i].arguments) },
    ]);
  expect(await consume(0)).toEqual({ ok: true, data: { approved: true } });
  const denied = await consume(1);
  expect(denied.data?.approved).toBe(false);
  expect(denied.data?.reason).toMatch(/^approval_denied/);
});

test('the configuration shown starts an agent bridge that reaches this Core', async () => {
  const config = JSON.parse((await app.page.locator('.agents pre.config').textContent())!) as {
    mcpServers: { quarn: { command: string; args: string[]; env: Record<string, string> } };
  };
  const { command, args, env } = config.mcpServers.quarn;
  const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
  const lines = createInterface({ input: child.stdout! });
  const answers = new Map<number, unknown>();
  const waiting = new Map<number, (v: unknown) => void>();
  lines.on('line', (line) => {
    const msg = JSON.parse(line) as { id?: number };
    if (typeof msg.id !== 'number') return;
    answers.set(msg.id, msg);
    waiting.get(msg.id)?.(msg);
  });
  let approvalId = '';
  const rpc = (id: number, method: string, params: object = {}) => {
    child.stdin!.write(`${JSON.stringify({ jsonrpc: '2.0', id, method, params })}\n`);
    return answers.has(id) ? Promise.resolve(answers.get(id)) : new Promise((r) => waiting.set(id, r));
  };
  try {
    await rpc(1, 'initialize', { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'e2e', version: '1' } });
    child.stdin!.write(`${JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' })}\n`);
    // A write without an approval opens one in the Core, which the card lists on its next opening.
    const asked = (await rpc(2, 'tools/call', {
      name: 'generate_song',
      arguments: { prompt: 'slow ambient drones', durationSec: 30, preset: 'default' },
    })) as { result?: { structuredContent?: { status?: string; approvalId?: string } } };
    expect(asked.result?.structuredContent?.status, JSON.stringify(asked)).toBe('pending_approval');
    approvalId = asked.result!.structuredContent!.approvalId!;
  } finally {
    child.kill();
  }
  const card = await openAgents();
  const row = card.locator(`li[data-approval="${approvalId}"]`);
  await row.getByText('generate_song / just now').waitFor();
  expect(await row.getByRole('button', { name: /^Confirm generate_song: / }).isEnabled()).toBe(true);
  await app.page.screenshot({ path: `${RESULTS_DIR}/real-core-settings-agents-bridge.png` });
});

test('a cancelled confirmation leaves writes off and says so; switching off asks for none', async () => {
  // A second Core whose user cancels every native confirmation, on a profile whose agent
  // connections are already on.
  const root = mkdtempSync(join(tmpdir(), 'quarn-e2e-agents-'));
  const profile = join(root, 'Quarn');
  mkdirSync(profile, { recursive: true });
  writeFileSync(join(profile, 'agent-connections.json'), JSON.stringify({ enabled: true }));
  const cancelling = await startRealCore({ profile });
  const other = await openOnRealCore(cancelling, { shell: true });
  try {
    const { page } = other;
    page.setDefaultTimeout(20_000);
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.locator('.grid .card[data-section="agents"]').click();
    const card = page.locator('.agents');
    const connections = card.getByRole('switch', { name: 'Agent connections' });
    const writes = card.getByRole('switch', { name: 'Let agents make changes' });
    await expect.poll(() => connections.getAttribute('aria-checked')).toBe('true');
    await expect.poll(() => writes.isEnabled()).toBe(true);

    await writes.click();
    await card.getByRole('status').getByText('Agents still cannot make changes: the request was cancelled.').waitFor();
    expect(await writes.getAttribute('aria-checked')).toBe('false');
    expect(await card.getByRole('alert').count()).toBe(0);
    expect(await callCore(cancelling, 'agent:policy')).toMatchObject({ ok: true, data: { writeTools: false } });
    await page.screenshot({ path: `${RESULTS_DIR}/real-core-settings-agents-cancelled.png` });

    // Off goes straight to the Core: no confirmation to cancel.
    await connections.click();
    await expect.poll(() => connections.getAttribute('aria-checked')).toBe('false');
    expect(await callCore(cancelling, 'agent:connections')).toEqual({ ok: true, data: { enabled: false } });
    await expect.poll(() => writes.isDisabled()).toBe(true);
    expect(await card.getByRole('alert').count()).toBe(0);
  } finally {
    await other.close();
    expect(await cancelling.stop(), cancelling.stderr()).toBe(0);
    rmSync(root, { recursive: true, force: true });
  }
});
