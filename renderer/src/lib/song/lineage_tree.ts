// The nodes of a take's lineage tree: an optional removed-parent node, the chain from the root to
// this take, then the takes made from it.
import { chainNodes, hasLineage, operationLabel, parentRemoved } from '../library/lineage.svelte';
import type { LineageRow, LineageView } from '../core/channel_records';

export interface TreeNode {
  id: string;
  track: LineageRow | null;
  name: string;
  made: string;
  detail?: string;
  level: number;
  current: boolean;
  label: string;
}

function labelOf(n: Omit<TreeNode, 'label'>): string {
  return [n.name, n.made, n.detail, n.current ? 'this take' : 'open its page'].filter((x) => !!x).join(', ');
}

export function lineageTree(view: LineageView | null | undefined): TreeNode[] {
  if (!view || !hasLineage(view)) return [];
  const nodes: TreeNode[] = [];
  if (parentRemoved(view)) {
    nodes.push({
      id: 'parent-removed',
      track: null,
      name: 'Parent removed',
      made: 'Deleted',
      level: 1,
      current: false,
      label: 'Parent removed: the take this chain was made from has been deleted',
    });
  }
  const base = nodes.length > 0 ? 2 : 1;
  const chain = chainNodes(view);
  chain.forEach((c, i) => {
    const n = { id: c.id, track: c.track, name: c.name, made: c.made, detail: c.detail, level: base + i, current: c.current };
    nodes.push({ ...n, label: labelOf(n) });
  });
  for (const d of view.derivatives ?? []) {
    const op = d.lineage && typeof d.lineage.operation === 'string' ? operationLabel(d.lineage.operation) : 'Made from this take';
    const n = { id: d.id, track: d, name: d.name, made: op, level: base + chain.length, current: false };
    nodes.push({ ...n, label: labelOf(n) });
  }
  return nodes;
}
