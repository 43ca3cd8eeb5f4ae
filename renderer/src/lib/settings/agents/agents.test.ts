import { fireEvent, render, screen, waitFor, within } from '@testing-library/svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { AgentApi, ConnectionsApi, McpHost } from '../../features/agent';
import { flush } from '../../../test/fakes';
import AgentPanel from './AgentPanel.svelte';
import { ageText } from './agent_panel.svelte';

type Reply = { ok: true; data: unknown } | { ok: false; error: string };
const ok = (data: unknown): Reply => ({ ok: true, data });
const fail = (error: string): Reply => ({ ok: false, error });

const row = (id: string, extra: Record<string, unknown> = {}) => ({
  approvalId: id,
  tool: 'generate_song',
  summary: `Queue song ${id}`,
  expiresInSec: 590,
  confirmed: false,
  request: `Run generate_song once with these arguments:\nprompt: "song ${id}"`,
  ...extra,
});

/** Agent and connections modules answering from tables, recording every call. */
function fakes(
  opts: {
    policy?: Reply[];
    pending?: Reply[];
    connections?: Reply[];
    setPolicy?: Reply | Promise<Reply>;
    confirm?: Reply | Promise<Reply>;
    deny?: Reply;
    setConnections?: Reply;
    mcpHost?: McpHost | null;
  } = {},
) {
  const calls: string[] = [];
  let listener: ((enabled: boolean) => void) | null = null;
  const next = (list: Reply[] | undefined, fallback: Reply) =>
    list && list.length > 1 ? list.shift()! : (list?.[0] ?? fallback);
  const agent = {
    policy: async () => (calls.push('policy'), next(opts.policy, ok({ writeTools: false }))),
    pending: async () => (calls.push('pending'), next(opts.pending, ok([]))),
    setPolicy: async (p: unknown) => (calls.push(`setPolicy ${JSON.stringify(p)}`), opts.setPolicy ?? ok(p)),
    confirm: async (id: string) => (calls.push(`confirm ${id}`), opts.confirm ?? ok({ confirmed: true })),
    deny: async (id: string) => (calls.push(`deny ${id}`), opts.deny ?? ok({ approvalId: id, denied: true })),
  } as unknown as AgentApi;
  const connections = {
    connections: async () => (calls.push('connections'), next(opts.connections, ok({ enabled: false }))),
    setConnections: async (v: { enabled: boolean }) => (calls.push(`setConnections ${v.enabled}`), opts.setConnections ?? ok(v)),
    onConnections: (l: (enabled: boolean) => void) => ((listener = l), () => (listener = null)),
    mcpHost: async () => opts.mcpHost ?? null,
  } as unknown as ConnectionsApi;
  return { agent, connections, calls, push: (enabled: boolean) => listener?.(enabled), subscribed: () => listener !== null };
}

const writeSwitch = () => screen.getByRole('switch', { name: 'Let agents make changes' });
const connectionsSwitch = () => screen.getByRole('switch', { name: 'Agent connections' });

afterEach(() => vi.unstubAllGlobals());

describe('the age of a request', () => {
  it.each([
    [600, 'just now'],
    [700, 'just now'],
    [541, 'just now'],
    [540, '1 minute ago'],
    [481, '1 minute ago'],
    [480, '2 minutes ago'],
    [30, '9 minutes ago'],
    [0, '10 minutes ago'],
  ])('%i seconds left reads "%s"', (left, text) => expect(ageText(left)).toBe(text));
});

describe('the Agents card', () => {
  it('says agent access is unavailable, and nothing else, without the agent module', () => {
    const view = render(AgentPanel, { agent: null, connections: null });
    expect(view.container.querySelector('.agents')?.textContent?.replace(/\s+/g, ' ').trim()).toBe(
      'Agents Agent access is not available in this version of Quarn.',
    );
    expect(screen.queryAllByRole('switch')).toHaveLength(0);
  });

  it('locks the write switch while connections are off, even when the policy lets agents write', async () => {
    const f = fakes({ policy: [ok({ writeTools: true })] });
    render(AgentPanel, { agent: f.agent, connections: f.connections });
    await waitFor(() => expect(connectionsSwitch().getAttribute('aria-checked')).toBe('false'));
    expect(connectionsSwitch().hasAttribute('disabled')).toBe(false);
    await waitFor(() => expect(writeSwitch().getAttribute('aria-checked')).toBe('true'));
    expect(writeSwitch().hasAttribute('disabled')).toBe(true);
    expect(writeSwitch().getAttribute('aria-describedby')).toBeTruthy();
    expect(screen.getByText(/^Turn on agent connections first\./)).toBeTruthy();
    expect(screen.queryByText('Connect an agent')).toBeNull();
    expect(screen.getByText('No agent requests are waiting for you.')).toBeTruthy();
  });

  it('follows the pushed connections switch and lets go of it when unmounted', async () => {
    const f = fakes({ mcpHost: null });
    const view = render(AgentPanel, { agent: f.agent, connections: f.connections });
    await waitFor(() => expect(connectionsSwitch().getAttribute('aria-checked')).toBe('false'));
    f.push(true);
    await waitFor(() => expect(connectionsSwitch().getAttribute('aria-checked')).toBe('true'));
    expect(writeSwitch().hasAttribute('disabled')).toBe(false);
    expect(screen.getByText(/^When on, AI agents connected to Quarn can ask/)).toBeTruthy();
    expect(screen.getByText('Available in the next update.')).toBeTruthy();
    view.unmount();
    expect(f.subscribed()).toBe(false);
  });

  it('disables both switches when neither setting can be read', async () => {
    const f = fakes({ policy: [fail('boom')], connections: [fail('boom')] });
    render(AgentPanel, { agent: f.agent, connections: f.connections });
    await screen.findByText("Quarn couldn't read this setting right now.");
    expect(connectionsSwitch().hasAttribute('disabled')).toBe(true);
    expect(writeSwitch().hasAttribute('disabled')).toBe(true);
  });

  it.each([
    ['the clipboard takes it', () => Promise.resolve(), 'Copied. Paste it into your agent app’s MCP settings.'],
    ['the clipboard refuses', () => Promise.reject(new Error('denied')), 'Could not copy to the clipboard.'],
  ])('shows the client configuration and copies it when %s', async (_name, writeText, line) => {
    const written: string[] = [];
    vi.stubGlobal('navigator', { clipboard: { writeText: (t: string) => (written.push(t), writeText()) } });
    const host = { command: '/opt/quarn/quarn-mcp', dataDir: '/home/u/.local/share/Quarn' };
    const f = fakes({ connections: [ok({ enabled: true })], mcpHost: host });
    render(AgentPanel, { agent: f.agent, connections: f.connections });
    await screen.findByText('Connect an agent');
    const config = await waitFor(() => {
      const pre = document.querySelector('pre.config');
      expect(pre).not.toBeNull();
      return pre!.textContent!;
    });
    expect(JSON.parse(config)).toEqual({
      mcpServers: { quarn: { command: host.command, args: [], env: { QUARN_DATA_DIR: host.dataDir } } },
    });
    expect(config).toContain('\n  "mcpServers"');
    await fireEvent.click(screen.getByRole('button', { name: 'Copy config' }));
    await screen.findByText(line);
    expect(written).toEqual([config]);
  });

  it('switches connections on and off, and rereads them with an error when a change fails', async () => {
    const f = fakes({ connections: [ok({ enabled: false }), ok({ enabled: false })], setConnections: fail('gesture cancelled') });
    render(AgentPanel, { agent: f.agent, connections: f.connections });
    await waitFor(() => expect(connectionsSwitch().hasAttribute('disabled')).toBe(false));
    await fireEvent.click(connectionsSwitch());
    await screen.findByText("Quarn couldn't change agent connections. Try again.");
    expect(f.calls.filter((c) => c.startsWith('connections') || c.startsWith('setConnections'))).toEqual([
      'connections',
      'setConnections true',
      'connections',
    ]);
    expect(connectionsSwitch().getAttribute('aria-checked')).toBe('false');
    expect(connectionsSwitch().hasAttribute('disabled')).toBe(false);
  });

  it.each([
    [
      'cancelled in the native dialog',
      ok({ writeTools: false }),
      'Agents still cannot make changes: the request was cancelled.',
      '',
      'false',
    ],
    ['confirmed', ok({ writeTools: true }), '', '', 'true'],
    ['refused', fail('policy store failed'), '', "Quarn couldn't change this setting. Try again.", 'false'],
  ])('the write switch %s', async (_name, answer, status, error, checked) => {
    const f = fakes({ connections: [ok({ enabled: true })], setPolicy: answer });
    render(AgentPanel, { agent: f.agent, connections: f.connections });
    await waitFor(() => expect(writeSwitch().hasAttribute('disabled')).toBe(false));
    await fireEvent.click(writeSwitch());
    await waitFor(() => expect(f.calls).toContain('setPolicy {"writeTools":true}'));
    await waitFor(() => expect(writeSwitch().hasAttribute('disabled')).toBe(false));
    expect(writeSwitch().getAttribute('aria-checked')).toBe(checked);
    expect(screen.queryByRole('status')?.textContent ?? '').toBe(status);
    expect(screen.queryByRole('alert')?.textContent ?? '').toBe(error);
    // A failure reads the policy again; a success does not.
    expect(f.calls.filter((c) => c === 'policy')).toHaveLength(error ? 2 : 1);
  });

  it('lists requests with their age, and a confirmed one without buttons', async () => {
    const f = fakes({
      pending: [
        ok([row('a', { expiresInSec: 30 }), row('b', { confirmed: true }), { junk: 1 }, { ...row('c'), request: undefined }]),
      ],
    });
    render(AgentPanel, { agent: f.agent, connections: f.connections });
    // The Core's account is the row's first line; the agent's words come below it, labelled.
    const a = (await screen.findByText(/^Run generate_song once with these arguments:\s+prompt: "song a"$/)).closest('li')!;
    const lines = [...a.querySelector('.text')!.children].map((e) => e.textContent);
    expect(lines.slice(0, 2)).toEqual([
      'Run generate_song once with these arguments:\nprompt: "song a"',
      "The agent's own description: Queue song a",
    ]);
    expect(within(a).getByText('generate_song / 9 minutes ago')).toBeTruthy();
    expect(within(a).getByRole('button', { name: 'Confirm generate_song: Queue song a' })).toBeTruthy();
    expect(within(a).getByRole('button', { name: 'Deny generate_song: Queue song a' })).toBeTruthy();
    const b = screen.getByText("The agent's own description: Queue song b").closest('li')!;
    expect(within(b).getByText(/Approved, waiting for the agent/)).toBeTruthy();
    expect(within(b).queryAllByRole('button')).toHaveLength(0);
    expect(document.querySelectorAll('li[data-approval]')).toHaveLength(2);
  });

  it.each([
    ['approved', ok({ confirmed: true }), 'Approved once: generate_song. The agent can run it now.'],
    ['denied in the native dialog', ok({ confirmed: false }), 'Denied: generate_song.'],
    ['gone', fail('unknown_approval: no such approval'), 'This request is no longer pending.'],
    ['refused', fail('gesture failed'), "Quarn couldn't approve this request. Try again."],
  ])('Confirm on a request %s', async (_name, answer, status) => {
    const f = fakes({ pending: [ok([row('a')]), ok([])], confirm: answer });
    render(AgentPanel, { agent: f.agent, connections: f.connections });
    await fireEvent.click(await screen.findByRole('button', { name: /^Confirm generate_song/ }));
    await screen.findByText(status);
    expect(f.calls.filter((c) => c === 'pending' || c.startsWith('confirm'))).toEqual(['pending', 'confirm a', 'pending']);
    await screen.findByText('No agent requests are waiting for you.');
  });

  it('disables every control while an action runs', async () => {
    let answer!: (r: Reply) => void;
    const f = fakes({
      connections: [ok({ enabled: true })],
      pending: [ok([row('a'), row('b')])],
      confirm: new Promise<Reply>((r) => (answer = r)),
    });
    render(AgentPanel, { agent: f.agent, connections: f.connections });
    await fireEvent.click(await screen.findByRole('button', { name: /^Confirm generate_song: Queue song a/ }));
    await flush();
    for (const b of [...screen.getAllByRole('switch'), ...screen.getAllByRole('button', { name: /^(Confirm|Deny) / })])
      expect(b.hasAttribute('disabled'), b.getAttribute('aria-label') ?? b.id).toBe(true);
    answer(ok({ confirmed: true }));
    await waitFor(() => expect(writeSwitch().hasAttribute('disabled')).toBe(false));
  });

  it('removes a denied request at once and reads the list again', async () => {
    let reread!: (r: Reply) => void;
    const f = fakes({ pending: [ok([row('a'), row('b')]), ok([])] });
    f.agent.pending = vi
      .fn()
      .mockResolvedValueOnce(ok([row('a'), row('b')]))
      .mockReturnValueOnce(new Promise<Reply>((r) => (reread = r)));
    render(AgentPanel, { agent: f.agent, connections: f.connections });
    await fireEvent.click(await screen.findByRole('button', { name: /^Deny generate_song: Queue song a/ }));
    await screen.findByText('Denied: generate_song. It will not run.');
    expect(screen.queryByText("The agent's own description: Queue song a")).toBeNull();
    expect(screen.getByText("The agent's own description: Queue song b")).toBeTruthy();
    reread(ok([]));
    await screen.findByText('No agent requests are waiting for you.');
  });

  it.each([
    ['already used', 'already_used: the agent ran it', 'The agent already used this approval.'],
    ['gone', 'unknown_approval: no such approval', 'This request is no longer pending.'],
    ['refused', 'ledger failed', "Quarn couldn't deny this request. Try again."],
  ])('a Deny that fails because the request is %s keeps the row with the reason under it', async (_name, error, text) => {
    const f = fakes({ pending: [ok([row('a'), row('b')])], deny: fail(error) });
    render(AgentPanel, { agent: f.agent, connections: f.connections });
    await fireEvent.click(await screen.findByRole('button', { name: /^Deny generate_song: Queue song a/ }));
    const a = screen.getByText("The agent's own description: Queue song a").closest('li')!;
    expect((await within(a).findByRole('alert')).textContent).toBe(text);
    const b = screen.getByText("The agent's own description: Queue song b").closest('li')!;
    expect(within(b).queryByRole('alert')).toBeNull();
    expect(screen.queryByRole('status')).toBeNull();
  });
});
