// The Agents card's state and actions: the connections switch, the write switch and the pending
// approvals. One action at a time; every failure ends in a line of the card, never in busy.
import type { Channel } from '../../core/channels';
import { setConnections, type AgentApi, type ConnectionsApi, type McpHost } from '../../features/agent';

/** The lifetime of an approval, from which a row's age is derived. */
export const APPROVAL_TTL_SEC = 600;

export interface PendingRow {
  approvalId: string;
  tool: string;
  /** The agent's own words about the request. */
  summary: string;
  expiresInSec: number;
  confirmed: boolean;
  /** The Core's account of what the request lets run, from the tool and its actual arguments. */
  request: string;
}

export const NO_READ = "Quarn couldn't read this setting right now.";
export const WRITES_ERROR = "Quarn couldn't change this setting. Try again.";
export const WRITES_CANCELLED = 'Agents still cannot make changes: the request was cancelled.';
export const NOT_PENDING = 'This request is no longer pending.';

export function ageText(expiresInSec: number): string {
  const age = Math.max(0, APPROVAL_TTL_SEC - expiresInSec);
  if (age < 60) return 'just now';
  const minutes = Math.floor(age / 60);
  return minutes === 1 ? '1 minute ago' : `${minutes} minutes ago`;
}

const isRow = (v: unknown): v is PendingRow => {
  if (typeof v !== 'object' || v === null) return false;
  const r = v as Record<string, unknown>;
  return (
    typeof r.approvalId === 'string' &&
    typeof r.tool === 'string' &&
    typeof r.summary === 'string' &&
    typeof r.expiresInSec === 'number' &&
    typeof r.confirmed === 'boolean' &&
    typeof r.request === 'string'
  );
};

/** The pending list as answered, without entries the card could not show. */
export function readRows(data: unknown): PendingRow[] {
  return Array.isArray(data) ? data.filter(isRow) : [];
}

const startsWith = (error: string, code: string) => error.startsWith(code);

export class AgentPanelState {
  connected = $state<boolean | null>(null);
  /** undefined while the shell has not answered; null when it names no agent bridge. */
  mcpHost = $state<McpHost | null | undefined>(undefined);
  writeTools = $state<boolean | null>(null);
  rows = $state<PendingRow[]>([]);
  busy = $state(false);
  status = $state('');
  error = $state('');
  rowErrors = $state<Record<string, string>>({});

  constructor(
    readonly agent: AgentApi,
    readonly connections: ConnectionsApi | null,
  ) {}

  /** Locked: the write switch waits for agent connections to be on. */
  get locked(): boolean {
    return this.connections !== null && this.connected !== true;
  }

  /** Reads everything the card shows; answers the push subscription's release. */
  mount(): () => void {
    void this.loadAgent();
    const module = this.connections;
    if (!module) return () => {};
    void module.connections().then(
      (r) => (this.connected = r.ok ? r.data?.enabled === true : null),
      () => (this.connected = null),
    );
    void module.mcpHost().then(
      (h) => (this.mcpHost = h),
      () => (this.mcpHost = null),
    );
    return module.onConnections((enabled) => (this.connected = enabled));
  }

  async loadAgent(): Promise<void> {
    const [policy, pending] = await Promise.all([this.agent.policy().catch(() => null), this.agent.pending().catch(() => null)]);
    this.writeTools = policy?.ok ? (policy.data as { writeTools?: unknown } | null)?.writeTools === true : null;
    this.rows = pending?.ok ? readRows(pending.data) : [];
  }

  private async reread(): Promise<boolean | null> {
    const r = await this.agent.policy().catch(() => null);
    return r?.ok ? (r.data as { writeTools?: unknown } | null)?.writeTools === true : null;
  }

  async toggleConnections(): Promise<void> {
    const module = this.connections;
    if (this.busy || this.connected === null || !module) return;
    this.busy = true;
    try {
      const previous = this.connected;
      const answer = await setConnections(module, !previous, previous).catch(() => ({
        enabled: previous,
        error: "Quarn couldn't change agent connections. Try again.",
      }));
      this.connected = answer.enabled;
      this.error = answer.error;
      this.status = '';
    } finally {
      this.busy = false;
    }
  }

  async setWrites(): Promise<void> {
    if (this.busy || this.writeTools === null) return;
    this.busy = true;
    const want = !this.writeTools;
    try {
      const r = await this.agent.setPolicy({ writeTools: want }).catch(() => null);
      if (r?.ok) {
        this.writeTools = (r.data as { writeTools?: unknown } | null)?.writeTools === true;
        this.status = this.writeTools !== want ? WRITES_CANCELLED : '';
        this.error = '';
      } else {
        this.writeTools = (await this.reread()) ?? this.writeTools;
        this.status = '';
        this.error = WRITES_ERROR;
      }
    } finally {
      this.busy = false;
    }
  }

  async confirmRow(row: PendingRow): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    try {
      const r = await this.agent.confirm(row.approvalId).catch((e: unknown) => ({ ok: false as const, error: String(e) }));
      if (!r.ok) {
        this.status = startsWith(r.error, 'unknown_approval') ? NOT_PENDING : "Quarn couldn't approve this request. Try again.";
      } else if ((r.data as { confirmed?: unknown } | null)?.confirmed === true) {
        this.status = `Approved once: ${row.tool}. The agent can run it now.`;
      } else {
        this.status = `Denied: ${row.tool}.`;
      }
      this.error = '';
      await this.loadAgent();
    } finally {
      this.busy = false;
    }
  }

  async denyRow(row: PendingRow): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    try {
      const r = await this.agent.deny(row.approvalId).catch((e: unknown) => ({ ok: false as const, error: String(e) }));
      if (r.ok) {
        this.status = `Denied: ${row.tool}. It will not run.`;
        const { [row.approvalId]: _cleared, ...rest } = this.rowErrors;
        this.rowErrors = rest;
        this.rows = this.rows.filter((x) => x.approvalId !== row.approvalId);
        this.error = '';
        await this.loadAgent();
      } else {
        const text = startsWith(r.error, 'unknown_approval')
          ? NOT_PENDING
          : startsWith(r.error, 'already_used')
            ? 'The agent already used this approval.'
            : "Quarn couldn't deny this request. Try again.";
        this.rowErrors = { ...this.rowErrors, [row.approvalId]: text };
        this.status = '';
        this.error = '';
      }
    } finally {
      this.busy = false;
    }
  }
}

declare module '../../core/channels' {
  interface Channels {
    'approvals:pending': Channel<[], PendingRow[]>;
  }
}
