import type { CategoryNode } from '../../api/product';

/** Category ids of a subtree, the chosen one included. */
export function subtreeIds(nodes: CategoryNode[], id: string): Set<string> {
  const out = new Set<string>();
  const collect = (n: CategoryNode) => {
    if (out.has(n.id)) return;
    out.add(n.id);
    (n.children ?? []).forEach(collect);
  };
  const find = (list: CategoryNode[], seen: Set<string>): CategoryNode | null => {
    for (const n of list) {
      if (seen.has(n.id)) continue;
      seen.add(n.id);
      if (n.id === id) return n;
      const hit = find(n.children ?? [], seen);
      if (hit) return hit;
    }
    return null;
  };
  const node = find(nodes, new Set());
  if (node) collect(node);
  return out;
}

/** Every category of a tree, parents before their children, each once. */
export function flatCategories(nodes: CategoryNode[]): CategoryNode[] {
  const out: CategoryNode[] = [];
  const seen = new Set<string>();
  const walk = (list: CategoryNode[]) => {
    for (const n of list) {
      if (seen.has(n.id)) continue;
      seen.add(n.id);
      out.push(n);
      walk(n.children ?? []);
    }
  };
  walk(nodes);
  return out;
}
