import { describe, expect, it } from 'vitest';
import { MENU } from './menuConfig';
import {
  breadcrumbChain,
  groupsLeadingTo,
  mergeOpenKeys,
  scoreItem,
  searchItems,
  searchMenu,
  selectedKey,
  tabNames,
  visibleMenu,
} from './menuLogic';

const ALL = searchItems(MENU);

describe('menu search scoring', () => {
  const item = { path: '/inventory/stock', name: '库存查询', parents: ['库存管理'] };
  it.each([
    ['', 1],
    ['   ', 1],
    ['库存查询', 100],
    [' 库存查询 ', 100],
    ['库存', 80],
    ['查询', 60],
    ['INVENTORY/STOCK', 40],
    ['管理', 20],
    ['会员', 0],
  ])('scores %j as %d', (q, score) => {
    expect(scoreItem(item, q)).toBe(score);
  });

  it('ranks names that begin with the query before names that only contain it', () => {
    const names = searchMenu(ALL, '库存').map((i) => i.name);
    expect(names.slice(0, 3)).toEqual(['库存查询', '库存流水', '库存盘点']);
    // Nothing but those three holds the text in its name; the rest follow by path or parent.
    expect(searchMenu(ALL, '库存').slice(3).every((i) => !i.name.includes('库存'))).toBe(true);
  });

  it('finds every /settings entry by its path', () => {
    const hits = searchMenu(ALL, 'settings');
    expect(hits.map((i) => i.path)).toEqual(ALL.filter((i) => i.path.startsWith('/settings/')).map((i) => i.path));
  });

  it('finds children through their parent name and keeps menu order among equal scores', () => {
    const hits = searchMenu(ALL, '系统');
    expect(hits).toHaveLength(12);
    expect(hits.every((i) => i.parents.includes('系统设置'))).toBe(true);
    expect(hits[0].name).toBe('用户管理');
  });

  it('lists at most 50 items for an empty query', () => {
    const many = Array.from({ length: 70 }, (_, i) => ({ path: `/p${i}`, name: `n${i}`, parents: [] }));
    expect(searchMenu(many, '')).toHaveLength(50);
    expect(searchMenu(many, '')[0].path).toBe('/p0');
  });
});

describe('menu visibility', () => {
  it('hides a group whose code the user lacks, with its search items and tab names', () => {
    const menu = visibleMenu(MENU, '2', ['PartnerView']);
    expect(menu.map((e) => e.path)).toEqual(['/dashboard']);
    expect(searchItems(menu).some((i) => i.path === '/partners/list')).toBe(false);
    expect(tabNames(menu).has('/partners/list')).toBe(false);
  });

  it('shows every group to the administrator role, whatever the permissions', () => {
    expect(visibleMenu(MENU, '1', [])).toHaveLength(MENU.length);
  });

  it('does not filter children', () => {
    const menu = visibleMenu(MENU, '5', ['GoodsView']);
    expect(menu.find((e) => e.path === '/archives')?.children).toHaveLength(6);
  });
});

describe('selected entry, breadcrumbs and open groups', () => {
  it.each([
    ['/reports/sales', '/reports'],
    ['/inventory/stocktake/42', '/inventory/stocktake'],
    ['/goods/list', '/goods/list'],
    ['/dashboardx', '/dashboardx'],
    ['/foo', '/foo'],
  ])('selects %s as %s', (path, key) => {
    expect(selectedKey(MENU, path)).toBe(key);
  });

  it('gives the breadcrumb of a report page as the report centre alone', () => {
    expect(breadcrumbChain(MENU, selectedKey(MENU, '/reports/sales')).map((e) => e.name)).toEqual(['报表中心']);
  });

  it('opens the group of a page below one of its entries', () => {
    expect(groupsLeadingTo(MENU, '/inventory/stocktake/42')).toEqual(['/inventory']);
    expect(breadcrumbChain(MENU, '/inventory/stocktake').map((e) => e.name)).toEqual(['库存管理', '库存盘点']);
    expect(groupsLeadingTo(MENU, '/reports/sales')).toEqual([]);
  });

  it('adds open groups as a set union and reports no change with the same array', () => {
    const cur = ['/sales'];
    expect(mergeOpenKeys(cur, ['/sales'])).toBe(cur);
    expect(mergeOpenKeys(cur, ['/inventory', '/sales'])).toEqual(['/sales', '/inventory']);
  });
});
