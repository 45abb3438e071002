import type { MenuEntry } from './menuConfig';

/** The menu a user sees: top-level entries with a code need the code (or the administrator role). */
export function visibleMenu(
  menu: readonly MenuEntry[],
  roleId: string | undefined,
  permissions: readonly string[],
): MenuEntry[] {
  return menu.filter((e) => !e.permission || roleId === '1' || permissions.includes(e.permission));
}

export interface SearchItem {
  path: string;
  name: string;
  parents: string[];
}

/** Every entry without children that has a path, in menu order, with its ancestors' names. */
export function searchItems(menu: readonly MenuEntry[]): SearchItem[] {
  const out: SearchItem[] = [];
  const walk = (entries: readonly MenuEntry[], parents: string[]) => {
    for (const e of entries) {
      if (e.children && e.children.length > 0) walk(e.children, [...parents, e.name]);
      else if (e.path) out.push({ path: e.path, name: e.name, parents });
    }
  };
  walk(menu, []);
  return out;
}

/** Tab names: leaf path → name. */
export function tabNames(menu: readonly MenuEntry[]): Map<string, string> {
  return new Map(searchItems(menu).map((i) => [i.path, i.name]));
}

export function scoreItem(item: SearchItem, query: string): number {
  const q = query.trim().toLowerCase();
  if (!q) return 1;
  const name = item.name.toLowerCase();
  if (name === q) return 100;
  if (name.startsWith(q)) return 80;
  if (name.includes(q)) return 60;
  if (item.path.toLowerCase().includes(q)) return 40;
  if (item.parents.some((p) => p.toLowerCase().includes(q))) return 20;
  return 0;
}

export const SEARCH_LIMIT = 50;

/** Matching items, best first, menu order kept among equal scores, at most 50. */
export function searchMenu(items: readonly SearchItem[], query: string): SearchItem[] {
  return items
    .map((item, index) => ({ item, index, score: scoreItem(item, query) }))
    .filter((x) => x.score > 0)
    .sort((a, b) => b.score - a.score || a.index - b.index)
    .slice(0, SEARCH_LIMIT)
    .map((x) => x.item);
}

const under = (path: string, p: string) => path === p || path.startsWith(`${p}/`);

function allEntries(menu: readonly MenuEntry[]): MenuEntry[] {
  const out: MenuEntry[] = [];
  const walk = (entries: readonly MenuEntry[]) => {
    for (const e of entries) {
      out.push(e);
      if (e.children) walk(e.children);
    }
  };
  walk(menu);
  return out;
}

/** The selected menu key: the longest menu path that the current path is, or lies under. */
export function selectedKey(menu: readonly MenuEntry[], pathname: string): string {
  let best = '';
  for (const e of allEntries(menu)) {
    if (e.path && under(pathname, e.path) && e.path.length > best.length) best = e.path;
  }
  return best || pathname;
}

/** The chain of entries from the top of the menu down to the entry with this key. */
export function breadcrumbChain(menu: readonly MenuEntry[], key: string): MenuEntry[] {
  const find = (entries: readonly MenuEntry[], trail: MenuEntry[]): MenuEntry[] | null => {
    for (const e of entries) {
      const next = [...trail, e];
      if (e.path === key) return next;
      if (e.children) {
        const hit = find(e.children, next);
        if (hit) return hit;
      }
    }
    return null;
  };
  return find(menu, []) ?? [];
}

/** The groups that lead to the current path, searched depth first. */
export function groupsLeadingTo(menu: readonly MenuEntry[], pathname: string): string[] {
  const find = (entries: readonly MenuEntry[], trail: string[]): string[] | null => {
    for (const e of entries) {
      if (!e.children) continue;
      const next = [...trail, e.path];
      for (const c of e.children) {
        if (c.path && under(pathname, c.path)) return next;
      }
      const deeper = find(e.children, next);
      if (deeper) return deeper;
    }
    return null;
  };
  return find(menu, []) ?? [];
}

/** Set union keeping order; the same array back when nothing was added. */
export function mergeOpenKeys(current: readonly string[], add: readonly string[]): readonly string[] {
  const missing = add.filter((k) => !current.includes(k));
  return missing.length ? [...current, ...missing] : current;
}
