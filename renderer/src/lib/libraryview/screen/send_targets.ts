// The sibling applications a track can be sent to, cached for the page: every menu shares one
// list, asked again once it is older than half a minute.
import { isObject } from '../../core/reply';
import type { VexloApi } from '../../features/shell_modules';

export const FRESH_MS = 30_000;

export interface SendTarget {
  id: string;
  name: string;
}

let cached: { at: number; list: Promise<SendTarget[]> } | null = null;

function readTargets(data: unknown): SendTarget[] {
  if (!Array.isArray(data)) return [];
  return data.flatMap((s) =>
    isObject(s) &&
    typeof s.id === 'string' &&
    typeof s.name === 'string' &&
    Array.isArray(s.sendVerbs) &&
    s.sendVerbs.includes('track.open')
      ? [{ id: s.id, name: s.name }]
      : [],
  );
}

export function sendTargets(api: VexloApi, now: () => number = Date.now): Promise<SendTarget[]> {
  const t = now();
  if (cached && t - cached.at <= FRESH_MS) return cached.list;
  const list = api.siblings().then(
    (r) => (r.ok ? readTargets(r.data) : []),
    () => [],
  );
  cached = { at: t, list };
  return list;
}

export function resetSendTargetsForTests(): void {
  cached = null;
}
