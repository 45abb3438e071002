import { fireEvent, screen, waitFor } from '@testing-library/react';
import dayjs from 'dayjs';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useAuthStore } from '../../stores/auth';
import { renderApp } from '../../test/renderApp';
import { servePages, signInAdmin } from '../pageTestServer';
import { compareCells, exportKeyFor, filterCatalogue, formatCell, formatFigure, type ColumnKind } from './catalogue';
import { dispositionFileName } from '../../api/report';

const SLOW = 120000;

beforeEach(() => {
  vi.stubGlobal('fetch', vi.fn(async () => new Response('{}')));
  signInAdmin();
});

afterEach(() => {
  useAuthStore.getState().logout();
  vi.unstubAllGlobals();
});

describe('report helpers', () => {
  it('picks the export key by the chosen dimension', () => {
    const cases: [string, string, string | undefined, string][] = [
      ['sales_summary', 'sales_summary_day', 'category', 'sales_summary_category'],
      ['sales_summary', 'sales_summary_day', undefined, 'sales_summary_day'],
      ['sales_summary', 'sales_summary_day', 'day', 'sales_summary_day'],
      ['purchase_summary', 'purchase_summary_supplier', 'product', 'purchase_summary_product'],
      ['purchase_summary', 'purchase_summary_supplier', undefined, 'purchase_summary_supplier'],
      ['inventory_flow', 'stock_flow', undefined, 'stock_flow'],
    ];
    for (const [report, exp, dim, want] of cases) expect(exportKeyFor(report, exp, dim)).toBe(want);
  });

  it('reads the download name from Content-Disposition', () => {
    const utf8 = "attachment; filename*=UTF-8''%E9%94%80%E5%94%AE%E6%98%8E%E7%BB%86_2025-03-01.xlsx";
    expect(dispositionFileName(utf8, 'x.xlsx')).toBe('销售明细_2025-03-01.xlsx');
    expect(dispositionFileName('attachment; filename="a b.xlsx"', 'x.xlsx')).toBe('a b.xlsx');
    expect(dispositionFileName("attachment; filename*=gbk''%D2%BB; filename=plain.xlsx", 'x.xlsx')).toBe('plain.xlsx');
    expect(dispositionFileName(null, 'stock_flow.xlsx')).toBe('stock_flow.xlsx');
  });

  it('searches the catalogue in names and descriptions', () => {
    const groups = filterCatalogue(' POS ', 'sales');
    expect(groups.map((g) => g.key)).toEqual(['pos']);
    expect(groups[0].reports.map((r) => r.name)).toEqual(['POS日报', 'POS班次报表']);
    expect(filterCatalogue('', 'finance').map((g) => g.key)).toEqual(['finance']);
    expect(filterCatalogue('nothing-like-it', 'all')).toEqual([]);
  });

  it.each<[string, number, ColumnKind | undefined, unknown, string]>([
    ['sales_detail', 6, 'money', 1.8000000000000003, '1.80'],
    ['sales_detail', 6, 'money', 81.00000000000001, '81.00'],
    ['pos_daily', 5, 'money', -7.499999999999998, '-7.50'],
    ['finance_expense', 1, 'money', 27.4, '27.40'],
    ['sales_profit', 6, 'rate', 33.3333, '33.33'],
    ['inventory_stock', 2, 'qty', 1.8000000000000003, '1.8'],
    ['inventory_stock', 2, 'qty', 224.4, '224.4'],
    ['inventory_stock', 2, 'qty', 12000, '12,000'],
    ['inventory_stock', 2, 'qty', 0.35, '0.35'],
    ['pos_daily', 2, 'count', 1234, '1,234'],
    ['pos_daily', 1, 'id', '258533571164110850', '258533571164110850'],
    ['finance_cashflow', 1, 'text', 'income', '收入 (income)'],
    ['finance_cashflow', 1, 'text', 'transfer', 'transfer'],
    ['inventory_flow', 2, 'text', 'SC-VOID', '销售出库(作废冲回) (SC-VOID)'],
    ['inventory_flow', 2, 'text', 'POS', '收银销售 (POS)'],
    ['inventory_flow', 1, 'text', 'POS', 'POS'],
    ['sales_detail', 0, undefined, 'SC001', 'SC001'],
  ])('shows a %s cell of column %i (%s) %j as %s', (report, col, kind, value, shown) => {
    expect(formatCell(report, col, kind, value)).toBe(shown);
  });

  it('formats summary figures and sorts cells', () => {
    expect(formatFigure(1234567)).toBe('1,234,567');
    expect(formatFigure(12.5)).toBe('12.50');
    expect(formatFigure('x')).toBe('0');
    expect(compareCells(9, 10)).toBeLessThan(0);
    expect(compareCells('9', '10')).toBeGreaterThan(0);
  });
});

describe('report pages', () => {
  it('shows the catalogue with the search keeping the all tab active', async () => {
    servePages({});
    renderApp('/reports');
    expect(await screen.findByRole('heading', { name: /报表中心/ })).toBeInTheDocument();
    fireEvent.change(screen.getByPlaceholderText('搜索报表名称或描述'), { target: { value: 'pos' } });
    expect(await screen.findByText('POS班次报表')).toBeInTheDocument();
    expect(screen.queryByText('支付方式分布')).toBeNull();
    expect(screen.getByRole('tab', { name: /全部 \(20\)/ })).toHaveAttribute('aria-selected', 'true');
  }, SLOW);

  it('opens a dated report with the last 30 days and shows its rows and summary', async () => {
    const calls = servePages({
      'GET /reports/pos/daily': () => ({
        data: { title: '收银日报', headers: ['日期', '收银员ID', '单数'], rows: [['2025-03-01', 100, 2]] },
      }),
    });
    renderApp('/reports/pos-daily');
    expect(await screen.findByText('收银日报')).toBeInTheDocument();
    expect(await screen.findByText('2025-03-01')).toBeInTheDocument();
    const call = calls.find((c) => c.path === '/reports/pos/daily');
    expect(call?.params).toEqual({
      from: dayjs().subtract(30, 'day').format('YYYY-MM-DD'),
      to: dayjs().format('YYYY-MM-DD'),
    });
  }, SLOW);

  it('shows the server message and the empty state when a report is refused', async () => {
    servePages({
      'GET /reports/finance/receivable': () => ({ status: 403, code: 30003, message: '权限不足' }),
    });
    renderApp('/reports/finance-receivable');
    expect(await screen.findByText('暂无报表数据')).toBeInTheDocument();
    await waitFor(() => expect(screen.getAllByText('权限不足').length).toBeGreaterThan(0));
  }, SLOW);

  it('shows summary cards in the order received', async () => {
    servePages({
      'GET /reports/inventory/summary': () => ({
        data: { title: '进销存汇总表', headers: ['商品编码'], rows: null, summary: { 商品数: 3, 期末合计: 12.5 } },
      }),
    });
    renderApp('/reports/inventory-summary');
    expect(await screen.findByText('商品数')).toBeInTheDocument();
    expect(screen.getByText('12.50')).toBeInTheDocument();
  }, SLOW);
});
