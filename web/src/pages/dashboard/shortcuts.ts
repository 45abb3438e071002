/** The dashboard's shortcut tiles, kept in local storage under tq-dashboard-shortcuts. */
export interface Shortcut {
  label: string;
  path: string;
  icon: string;
  color: string;
}

export const SHORTCUTS_KEY = 'tq-dashboard-shortcuts';

export const DEFAULT_SHORTCUTS: Shortcut[] = [
  { label: '采购入库', path: '/purchase/inbound', icon: 'import', color: '#1677ff' },
  { label: '销售出库', path: '/sales/outbound', icon: 'export', color: '#e8852e' },
  { label: '商品档案', path: '/goods/list', icon: 'container', color: '#13c2c2' },
  { label: '往来单位', path: '/partners/list', icon: 'team', color: '#722ed1' },
  { label: '库存查询', path: '/inventory/stock', icon: 'database', color: '#52c41a' },
  { label: '收银台', path: '/pos/cashier', icon: 'desktop', color: '#eb2f96' },
];

export const ICON_KEYS = [
  'import', 'export', 'cart', 'dollar', 'bar', 'app', 'container', 'team', 'database', 'desktop', 'user', 'file',
  'setting', 'swap',
];

export const COLORS = ['#1677ff', '#e8852e', '#52c41a', '#722ed1', '#13c2c2', '#eb2f96', '#faad14', '#f5222d'];

/** Pages offered for a new shortcut: label, path, icon. Only pages this front-end has are offered. */
export const PAGE_CHOICES: { label: string; path: string; icon: string }[] = [
  { label: '采购订货', path: '/purchase/orders', icon: 'import' },
  { label: '采购入库', path: '/purchase/inbound', icon: 'import' },
  { label: '采购退货', path: '/purchase/return', icon: 'swap' },
  { label: '销售订货', path: '/sales/orders', icon: 'export' },
  { label: '销售出库', path: '/sales/outbound', icon: 'export' },
  { label: '销售退货', path: '/sales/return', icon: 'swap' },
  { label: '商品档案', path: '/goods/list', icon: 'container' },
  { label: '商品分类', path: '/goods/categories', icon: 'app' },
  { label: '往来单位', path: '/partners/list', icon: 'team' },
  { label: '库存查询', path: '/inventory/stock', icon: 'database' },
  { label: '库存盘点', path: '/inventory/stocktake', icon: 'file' },
  { label: '收银台', path: '/pos/cashier', icon: 'desktop' },
  { label: 'POS 销售记录', path: '/pos/transactions', icon: 'dollar' },
  { label: '班次管理', path: '/pos/shifts', icon: 'swap' },
  { label: '会员管理', path: '/members/list', icon: 'user' },
  { label: '报表中心', path: '/reports', icon: 'bar' },
  { label: '用户管理', path: '/settings/users', icon: 'user' },
];

function valid(v: unknown): v is Shortcut[] {
  return (
    Array.isArray(v) &&
    v.every(
      (e) =>
        e !== null &&
        typeof e === 'object' &&
        !Array.isArray(e) &&
        typeof (e as Shortcut).label === 'string' &&
        typeof (e as Shortcut).path === 'string',
    )
  );
}

/** A storage whose refusals (private modes, full quota) read as empty and write nothing. */
function guarded(storage: Storage | undefined): Pick<Storage, 'getItem' | 'setItem'> {
  return {
    getItem: (k) => {
      try {
        return storage ? storage.getItem(k) : null;
      } catch {
        return null;
      }
    },
    setItem: (k, v) => {
      try {
        storage?.setItem(k, v);
      } catch {
        /* the list lives on for this page only */
      }
    },
  };
}

const browserStorage = (): Storage | undefined => (typeof localStorage === 'undefined' ? undefined : localStorage);

/** The stored list when it is an array of {label, path} objects; the defaults otherwise. */
export function loadShortcuts(storage: Storage | undefined = browserStorage()): Shortcut[] {
  const raw = guarded(storage).getItem(SHORTCUTS_KEY);
  if (raw === null) return DEFAULT_SHORTCUTS;
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch (e) {
    console.warn('loadShortcuts parse failed', e);
    return DEFAULT_SHORTCUTS;
  }
  return valid(parsed) ? parsed : DEFAULT_SHORTCUTS;
}

export function saveShortcuts(list: Shortcut[], storage: Storage | undefined = browserStorage()): void {
  guarded(storage).setItem(SHORTCUTS_KEY, JSON.stringify(list));
}

/** The greeting of the local hour. */
export function greeting(hour: number): string {
  if (hour < 6) return '夜深了';
  if (hour < 9) return '早上好';
  if (hour < 12) return '上午好';
  if (hour < 14) return '中午好';
  if (hour < 18) return '下午好';
  return '晚上好';
}

/** 2025年3月9日 日 */
export function dateLine(d: Date): string {
  return `${d.getFullYear()}年${d.getMonth() + 1}月${d.getDate()}日 ${'日一二三四五六'[d.getDay()]}`;
}

/** The bar width of a top product, in per cent: value / first value, at least 10. */
export function barWidth(value: number, first: number): number {
  const base = first === 0 ? 1 : first;
  return Math.max(10, (value / base) * 100);
}
