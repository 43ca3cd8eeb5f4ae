// The lineage view of a take ("library:lineage"): its wording, shared with the song page's tree,
// and the loading state the drawer and the song page use.
import type { Reply } from '../core/reply';
import { curationApi } from '../features/library_modules';
import { gateOn } from '../prefs/storage';
import type { LineageRecord, LineageRow, LineageView } from '../core/channel_records';

export const lineageEnabled = () => gateOn('lineage');

const OPERATION_LABELS: Record<string, string> = {
  extend: 'Extended',
  repaint: 'Replaced a section',
  cover: 'Cover',
  'cover-nofsq': 'Close remix',
};

export function operationLabel(operation: string): string {
  return Object.hasOwn(OPERATION_LABELS, operation) ? OPERATION_LABELS[operation] : operation;
}

function lineageOf(row: LineageRow | undefined): LineageRecord | null {
  const l = row?.lineage;
  return l && typeof l === 'object' ? l : null;
}

export function parentRemoved(view: LineageView | null | undefined): boolean {
  return lineageOf(view?.chain?.[0])?.parentRemoved === true;
}

export function hasLineage(view: LineageView | null | undefined): boolean {
  if (!view) return false;
  return (view.chain?.length ?? 0) > 1 || (view.derivatives?.length ?? 0) > 0 || parentRemoved(view);
}

const oneDecimal = (x: number) => `${Math.round(x * 10) / 10} s`;

export function detailOf(l: LineageRecord | null): string | undefined {
  if (!l) return undefined;
  const parts: string[] = [];
  const r = l.region;
  if (r && Number.isFinite(r.startSec) && Number.isFinite(r.endSec)) {
    parts.push(`${oneDecimal(r.startSec)} to ${oneDecimal(r.endSec)}`);
  }
  if (typeof l.strength === 'number' && Number.isFinite(l.strength)) {
    parts.push(`keeps ${Math.round(l.strength * 100)}% of the source`);
  }
  return parts.length > 0 ? parts.join(', ') : undefined;
}

export interface ChainNode {
  id: string;
  track: LineageRow;
  name: string;
  made: string;
  detail?: string;
  current: boolean;
}

export function chainNodes(view: LineageView): ChainNode[] {
  const chain = view.chain ?? [];
  return chain.map((row, i) => {
    const l = i > 0 ? lineageOf(row) : null;
    const made = l && typeof l.operation === 'string' ? operationLabel(l.operation) : 'Original';
    return { id: row.id, track: row, name: row.name, made, detail: l ? detailOf(l) : undefined, current: i === chain.length - 1 };
  });
}

export function takesMadeText(n: number): string {
  return n === 1 ? '1 take made from this one' : `${n} takes made from this one`;
}

export type LineageCall = (id: string) => Promise<Reply<unknown>>;

export function defaultLineageCall(): LineageCall | null {
  const api = curationApi();
  return api ? (id) => api.lineage(id) : null;
}

export function createLineageState(load: () => LineageCall | null = defaultLineageCall, enabled: () => boolean = lineageEnabled) {
  let view = $state<LineageView | null>(null);
  let seq = 0;
  async function read(id: string | null, n: number): Promise<void> {
    const call = load();
    if (!id || !call || !enabled()) return;
    try {
      const r = await call(id);
      if (n !== seq || !r.ok || !r.data || typeof r.data !== 'object') return;
      const d = r.data as Partial<LineageView>;
      view = {
        ...d,
        chain: Array.isArray(d.chain) ? d.chain : [],
        derivatives: Array.isArray(d.derivatives) ? d.derivatives : [],
      };
    } catch {
      /* a lineage that cannot be read leaves the panel as it was */
    }
  }
  return {
    get view() {
      return view;
    },
    /** Another take: what was shown goes at once. */
    async show(id: string | null): Promise<void> {
      const n = ++seq;
      view = null;
      await read(id, n);
    },
    /** The same take read again (a take made from it may have landed): shown until the answer. */
    async refresh(id: string | null): Promise<void> {
      await read(id, ++seq);
    },
  };
}
