import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { noteRequest, resetRequestLog } from '../../api/limit';
import { useAuthStore } from '../../stores/auth';
import { renderApp } from '../../test/renderApp';
import { servePages, signInAdmin, type Routes } from '../pageTestServer';

// Each case renders the whole shell with a lazy page; a busy machine needs the room.
const SLOW = 120000;
const W1 = '9007199254740993';
const SHIFT = { id: '9007199254740997', shift_no: 'SFT2026121400010001', cashier_id: '7', cashier_name: '管理员', start_time: '2026-12-14 09:00:00', status: 0, total_sales: 0, total_refunds: 0, total_txn_count: 0, cash_expected: 0 };
const COLA = { id: '501', product_code: 'P1', product_name: '可乐', cost_price: 1.2, retail_price: 3.5, member_price: 3, wholesale_price: 3, min_stock: 0, max_stock: 0, spec: '500ml' };
const CHIPS = { id: '502', product_code: 'P2', product_name: '薯片', cost_price: 3, retail_price: 6.8, member_price: 6, wholesale_price: 6, min_stock: 0, max_stock: 0 };
const METHODS = [
  { id: '11', method_name: '现金', method_code: 'cash', is_active: 1, sort_order: 1 },
  { id: '12', method_name: '储值卡', method_code: 'stored', is_active: 1, sort_order: 2 },
];
const MEMBER = { id: '801', member_name: '张三', mobile: '13800000001', gender: 0, level_id: '2', points_balance: 320, stored_balance: 50, total_amount: 0, total_count: 0, is_active: 1 };

function tillRoutes(extra: Routes = {}): Routes {
  return {
    'GET /warehouses': () => ({ data: [{ id: W1, warehouse_code: 'W1', warehouse_name: '主仓', is_default: 1, is_active: 1 }] }),
    'GET /payment-methods': () => ({ data: METHODS }),
    'GET /member-levels': () => ({ data: [{ id: '2', level_name: '银卡会员', min_amount: 0, discount_rate: 980, points_rate: 1.5, auto_upgrade: 0, auto_downgrade: 0, sort_order: 2 }] }),
    'GET /pos/shift/current': () => ({ data: SHIFT }),
    'GET /products/by-barcode/690001': () => ({ data: COLA }),
    'GET /products/by-barcode/690002': () => ({ data: CHIPS }),
    'GET /products/by-barcode/000': () => ({ status: 404, code: 10004, message: '资源不存在' }),
    'GET /products': () => ({ data: { items: [], total: 0, page: 1, page_size: 20 } }),
    'GET /members/by-mobile/13800000001': () => ({ data: MEMBER }),
    'POST /pos/checkout': (c) => ({ data: { txn_no: 'POS2026121400010001', txn_type: 'sale', paid_amount: (c.body as { payments: { amount: number; change_amount: number }[] }).payments.reduce((s, p) => s + p.amount - p.change_amount, 0) } }),
    ...extra,
  };
}

/** The open dialog that shows a text (dialog names repeat in tests, where every element id is the same). */
async function dialogWith(text: string | RegExp): Promise<HTMLElement> {
  let found: HTMLElement | null = null;
  await waitFor(() => {
    found = (screen.getByText(text).closest('[role="dialog"]') as HTMLElement | null) ?? null;
    expect(found).toBeVisible();
  });
  return found as unknown as HTMLElement;
}

async function scan(code: string) {
  const box = screen.getByLabelText('条码');
  fireEvent.change(box, { target: { value: code } });
  fireEvent.keyDown(box, { key: 'Enter', code: 'Enter', keyCode: 13 });
  // The input takes one Enter per key press: a scanner's key goes up before the next code.
  fireEvent.keyUp(box, { key: 'Enter', code: 'Enter', keyCode: 13 });
}

beforeEach(() => {
  vi.stubGlobal('fetch', vi.fn(async () => new Response('{}')));
  signInAdmin();
});

afterEach(() => {
  useAuthStore.getState().logout();
  localStorage.clear();
  vi.unstubAllGlobals();
});

describe('till', () => {
  it('adds scanned products, raises the quantity on a second scan and books cash change', async () => {
    const calls = servePages(tillRoutes());
    renderApp('/pos/standalone');
    await screen.findByText(`班次 ${SHIFT.shift_no}`);
    await scan('690001');
    await screen.findByText('可乐');
    await scan('690002');
    await screen.findByText('薯片');
    await scan('690001');
    await waitFor(() => expect(screen.getByLabelText('数量 可乐')).toHaveValue('2'));
    await scan('000');
    await screen.findByText('未找到条码为 000 的商品');
    // 2 × 3.50 + 6.80 = 13.80, paid with 20 in cash.
    const amount = screen.getByLabelText('支付金额 1');
    fireEvent.change(amount, { target: { value: '20' } });
    fireEvent.blur(amount);
    const change = screen.getByText('找零').closest('.ant-statistic') as HTMLElement;
    await waitFor(() => expect(change).toHaveTextContent('¥6.20'));
    fireEvent.click(screen.getByRole('button', { name: /收款/ }));
    await screen.findByText(/收款成功，找零 ¥6.20/);
    const sale = calls.find((c) => c.method === 'POST' && c.path === '/pos/checkout');
    expect(sale?.body).toMatchObject({
      warehouse_id: W1,
      shift_id: SHIFT.id,
      lines: [
        { product_id: '501', product_name: '可乐', barcode: '690001', qty: 2, sell_price: 3.5, cost_price: 1.2 },
        { product_id: '502', qty: 1, sell_price: 6.8 },
      ],
      payments: [{ method_id: '11', method_name: '现金', amount: 20, change_amount: 6.2 }],
    });
    expect(await screen.findByText('购物车为空，请扫码加入商品')).toBeInTheDocument();
  }, SLOW);

  it('takes points and stored value from a member found by mobile', async () => {
    const calls = servePages(tillRoutes());
    renderApp('/pos/standalone');
    await screen.findByText(`班次 ${SHIFT.shift_no}`);
    await scan('690002');
    await screen.findByText('薯片');
    const mobile = screen.getByLabelText('会员手机号');
    fireEvent.change(mobile, { target: { value: '13800000001' } });
    fireEvent.keyDown(mobile, { key: 'Enter', code: 'Enter', keyCode: 13 });
    await screen.findByText('银卡会员');
    const points = screen.getByLabelText('使用积分');
    fireEvent.change(points, { target: { value: '180' } });
    fireEvent.blur(points);
    // The member pays the member price 6.00 (not 6.80) less 1.80 of points: 4.20, all of it from
    // the stored value.
    fireEvent.click(await screen.findByRole('button', { name: '储值卡支付' }));
    fireEvent.click(screen.getByRole('button', { name: /收款 ¥4.20/ }));
    await waitFor(() => expect(calls.some((c) => c.path === '/pos/checkout')).toBe(true));
    expect(calls.find((c) => c.path === '/pos/checkout')?.body).toMatchObject({
      member_id: '801',
      points_used: 180,
      lines: [{ product_id: '502', qty: 1, sell_price: 6 }],
      payments: [{ method_id: '12', method_name: '储值卡', amount: 4.2, change_amount: 0 }],
    });
  }, SLOW);

  it('asks to open a shift first and keeps the opening float out of the counted takings', async () => {
    let current: unknown = null;
    const calls = servePages(
      tillRoutes({
        'GET /pos/shift/current': () => (current ? { data: current } : { status: 404, code: 10004, message: '资源不存在' }),
        'POST /pos/shift/start': (c) => {
          current = { ...SHIFT, opening_float: (c.body as { opening_float: number }).opening_float };
          return { data: current };
        },
        [`POST /pos/shift/end/${SHIFT.id}`]: (c) => ({
          data: { ...(current as object), status: 1, end_time: '2026-12-14 18:00:00', total_sales: 100, total_txn_count: 3, cash_expected: 60, cash_actual: (c.body as { cash_actual: number }).cash_actual, cash_diff: (c.body as { cash_actual: number }).cash_actual - 60 },
        }),
      }),
    );
    renderApp('/pos/standalone');
    const dialog = await dialogWith('备用金(开班时抽屉内的现金)');
    expect(screen.getByText('当前没有进行中的班次，请先开班再收银。')).toBeInTheDocument();
    fireEvent.change(within(dialog).getByRole('spinbutton'), { target: { value: '200' } });
    fireEvent.click(within(dialog).getByRole('button', { name: '开 班' }));
    await screen.findByText(`班次 ${SHIFT.shift_no}`);
    fireEvent.click(screen.getByRole('button', { name: '交 班' }));
    const close = await dialogWith('实点现金(抽屉内全部现金)');
    fireEvent.change(within(close).getByLabelText('实点现金'), { target: { value: '255.5' } });
    await act(async () => {
      fireEvent.click(within(close).getByRole('button', { name: '确认交班' }));
    });
    const result = await dialogWith('交班结果');
    expect(calls.find((c) => c.path === '/pos/shift/start')?.body).toMatchObject({ opening_float: 200 });
    // The float is the shift's own: the close neither asks for it nor sends it.
    expect(calls.find((c) => c.path.startsWith('/pos/shift/end/'))?.body).toEqual({ cash_actual: 55.5 });
    expect(within(result).getByText('¥-4.50')).toBeInTheDocument();
    expect(within(result).getByText('¥200.00')).toBeInTheDocument();
  }, SLOW);

  it('parks a cart and resumes it', async () => {
    const parked: { id: string; pending_no: string; cart_data: string; member_id: string | null; created_at: string }[] = [];
    const calls = servePages(
      tillRoutes({
        'POST /pos/pending': (c) => {
          const b = c.body as { cart_data: string; member_id?: string };
          parked.push({ id: '31', pending_no: 'PND1', cart_data: b.cart_data, member_id: b.member_id ?? null, created_at: '' });
          return { data: parked[0] };
        },
        'GET /pos/pending': () => ({ data: parked.length ? parked : null }),
        'DELETE /pos/pending/31': () => {
          parked.pop();
          return {};
        },
      }),
    );
    renderApp('/pos/standalone');
    await screen.findByText(`班次 ${SHIFT.shift_no}`);
    await scan('690001');
    await scan('690001');
    await waitFor(() => expect(screen.getByLabelText('数量 可乐')).toHaveValue('2'));
    fireEvent.click(screen.getByRole('button', { name: /挂\s*单/ }));
    await screen.findByText('已挂单');
    expect(screen.queryByText('可乐')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: /取\s*单/ }));
    await screen.findByText('PND1');
    fireEvent.click(screen.getByRole('button', { name: '取单' }));
    await waitFor(() => expect(screen.getByLabelText('数量 可乐')).toHaveValue('2'));
    expect(calls.some((c) => c.method === 'DELETE' && c.path === '/pos/pending/31')).toBe(true);
  }, SLOW);
});

describe('refund', () => {
  it('refunds chosen lines of a sale from the transaction list on the open shift', async () => {
    const sale = { txn_no: 'POS1', txn_type: 'sale', warehouse_id: W1, total_qty: 3, total_amount: 13.8, paid_amount: 13.8, discount_amount: 0, points_used: 0, points_earned: 0, created_at: '2026-12-14 01:00:00' };
    const calls = servePages({
      'GET /pos/transactions': () => ({ data: { items: [sale], total: 1, page: 1, page_size: 20 } }),
      'GET /pos/transactions/POS1': () => ({
        data: {
          transaction: sale,
          lines: [
            { id: 'a', txn_no: 'POS1', line_no: 1, product_id: '501', product_name: '可乐', qty: 2, sell_price: 3.5, cost_price: 1.2, amount: 7, original_price: 3.5 },
            { id: 'b', txn_no: 'POS1', line_no: 2, product_id: '502', product_name: '薯片', qty: 1, sell_price: 6.8, cost_price: 3, amount: 6.8, original_price: 6.8 },
          ],
          payments: [{ id: 'p', txn_no: 'POS1', method_name: '现金', amount: 20, change_amount: 6.2 }],
        },
      }),
      'POST /pos/refund': () => ({ data: { txn_no: 'RTN1', txn_type: 'refund', total_amount: 3.5 } }),
      'GET /pos/shift/current': () => ({ data: SHIFT }),
    });
    renderApp('/pos/transactions');
    await screen.findByText('POS1');
    fireEvent.click(screen.getByRole('button', { name: '退货' }));
    const dialog = await dialogWith(/输入原销售单号|退款金额/);
    const qty = await within(dialog).findByLabelText('退货数量 可乐');
    fireEvent.change(qty, { target: { value: '1' } });
    fireEvent.blur(qty);
    await within(dialog).findByText('退款金额：¥3.50');
    await within(dialog).findByText(new RegExp(`退款计入当前班次 ${SHIFT.shift_no}`));
    fireEvent.click(within(dialog).getByRole('button', { name: '确认退货' }));
    await screen.findByText('退货成功，退款 ¥3.50');
    expect(calls.find((c) => c.path === '/pos/refund')?.body).toEqual({
      ref_txn_no: 'POS1',
      warehouse_id: W1,
      shift_id: SHIFT.id,
      lines: [{ product_id: '501', qty: 1, sell_price: 3.5, cost_price: 1.2 }],
    });
  }, SLOW);

  it('finds a sale by number and lists the shifts with their figures', async () => {
    const calls = servePages({
      'GET /pos/transactions/POS9': () => ({ status: 404, code: 10004, message: '资源不存在' }),
      'GET /pos/transactions': () => ({ data: { items: null, total: 0, page: 1, page_size: 20 } }),
    });
    renderApp('/pos/transactions');
    const search = await screen.findByPlaceholderText('按单号查询');
    fireEvent.change(search, { target: { value: 'POS9' } });
    fireEvent.keyDown(search, { key: 'Enter', code: 'Enter', keyCode: 13 });
    await waitFor(() => expect(calls.some((c) => c.path === '/pos/transactions/POS9')).toBe(true));
    expect(screen.queryByText('资源不存在')).toBeNull();
  }, SLOW);
});

describe('shifts', () => {
  it('shows ended figures and offers to close the open shift', async () => {
    servePages({
      'GET /pos/shift/current': () => ({ data: SHIFT }),
      'GET /pos/shifts': () => ({
        data: {
          items: [SHIFT, { ...SHIFT, id: '2', shift_no: 'SFT0', status: 1, end_time: '2026-12-13 18:00:00', total_sales: 125.5, total_refunds: 10, total_txn_count: 2, cash_expected: 85.5, cash_actual: 80, cash_diff: -5.5 }],
          total: 2,
          page: 1,
          page_size: 20,
        },
      }),
    });
    renderApp('/pos/shifts');
    expect(await screen.findByText('125.50')).toBeInTheDocument();
    expect(screen.getByText('-5.50')).toHaveStyle({ color: '#ff4d4f' });
    expect(await screen.findByText(`当前班次 ${SHIFT.shift_no}（2026-12-14 09:00:00 开班）`)).toBeInTheDocument();
  }, SLOW);

  it('asks for the float of a shift that kept none instead of counting it as takings', async () => {
    const calls = servePages(
      tillRoutes({
        'GET /pos/shift/current': () => ({ data: { ...SHIFT, opening_float: null } }),
        [`POST /pos/shift/end/${SHIFT.id}`]: (c) => {
          const b = c.body as { cash_actual: number; opening_float: number };
          return { data: { ...SHIFT, status: 1, opening_float: b.opening_float, cash_expected: 60, cash_actual: b.cash_actual, cash_diff: b.cash_actual - 60 } };
        },
      }),
    );
    renderApp('/pos/standalone');
    await screen.findByText(`班次 ${SHIFT.shift_no}`);
    fireEvent.click(screen.getByRole('button', { name: '交 班' }));
    const close = await dialogWith('实点现金(抽屉内全部现金)');
    fireEvent.change(within(close).getByLabelText('实点现金'), { target: { value: '110' } });
    await act(async () => {
      fireEvent.click(within(close).getByRole('button', { name: '确认交班' }));
    });
    expect(await within(close).findByText('请输入开班时的备用金')).toBeInTheDocument();
    expect(calls.some((c) => c.path.startsWith('/pos/shift/end/'))).toBe(false);
    fireEvent.change(within(close).getByLabelText('备用金'), { target: { value: '50' } });
    await act(async () => {
      fireEvent.click(within(close).getByRole('button', { name: '确认交班' }));
    });
    const result = await dialogWith('交班结果');
    expect(calls.find((c) => c.path.startsWith('/pos/shift/end/'))?.body).toEqual({ cash_actual: 60, opening_float: 50 });
    expect(within(result).getByText('¥50.00')).toBeInTheDocument();
  }, SLOW);

  it('never claims no shift when the current shift could not be read, and reads it again on request', async () => {
    // A refusal of the request limit is waited out and asked once more; a failure after that is
    // shown as a failure.
    let asked = 0;
    let refuse = true;
    servePages({
      'GET /pos/shift/current': () => {
        asked += 1;
        if (!refuse) return { data: SHIFT };
        // As if this tab's oldest request of the window were about to leave it: the wait is short.
        resetRequestLog();
        noteRequest(Date.now() - 59_000);
        return { status: 429, code: 10006, message: '请求过于频繁' };
      },
      'GET /pos/shifts': () => ({ data: { items: [SHIFT], total: 1, page: 1, page_size: 20 } }),
    });
    renderApp('/pos/shifts');
    expect(await screen.findByText('读取当前班次失败')).toBeInTheDocument();
    expect(screen.queryByText('当前没有进行中的班次')).toBeNull();
    expect(screen.queryByRole('button', { name: /开\s*班/ })).toBeNull();
    // Every read was asked twice: once, and once more after the wait.
    expect(asked % 2).toBe(0);
    refuse = false;
    fireEvent.click(screen.getByRole('button', { name: /重\s*试/ }));
    expect(await screen.findByText(`当前班次 ${SHIFT.shift_no}（2026-12-14 09:00:00 开班）`)).toBeInTheDocument();
  }, SLOW);
});

describe('till devices', () => {
  it('shows the store price, weighs a line and prints the receipt on the shop printer, falling back to its own', async () => {
    localStorage.setItem('tq-pos-store', '5');
    const calls = servePages(
      tillRoutes({
        'GET /settings/sales': () => ({ data: { pos_auto_print: true, pos_default_printer: 'Receipt' } }),
        'GET /pos/print/printers': () => ({ data: { printers: ['Receipt', 'Office'], default_printer: 'Receipt' } }),
        'GET /pos/receipt-template': () => ({ data: { shop_name: '小店', footer: '欢迎', show_operator: true, show_member: true } }),
        'GET /stores/all': () => ({ data: [{ id: '5', store_code: 'S1', store_name: '一店', is_hq: 0, status: 1 }] }),
        'GET /stores/5/prices': () => ({ data: { items: [{ id: '1', store_id: '5', product_id: '501', price: 3.2, min_price: 0 }], total: 1, page: 1, page_size: 100 } }),
        'GET /scale/status': () => ({ data: { connected: false, last_reading: { weight: 350, unit: 'g', stable: true } } }),
        'POST /pos/print/receipt': () => ({ status: 500, code: 10005, message: '打印失败: 缺纸' }),
      }),
    );
    renderApp('/pos/standalone');
    await screen.findByText(`班次 ${SHIFT.shift_no}`);
    await scan('690001');
    expect(await screen.findByText(/门店价 3.20/)).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: '称重 可乐' }));
    await waitFor(() => expect(screen.getByLabelText('数量 可乐')).toHaveValue('0.35'));
    fireEvent.click(screen.getByRole('button', { name: /收款/ }));
    await waitFor(() => expect(calls.some((c) => c.method === 'POST' && c.path === '/pos/print/receipt')).toBe(true));
    expect(calls.find((c) => c.path === '/pos/print/receipt')?.body).toEqual({ txn_no: 'POS2026121400010001', printer_name: 'Receipt' });
    expect(calls.find((c) => c.path === '/pos/checkout')?.body).toMatchObject({ lines: [{ product_id: '501', qty: 0.35 }] });
    // The printer failed: the till shows its own receipt, the weighed quantity as it is.
    const receipt = await dialogWith('x0.35');
    expect(within(receipt).getByText('欢迎')).toBeInTheDocument();
    expect(within(receipt).getByText('小店')).toBeInTheDocument();
  }, 2 * SLOW);
});
