// The rows of the Connected apps card: the installed sibling applications, then the paired ones
// that are no longer installed (so that they can still be revoked).
import { isObject, type Reply } from '../../core/reply';
import type { VexloApi } from '../../features/shell_modules';
import { vexloMessage } from '../../library/vexlo_message';
import type { Channel } from '../../core/channels';

export interface Pairing {
  pairId: string;
  callerId: string;
  callerName: string;
  createdAt: number;
  revoked: boolean;
}

export interface AppRow {
  id: string;
  name: string;
  installed: boolean;
  running: boolean;
  pair: Pairing | null;
  verbs: string[];
}

const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);

function readPairing(v: unknown): Pairing | null {
  if (!isObject(v)) return null;
  const { pairId, callerId, callerName, createdAt, revoked } = v;
  if (typeof pairId !== 'string' || typeof callerId !== 'string' || typeof revoked !== 'boolean') return null;
  return {
    pairId,
    callerId,
    callerName: typeof callerName === 'string' ? callerName : callerId,
    createdAt: typeof createdAt === 'number' ? createdAt : 0,
    revoked,
  };
}

export function buildRows(siblings: Reply<unknown> | null, pairs: Reply<unknown> | null): AppRow[] {
  const kept =
    pairs?.ok && Array.isArray(pairs.data)
      ? pairs.data.map(readPairing).filter((p): p is Pairing => p !== null && !p.revoked)
      : [];
  const rows: AppRow[] = [];
  const listed = siblings?.ok && Array.isArray(siblings.data) ? siblings.data : [];
  for (const s of listed) {
    if (!isObject(s) || typeof s.id !== 'string') continue;
    rows.push({
      id: s.id,
      name: typeof s.name === 'string' ? s.name : s.id,
      installed: true,
      running: s.running === true,
      pair: kept.find((p) => p.callerId === s.id) ?? null,
      verbs: texts(s.sendVerbs),
    });
  }
  const ids = new Set(rows.map((r) => r.id));
  for (const p of kept) {
    if (ids.has(p.callerId)) continue;
    ids.add(p.callerId);
    rows.push({ id: p.callerId, name: p.callerName, installed: false, running: false, pair: p, verbs: [] });
  }
  return rows;
}

export async function loadRows(api: VexloApi): Promise<AppRow[]> {
  const [siblings, pairs] = await Promise.all([api.siblings().catch(() => null), api.pairs().catch(() => null)]);
  return buildRows(siblings, pairs);
}

/** The tags under a row's name: installed or not, running, and paired since when. */
export function tagLine(row: AppRow): string {
  const tags = [row.installed ? 'Installed' : 'Not installed'];
  if (row.running) tags.push('Running');
  if (row.pair) tags.push(`Paired ${new Date(row.pair.createdAt * 1000).toLocaleDateString(undefined, { dateStyle: 'short' })}`);
  return tags.join(' / ');
}

export async function revokeRow(api: VexloApi, row: AppRow): Promise<string> {
  if (!row.pair) return '';
  const fallback = `${row.name} couldn't be disconnected. Try again.`;
  try {
    const r = await api.revoke(row.pair.pairId);
    return r.ok ? `${row.name} is disconnected.` : vexloMessage(r, fallback, row.name);
  } catch (e) {
    return vexloMessage(e, fallback, row.name);
  }
}

export async function connectRow(api: VexloApi, row: AppRow): Promise<string> {
  const fallback = `${row.name} couldn't be connected. Try again.`;
  try {
    const r = await api.forgive(row.id);
    return r.ok
      ? `Quarn will ask you to confirm ${row.name} the next time the two apps connect.`
      : vexloMessage(r, fallback, row.name);
  } catch (e) {
    return vexloMessage(e, fallback, row.name);
  }
}

// The channel that answers the pairings.
declare module '../../core/channels' {
  interface Channels {
    'vexlo:pairs': Channel<[], Pairing[]>;
  }
}
