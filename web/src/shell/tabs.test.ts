import { describe, expect, it } from 'vitest';
import {
  closeAll,
  closeOthers,
  closeRight,
  closeTab,
  contextMenuState,
  initialTabs,
  moveTab,
  parseStoredTabs,
  withTabFor,
  type Tab,
} from './tabs';

const H = { path: '/dashboard', name: '经营看板' };
const A = { path: '/a', name: 'A' };
const B = { path: '/b', name: 'B' };
const C = { path: '/c', name: 'C' };
const paths = (tabs: Tab[]) => tabs.map((t) => t.path);

describe('stored tabs', () => {
  it.each([
    [null, []],
    ['not json', []],
    ['{"path":"/a"}', []],
    ['[{"path":"/a","name":"A"},{"path":1,"name":"x"},{"name":"y"},null,"z"]', [A]],
  ])('reads %j', (raw, expected) => {
    expect(parseStoredTabs(raw as string | null)).toEqual(expected);
  });

  it('puts the home tab first when it is missing, named from the menu or "首页"', () => {
    expect(initialTabs([A], '经营看板')).toEqual([H, A]);
    expect(initialTabs([], undefined)).toEqual([{ path: '/dashboard', name: '首页' }]);
    expect(initialTabs([A, H], '经营看板')).toEqual([A, H]);
  });

  it('adds a tab only for a named path that has none yet', () => {
    expect(withTabFor([H], '/a', 'A')).toEqual([H, A]);
    expect(withTabFor([H, A], '/a', 'A')).toBeNull();
    expect(withTabFor([H], '/reports/sales', undefined)).toBeNull();
  });
});

describe('closing tabs', () => {
  it.each([
    ['the current middle tab goes to the one after it', [H, A, B, C], '/b', '/b', ['/dashboard', '/a', '/c'], '/c'],
    ['the current last tab goes to the one before it', [H, A, B], '/b', '/b', ['/dashboard', '/a'], '/a'],
    ['the only tab besides home goes home', [H, A], '/a', '/a', ['/dashboard'], '/dashboard'],
    ['another tab keeps the page', [H, A, B], '/a', '/b', ['/dashboard', '/b'], undefined],
    ['home cannot be closed', [H, A], '/dashboard', '/dashboard', ['/dashboard', '/a'], undefined],
  ])('closing %s', (_n, tabs, path, current, left, target) => {
    const change = closeTab(tabs, path, current);
    expect(paths(change.tabs)).toEqual(left);
    expect(change.navigate).toBe(target);
  });

  it('closes others, keeping home and this tab, and moves to it when elsewhere', () => {
    expect(closeOthers([H, A, B, C], '/b', '/c')).toEqual({ tabs: [H, B], navigate: '/b' });
    expect(closeOthers([H, A, B, C], '/b', '/dashboard').navigate).toBeUndefined();
  });

  it('closes to the right and moves here when the current tab is dropped', () => {
    expect(closeRight([H, A, B, C], '/a', '/c')).toEqual({ tabs: [H, A], navigate: '/a' });
    expect(closeRight([H, A, B, C], '/b', '/a')).toEqual({ tabs: [H, A, B], navigate: undefined });
  });

  it('closes all but home and goes home', () => {
    expect(closeAll([A, H, B])).toEqual({ tabs: [H], navigate: '/dashboard' });
  });
});

describe('context menu and dragging', () => {
  it.each([
    ['home of two', [H, A], '/dashboard', '/a', { refresh: false, close: false, closeOthers: true, closeRight: true }],
    ['the only other tab', [H, A], '/a', '/a', { refresh: true, close: true, closeOthers: false, closeRight: false }],
    ['a middle tab', [H, A, B], '/a', '/b', { refresh: false, close: true, closeOthers: true, closeRight: true }],
    ['home alone', [H], '/dashboard', '/dashboard', { refresh: true, close: false, closeOthers: false, closeRight: false }],
  ])('enables the right entries for %s', (_n, tabs, path, current, expected) => {
    expect(contextMenuState(tabs, path, current)).toMatchObject(expected);
  });

  it('moves a dragged tab to the target position, never touching home', () => {
    expect(paths(moveTab([H, A, B, C], '/c', '/a')!)).toEqual(['/dashboard', '/c', '/a', '/b']);
    expect(paths(moveTab([H, A, B, C], '/a', '/c')!)).toEqual(['/dashboard', '/b', '/c', '/a']);
    expect(moveTab([H, A, B], '/dashboard', '/b')).toBeNull();
    expect(moveTab([H, A, B], '/b', '/dashboard')).toBeNull();
  });
});
