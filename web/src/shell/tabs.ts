import { HOME_PATH } from '../config';
import { getItem, setJSON, STORAGE_KEYS } from '../utils/storage';

export interface Tab {
  path: string;
  name: string;
}

/** Stored tabs; entries without text path and name are dropped, anything unreadable gives []. */
export function parseStoredTabs(raw: string | null): Tab[] {
  if (!raw) return [];
  try {
    const value: unknown = JSON.parse(raw);
    if (!Array.isArray(value)) return [];
    return value
      .filter(
        (t): t is Tab =>
          !!t && typeof t === 'object' && typeof (t as Tab).path === 'string' && typeof (t as Tab).name === 'string',
      )
      .map((t) => ({ path: t.path, name: t.name }));
  } catch {
    return [];
  }
}

export function loadTabs(): Tab[] {
  return parseStoredTabs(getItem(STORAGE_KEYS.routeTabs));
}

export function saveTabs(tabs: readonly Tab[]): void {
  setJSON(STORAGE_KEYS.routeTabs, tabs);
}

/** The initial list: the stored tabs with the home tab put first when it is missing. */
export function initialTabs(stored: readonly Tab[], homeName: string | undefined, home = HOME_PATH): Tab[] {
  if (stored.some((t) => t.path === home)) return [...stored];
  return [{ path: home, name: homeName || '首页' }, ...stored];
}

/** A tab for the new path when it has a name and no tab yet; null when nothing changes. */
export function withTabFor(tabs: readonly Tab[], path: string, name: string | undefined): Tab[] | null {
  if (!name || tabs.some((t) => t.path === path)) return null;
  return [...tabs, { path, name }];
}

/** Result of a tab action: the new list and, when the page must change, where to go. */
export interface TabChange {
  tabs: Tab[];
  navigate?: string;
}

export function closeTab(tabs: readonly Tab[], path: string, current: string, home = HOME_PATH): TabChange {
  if (path === home) return { tabs: [...tabs] };
  const i = tabs.findIndex((t) => t.path === path);
  if (i < 0) return { tabs: [...tabs] };
  const next = tabs.filter((_, j) => j !== i);
  if (path !== current) return { tabs: next };
  const target = tabs[i + 1]?.path ?? tabs[i - 1]?.path ?? home;
  return { tabs: next, navigate: target };
}

export function closeOthers(tabs: readonly Tab[], path: string, current: string, home = HOME_PATH): TabChange {
  const next = tabs.filter((t) => t.path === home || t.path === path);
  const navigate = current !== path && current !== home ? path : undefined;
  return { tabs: next, navigate };
}

export function closeRight(tabs: readonly Tab[], path: string, current: string): TabChange {
  const i = tabs.findIndex((t) => t.path === path);
  if (i < 0) return { tabs: [...tabs] };
  const next = tabs.slice(0, i + 1);
  const dropped = tabs.slice(i + 1).some((t) => t.path === current);
  return { tabs: next, navigate: dropped ? path : undefined };
}

export function closeAll(tabs: readonly Tab[], home = HOME_PATH): TabChange {
  return { tabs: tabs.filter((t) => t.path === home), navigate: home };
}

/** Moves the dragged tab to the target's position; home neither moves nor is displaced. */
export function moveTab(tabs: readonly Tab[], from: string, to: string, home = HOME_PATH): Tab[] | null {
  if (from === to || from === home || to === home) return null;
  const i = tabs.findIndex((t) => t.path === from);
  const j = tabs.findIndex((t) => t.path === to);
  if (i < 0 || j < 0) return null;
  const next = [...tabs];
  const [moved] = next.splice(i, 1);
  next.splice(j, 0, moved);
  return next;
}

/** Which entries of a tab's context menu are enabled. */
export function contextMenuState(tabs: readonly Tab[], path: string, current: string, home = HOME_PATH) {
  const i = tabs.findIndex((t) => t.path === path);
  return {
    refresh: path === current,
    close: path !== home,
    // Enabled only when at least one tab would actually close.
    closeOthers: tabs.some((t) => t.path !== home && t.path !== path),
    closeRight: i >= 0 && i < tabs.length - 1,
    closeAll: true,
  };
}
