import { fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useAuthStore } from '../../stores/auth';
import { renderApp } from '../../test/renderApp';
import { servePages, signInAdmin } from '../pageTestServer';
import { DEFAULT_SHORTCUTS, SHORTCUTS_KEY, barWidth, dateLine, greeting, loadShortcuts } from './shortcuts';

const SLOW = 120000;

function memoryStorage(value: string | null): Storage {
  const m = new Map<string, string>();
  if (value !== null) m.set(SHORTCUTS_KEY, value);
  return {
    getItem: (k) => m.get(k) ?? null,
    setItem: (k, v) => void m.set(k, v),
    removeItem: (k) => void m.delete(k),
    clear: () => m.clear(),
    key: () => null,
    get length() {
      return m.size;
    },
  };
}

beforeEach(() => {
  vi.stubGlobal('fetch', vi.fn(async () => new Response('{}')));
  localStorage.removeItem(SHORTCUTS_KEY);
  signInAdmin();
});

afterEach(() => {
  useAuthStore.getState().logout();
  vi.unstubAllGlobals();
});

describe('dashboard helpers', () => {
  it('reads stored shortcuts only when every entry has a text label and path', () => {
    const one = [{ label: '盘点', path: '/inventory/stocktake', icon: 'file', color: '#52c41a' }];
    expect(loadShortcuts(memoryStorage(JSON.stringify(one)))).toEqual(one);
    expect(loadShortcuts(memoryStorage('{"label":"x","path":"/x"}'))).toBe(DEFAULT_SHORTCUTS);
    expect(loadShortcuts(memoryStorage('[{"label":"x"}]'))).toBe(DEFAULT_SHORTCUTS);
    expect(loadShortcuts(memoryStorage(null))).toBe(DEFAULT_SHORTCUTS);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    expect(loadShortcuts(memoryStorage('not json'))).toBe(DEFAULT_SHORTCUTS);
    expect(warn).toHaveBeenCalledWith('loadShortcuts parse failed', expect.anything());
    warn.mockRestore();
  });

  it('greets by the hour, writes the date and sizes the bars', () => {
    expect([5, 8, 11, 13, 17, 18].map(greeting)).toEqual(['夜深了', '早上好', '上午好', '中午好', '下午好', '晚上好']);
    expect(dateLine(new Date(2025, 2, 9))).toBe('2025年3月9日 日');
    expect(barWidth(5, 100)).toBe(10);
    expect(barWidth(50, 100)).toBe(50);
    expect(barWidth(0, 0)).toBe(10);
  });
});

describe('dashboard page', () => {
  it('shows today figures, the trend and at most five top products', async () => {
    const labels = ['03-03', '03-04', '03-05', '03-06', '03-07', '03-08', '03-09'];
    const products = Array.from({ length: 10 }, (_, i) => `商品${i + 1}`);
    servePages({
      'GET /reports/dashboard': () => ({
        data: {
          today_sales: 1234.5,
          today_orders: 2,
          today_avg_ticket: 617.25,
          stock_warnings: 3,
          sales_trend: { type: 'line', title: '近7日销售趋势', labels, series: [{ name: '销售额', data: [0, 0, 0, 0, 0, 10, 15] }] },
          top_products: { type: 'bar', title: '', labels: products, series: [{ name: '销售额', data: products.map((_, i) => 100 - i) }] },
        },
      }),
    });
    renderApp('/dashboard');
    expect(await screen.findByText('1,234.50')).toBeInTheDocument();
    expect(screen.getByText('617.25')).toBeInTheDocument();
    const table = document.querySelector('.tq-trend-table') as HTMLElement;
    expect(within(table).getAllByRole('row')).toHaveLength(8);
    expect(within(table).getByText('销售额')).toBeInTheDocument();
    expect(document.querySelectorAll('.tq-top-product')).toHaveLength(5);
    expect(screen.queryByText('商品6')).toBeNull();
  }, SLOW);

  it('falls back to zeros when the figures cannot be read, and adds a trimmed shortcut', async () => {
    servePages({ 'GET /reports/dashboard': () => ({ status: 403, code: 30003, message: '权限不足' }) });
    renderApp('/dashboard');
    expect(await screen.findByText('看板数据加载失败')).toBeInTheDocument();
    expect(screen.getByText('暂无销售数据')).toBeInTheDocument();
    fireEvent.click(screen.getByText('添加'));
    fireEvent.change(await screen.findByPlaceholderText('如: 盘点管理'), { target: { value: '  盘点  ' } });
    fireEvent.click(screen.getByRole('button', { name: /确\s*定|OK/ }));
    expect(await screen.findByText('请选择功能页面')).toBeInTheDocument();
  }, SLOW);
});

describe('dashboard shortcut storage', () => {
  it('falls back to the defaults when the storage refuses every access', () => {
    const refusing = memoryStorage(null);
    refusing.getItem = () => {
      throw new Error('SecurityError');
    };
    expect(loadShortcuts(refusing)).toBe(DEFAULT_SHORTCUTS);
  });
});
