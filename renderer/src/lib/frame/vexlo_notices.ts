// The notices of the sibling-application toasts, keyed so that a repeat replaces the old one.

export type NoticeKind = 'pending' | 'expired' | 'result';
export interface Notice {
  key: string;
  kind: NoticeKind;
  siblingId: string;
  trackId: string;
  handoffId?: string;
  recordId?: string;
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

export function noticeFrom(kind: NoticeKind, payload: unknown): Notice | null {
  if (typeof payload !== 'object' || payload === null) return null;
  const p = payload as Record<string, unknown>;
  if (kind === 'result') {
    const recordId = text(p.recordId);
    if (!recordId) return null;
    const tool = (p.tool ?? {}) as Record<string, unknown>;
    const siblingId = text(p.siblingId) || text(tool.id);
    return { key: `result:${recordId}`, kind, siblingId, trackId: text(p.trackId), recordId };
  }
  const handoffId = text(p.handoffId);
  if (!handoffId) return null;
  return {
    key: `${kind}:${handoffId}`,
    kind,
    siblingId: text(p.siblingId),
    trackId: text(p.trackId),
    handoffId,
  };
}

/** Adds a notice at the end, replacing one with the same key. */
export function addNotice(list: readonly Notice[], notice: Notice): Notice[] {
  return [...list.filter((n) => n.key !== notice.key), notice];
}
