// Agent access: the write policy, approvals, the connections switch and the MCP client setup.
import { onCorePush } from '../core/push';
import type { Call } from '../core/channels';
import { coreInvoke, gestureCaught, shellGesture, slot, type FeatureContext } from './context';
import type { AgentConnections } from '../core/types';

export interface AgentApi {
  policy(): Call<'agent:policy'>;
  pending(): Call<'approvals:pending'>;
  setPolicy(policy: unknown): Call<'agent:set-policy'>;
  confirm(approvalId: string): Call<'approvals:confirm'>;
  deny(approvalId: string): Call<'approvals:deny'>;
}
export interface McpHost {
  command: string;
  dataDir: string;
}
export interface ConnectionsApi {
  connections(): Call<'agent:connections'>;
  setConnections(value: AgentConnections): Call<'agent:set-connections'>;
  onConnections(listener: (enabled: boolean) => void): () => void;
  mcpHost(): Promise<McpHost | null>;
}
export const agentSlot = slot<AgentApi>();
export const connectionsSlot = slot<ConnectionsApi>();
export const agentApi = () => agentSlot.get();
export const connectionsApi = () => connectionsSlot.get();

const nonBlank = (v: unknown): v is string => typeof v === 'string' && v.trim() !== '';

export function bootAgent(ctx: FeatureContext): void {
  const host = ctx.host;
  if (!host || !shellGesture(ctx, 'agent:set-policy') || !shellGesture(ctx, 'approvals:confirm')) {
    agentSlot.set(null);
    connectionsSlot.set(null);
    return;
  }
  const invoke = coreInvoke(ctx);
  agentSlot.set({
    policy: () => invoke('agent:policy'),
    pending: () => invoke('approvals:pending'),
    setPolicy: (policy) => gestureCaught(host, 'agent:set-policy', [policy]),
    confirm: (approvalId) => gestureCaught(host, 'approvals:confirm', [approvalId]),
    deny: (approvalId) => invoke('approvals:deny', approvalId),
  });
  connectionsSlot.set({
    connections: () => invoke('agent:connections'),
    // Switching on needs the user's confirmation in the shell; switching off never does.
    setConnections: (value) =>
      value.enabled === true ? gestureCaught(host, 'agent:set-connections', [value]) : invoke('agent:set-connections', value),
    onConnections: (listener) =>
      onCorePush('agent:connections-changed', (payload) => {
        const enabled = (payload as { enabled?: unknown } | null)?.enabled;
        if (typeof enabled === 'boolean') listener(enabled);
      }),
    mcpHost: async () => {
      try {
        const answer = (await host.core.invoke('agent_mcp_host')) as Partial<McpHost> | null;
        if (answer && nonBlank(answer.command) && nonBlank(answer.dataDir)) {
          return { command: answer.command, dataDir: answer.dataDir };
        }
        return null;
      } catch {
        return null;
      }
    },
  });
}

export async function loadConnections(module: ConnectionsApi): Promise<boolean | null> {
  const r = await module.connections();
  if (!r.ok) return null;
  return r.data?.enabled === true;
}

export const CONNECTIONS_ERROR = "Quarn couldn't change agent connections. Try again.";

export async function setConnections(
  module: ConnectionsApi,
  wanted: boolean,
  previous: boolean,
): Promise<{ enabled: boolean; error: string }> {
  const r = await module.setConnections({ enabled: wanted });
  if (r.ok) return { enabled: r.data?.enabled === true, error: '' };
  const reread = await loadConnections(module);
  return { enabled: reread ?? previous, error: CONNECTIONS_ERROR };
}

export function mcpClientConfig(host: McpHost): string {
  const config = {
    mcpServers: {
      quarn: { command: host.command, args: [], env: { QUARN_DATA_DIR: host.dataDir } },
    },
  };
  return JSON.stringify(config, null, 2);
}
