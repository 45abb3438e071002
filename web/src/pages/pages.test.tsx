import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useAuthStore } from '../stores/auth';
import { renderApp } from '../test/renderApp';
import { servePages, signInAdmin, type Routes } from './pageTestServer';

const W1 = '9007199254740993';
const W2 = '9007199254740995';
const warehouses = [
  { id: W1, warehouse_code: 'WH1', warehouse_name: '一号仓', is_default: 0, is_active: 1 },
  { id: W2, warehouse_code: 'WH2', warehouse_name: '主仓', is_default: 1, is_active: 1 },
];
// Each case renders the whole shell with a lazy page; a busy machine needs the room.
const SLOW = 120000;
const page = (items: unknown[]) => ({ data: { items, total: items.length, page: 1, page_size: 20 } });

beforeEach(() => {
  vi.stubGlobal('fetch', vi.fn(async () => new Response('{}')));
  signInAdmin();
});

afterEach(() => {
  useAuthStore.getState().logout();
  vi.unstubAllGlobals();
});

describe('stock query', () => {
  it('asks for stock only with a warehouse, the default one first', async () => {
    const calls = servePages({
      'GET /warehouses': () => ({ data: warehouses }),
      'GET /inventory/stock': () =>
        page([
          { id: '1', product_id: '5', warehouse_id: W2, qty: 0, min_stock: 2, cost_amount: 0, avg_cost: 0, product_name: '可乐', product_code: 'P1', unit_name: '瓶', updated_at: '' },
        ]),
    });
    renderApp('/inventory/stock');
    expect(await screen.findByText('可乐')).toBeInTheDocument();
    const stock = calls.filter((c) => c.path === '/inventory/stock');
    expect(stock.length).toBeGreaterThan(0);
    expect(stock.every((c) => c.params.warehouse_id === W2)).toBe(true);
    expect(screen.getByText('0 瓶')).toHaveStyle({ color: '#ff4d4f' });
  }, SLOW);
});

describe('sales settings', () => {
  it('keeps save disabled until a change, then sends all five values', async () => {
    const calls = servePages({
      'GET /settings/sales': () => ({
        data: {
          flat_purchase_sell: false,
          use_last_purchase_price: true,
          disallow_negative_stock_sale: false,
          pos_auto_print: false,
          pos_default_printer: 'XP-58',
        },
      }),
      'GET /pos/print/printers': () => ({ status: 500, code: 10005, message: '枚举打印机失败: x' }),
    });
    renderApp('/settings/sales');
    const save = await screen.findByRole('button', { name: '保 存' });
    await waitFor(() => expect(screen.getAllByRole('switch')[1]).toBeChecked());
    expect(save).toBeDisabled();
    // A failed printer list says why, in place of the note on where receipts go.
    expect(await screen.findByText('枚举打印机失败: x')).toBeInTheDocument();
    expect(screen.queryByText(/仅 Windows/)).not.toBeInTheDocument();
    fireEvent.click(screen.getAllByRole('switch')[2]);
    await waitFor(() => expect(save).toBeEnabled());
    fireEvent.click(save);
    await waitFor(() => expect(calls.some((c) => c.method === 'PUT')).toBe(true));
    expect(calls.find((c) => c.method === 'PUT')?.body).toEqual({
      flat_purchase_sell: false,
      use_last_purchase_price: true,
      disallow_negative_stock_sale: true,
      pos_auto_print: false,
      pos_default_printer: 'XP-58',
    });
  }, SLOW);
});

describe('count sheet', () => {
  const routes = (status: number): Routes => ({
    'GET /inventory/stocktake/42': () => ({
      data: {
        header: { id: '42', count_no: 'PD202403050001', warehouse_id: W1, warehouse_name: '一号仓', status, created_at: '' },
        lines: [
          { id: '100', count_no: 'PD202403050001', product_id: '5', product_code: 'P1', product_name: '可乐', system_qty: 10, actual_qty: 0, diff_qty: -10 },
        ],
      },
    }),
    'GET /inventory/stocktake/42/diff': () => ({ data: { items: null } }),
  });

  it('will not finalise with unsaved counts, and saves them all at once', async () => {
    const calls = servePages(routes(0));
    renderApp('/inventory/stocktake/42');
    expect(await screen.findByText('盘点单 PD202403050001')).toBeInTheDocument();
    const input = screen.getByRole('spinbutton');
    fireEvent.change(input, { target: { value: '12' } });
    await screen.findByText('+2');
    fireEvent.click(screen.getByRole('button', { name: /完成盘点/ }));
    await screen.findByText('有未保存的录入，请先保存');
    expect(calls.some((c) => c.path.endsWith('/finalize'))).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: /保存录入/ }));
    await waitFor(() => expect(calls.some((c) => c.method === 'PUT')).toBe(true));
    expect(calls.find((c) => c.method === 'PUT')).toMatchObject({
      path: '/inventory/stocktake/42/lines',
      body: { lines: [{ line_id: '100', actual_qty: 12 }] },
    });
    await screen.findByText('已保存 1 行');
  }, SLOW);

  it('shows an empty difference report of a finalised sheet', async () => {
    servePages(routes(1));
    renderApp('/inventory/stocktake/42?tab=diff');
    expect(await screen.findByText('无差异')).toBeInTheDocument();
    expect(screen.getByText('已完成')).toBeInTheDocument();
    expect(screen.queryByRole('spinbutton')).toBeNull();
  }, SLOW);
});

describe('product form', () => {
  // The brands are refused: the other option lists still arrive, the tenant's opened books included.
  it('shows the opened-books notice instead of opening stock rows', async () => {
    servePages({
      'GET /tenant/me': () => ({ data: { id: '1', is_opened: 1 } }),
      'GET /warehouses': () => ({ data: warehouses }),
      'GET /brands': () => ({ status: 403, code: 30003, message: '权限不足' }),
    });
    renderApp('/goods/list');
    fireEvent.click(await screen.findByRole('button', { name: /新增商品/ }));
    const dialog = await screen.findByRole('dialog');
    expect(
      await within(dialog).findByText('⚠️ 已开账，期初库存不可再设置。如需调整库存请使用入/出库单据或盘点单。'),
    ).toBeInTheDocument();
    expect(within(dialog).queryByRole('button', { name: /添加仓库/ })).toBeNull();
  }, SLOW);
});

describe('document list', () => {
  it('asks for all of its types at once and voids with no reason', async () => {
    const calls = servePages({
      'GET /documents': () =>
        page([{ id: '1', doc_no: 'CR001', doc_type: 'CR', doc_date: '2024-03-05', total_qty: 2, total_amount: 9, status: 2, partner_name: '甲' }]),
    });
    renderApp('/purchase/list');
    expect(await screen.findByText('CR001')).toBeInTheDocument();
    expect(calls.find((c) => c.path === '/documents')?.params).toMatchObject({ doc_types: 'CD,CR,CT', page: 1, page_size: 20 });
    expect(screen.getByText('共 1 条')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: /作\s*废/ }));
    const confirm = await screen.findByText('确认作废?');
    const pop = confirm.closest('.ant-popover') as HTMLElement;
    await act(async () => {
      fireEvent.click(within(pop).getByRole('button', { name: /确\s*定|OK/ }));
    });
    await waitFor(() => expect(calls.some((c) => c.path === '/documents/CR001/void')).toBe(true));
    expect(calls.find((c) => c.path === '/documents/CR001/void')?.body).toEqual({});
  }, SLOW);
});
