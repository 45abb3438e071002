import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import dayjs from 'dayjs';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useAuthStore } from '../../stores/auth';
import { renderApp } from '../../test/renderApp';
import { servePages, signInAdmin, type Call, type Routes } from '../pageTestServer';

// Each case renders the whole shell with a lazy page; a busy machine needs the room.
const SLOW = 120000;
const page = (items: unknown[] | null, total = items?.length ?? 0) => ({ data: { items, total, page: 1, page_size: 20 } });
const BIG = '9007199254740993';

beforeEach(() => {
  vi.stubGlobal('fetch', vi.fn(async () => new Response('{}')));
  signInAdmin();
});

afterEach(() => {
  useAuthStore.getState().logout();
  vi.unstubAllGlobals();
});

/** A user of role 5 holding only the given codes. */
function signInWith(permissions: string[]) {
  const user = useAuthStore.getState().user;
  useAuthStore.setState({ user: user && { ...user, role_id: '5', permissions }, permissions });
}

async function pickOption(label: string) {
  const option = await screen.findByTitle(label);
  fireEvent.click(option);
}

const posted = (calls: Call[], path: string) => calls.filter((c) => c.method === 'POST' && c.path === path);

describe('cash flows', () => {
  const routes: Routes = {
    'GET /finance/cashflows': () =>
      page(
        [
          { id: '1', flow_no: 'CF1', flow_type: 'income', category: '销售收入', amount: 20, flow_date: '2024-03-05', ref_no: 'T1', created_at: '' },
          { id: '2', flow_no: 'CF2', flow_type: 'income', category: '销售退款', amount: -5, flow_date: '2024-03-05', created_at: '' },
          { id: '3', flow_no: 'CF3', flow_type: 'expense', category: '房租', amount: 3.5, flow_date: '2024-03-05', created_at: '' },
        ],
        42,
      ),
  };

  it('lists the entries with the total, signed amounts and the type filter', async () => {
    const calls = servePages(routes);
    renderApp('/finance/cashflows');
    expect(await screen.findByText('CF1')).toBeInTheDocument();
    expect(screen.getByText('共 42 条')).toBeInTheDocument();
    // A refund shows negative, an expense negative, a sale positive.
    expect(screen.getByText('+20.00')).toBeInTheDocument();
    expect(screen.getByText('-5.00')).toBeInTheDocument();
    expect(screen.getByText('-3.50')).toBeInTheDocument();
    // The page's income nets the refund.
    expect(screen.getByText('本页收入').closest('.ant-statistic')).toHaveTextContent('15.00');
    expect(screen.getByText('本页净额').closest('.ant-statistic')).toHaveTextContent('11.50');
    fireEvent.mouseDown(screen.getByText('收支类型'));
    await pickOption('支出');
    await waitFor(() =>
      expect(calls.filter((c) => c.path === '/finance/cashflows').at(-1)?.params).toEqual({
        page: 1,
        page_size: 20,
        flow_type: 'expense',
      }),
    );
  }, SLOW);

  it('books an expense of today and refuses a zero amount', async () => {
    const calls = servePages({ ...routes, 'POST /finance/expenses': () => ({ data: { id: '9', expense_no: 'EX1' } }) });
    renderApp('/finance/cashflows');
    fireEvent.click(await screen.findByRole('button', { name: '登记费用' }));
    const dialog = await screen.findByRole('dialog');
    fireEvent.change(within(dialog).getByRole('combobox', { name: '费用类别' }), { target: { value: ' 房租 ' } });
    const amount = within(dialog).getByRole('spinbutton', { name: '金额' });
    fireEvent.change(amount, { target: { value: '0' } });
    fireEvent.click(within(dialog).getByRole('button', { name: /确\s*定/ }));
    expect(await within(dialog).findByText('金额必须大于0')).toBeInTheDocument();
    expect(posted(calls, '/finance/expenses')).toHaveLength(0);

    fireEvent.change(amount, { target: { value: '1200.5' } });
    fireEvent.click(within(dialog).getByRole('button', { name: /确\s*定/ }));
    await waitFor(() => expect(posted(calls, '/finance/expenses')).toHaveLength(1));
    expect(posted(calls, '/finance/expenses')[0].body).toEqual({
      category: '房租',
      amount: 1200.5,
      payment_method: '现金',
      expense_date: dayjs().format('YYYY-MM-DD'),
      remark: '',
    });
    expect(await screen.findByText('费用已登记')).toBeInTheDocument();
  }, SLOW);

  it('shows no write buttons to a user who may only view', async () => {
    signInWith(['FinanceView']);
    servePages({ ...routes, 'GET /finance/settlements': () => page(null) });
    const { router } = renderApp('/finance/cashflows');
    expect(await screen.findByText('CF1')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: '登记费用' })).toBeNull();
    await act(() => router.navigate('/finance/settlements'));
    expect((await screen.findAllByText('暂无数据')).length).toBeGreaterThan(0);
    expect(screen.queryByRole('button', { name: '执行日结' })).toBeNull();
  }, SLOW);
});

describe('settlements', () => {
  it.each([
    ['执行日结', '/finance/settlement/daily', { date: dayjs().format('YYYY-MM-DD') }],
    ['执行月结', '/finance/settlement/monthly', { year_month: dayjs().format('YYYY-MM') }],
  ])('%s sends the picked period and reads the list again', async (button, path, params) => {
    const calls = servePages({
      'GET /finance/settlements': () =>
        page([{ id: BIG, period_type: 'daily', period_key: '2024-03-05', total_income: 15, total_expense: 20, total_receivable: 0, total_payable: 0, net_cashflow: -5, status: 1, settled_at: '2024-03-05 22:00:00' }]),
      [`POST ${path}`]: () => ({ data: { id: BIG, period_key: 'x' } }),
    });
    renderApp('/finance/settlements');
    expect(await screen.findByText('2024-03-05')).toBeInTheDocument();
    expect(screen.getByText('-5.00')).toBeInTheDocument();
    const lists = () => calls.filter((c) => c.path === '/finance/settlements').length;
    const before = lists();
    fireEvent.click(screen.getByRole('button', { name: button }));
    const dialog = await screen.findByRole('dialog');
    fireEvent.click(within(dialog).getByRole('button', { name: /确\s*定/ }));
    await waitFor(() => expect(posted(calls, path)).toHaveLength(1));
    expect(posted(calls, path)[0].params).toEqual(params);
    await waitFor(() => expect(lists()).toBeGreaterThan(before));
  }, SLOW);

  it('filters the list by period type', async () => {
    const calls = servePages({ 'GET /finance/settlements': () => page(null) });
    renderApp('/finance/settlements');
    fireEvent.click(await screen.findByText('月结'));
    await waitFor(() =>
      expect(calls.filter((c) => c.path === '/finance/settlements').at(-1)?.params).toMatchObject({ period_type: 'monthly' }),
    );
  }, SLOW);
});

describe('receipts and payments', () => {
  const ledger = (side: 'receivable' | 'payable') => {
    const no = side === 'receivable' ? 'receivable_no' : 'payable_no';
    const prefix = side === 'receivable' ? 'AR' : 'AP';
    return (c: Call) => {
      if (c.params.partner_id === BIG && c.params.status === 0)
        return page([{ id: '11', [no]: `${prefix}2`, doc_no: 'D2', partner_id: BIG, partner_name: '甲', total_amount: 80, paid_amount: 0, balance: 80, status: 0, created_at: '2024-03-02 01:00:00' }]);
      if (c.params.partner_id === BIG && c.params.status === 1)
        return page([{ id: BIG, [no]: `${prefix}1`, doc_no: 'D1', partner_id: BIG, partner_name: '甲', total_amount: 100, paid_amount: 40, balance: 60, status: 1, created_at: '2024-03-01 01:00:00' }]);
      return page([
        { id: BIG, [no]: `${prefix}1`, doc_no: 'D1', partner_id: BIG, partner_name: '甲', total_amount: 100, paid_amount: 40, balance: 60, status: 1, created_at: '2024-03-01 01:00:00' },
        { id: '12', [no]: `${prefix}3`, doc_no: 'D3', partner_id: BIG, partner_name: '甲', total_amount: 30, paid_amount: 30, balance: 0, status: 2, created_at: '' },
      ]);
    };
  };

  it.each([
    ['receivable', '/finance/receivables', '/finance/receipts', 'receivable_id', '收款', 'AR'],
    ['payable', '/finance/payables', '/finance/payments', 'payable_id', '付款', 'AP'],
  ] as const)('settles %s items of the row partner with the amounts typed', async (side, listPath, postPath, key, action, prefix) => {
    const calls = servePages({
      [`GET ${listPath}`]: ledger(side),
      [`GET ${listPath}/summary`]: () => ({ data: [{ partner_id: BIG, partner_name: '甲', balance: 140 }] }),
      [`POST ${postPath}`]: () => ({ data: { id: '5' } }),
    });
    renderApp(listPath);
    expect(await screen.findByText(`${prefix}1`)).toBeInTheDocument();
    expect(screen.getByText('部分结清')).toBeInTheDocument();
    expect(screen.getByText('140.00')).toBeInTheDocument();
    // Only the open row offers the action.
    const actions = screen.getAllByRole('button', { name: action });
    expect(actions).toHaveLength(1);
    fireEvent.click(actions[0]);
    const dialog = await screen.findByRole('dialog');
    // Both open items of the partner, oldest first; the row it started from is ticked with its balance.
    await within(dialog).findByText(`${prefix}2`);
    const open = calls.filter((c) => c.path === listPath && c.params.partner_id === BIG);
    expect(open.map((c) => c.params.status).sort()).toEqual([0, 1]);
    expect(open.every((c) => c.params.page_size === 100)).toBe(true);
    const first = within(dialog).getByRole('spinbutton', { name: `本次${action} ${prefix}1` });
    expect(first).toHaveValue('60.00');
    const second = within(dialog).getByRole('spinbutton', { name: `本次${action} ${prefix}2` });
    expect(second).toBeDisabled();
    fireEvent.click(within(dialog).getAllByRole('checkbox')[2]);
    await waitFor(() => expect(second).toBeEnabled());
    fireEvent.change(second, { target: { value: '25.5' } });
    fireEvent.blur(second);
    await within(dialog).findByText(`本次${action}合计：¥85.50（2 笔）`);
    fireEvent.click(within(dialog).getByRole('button', { name: `确认${action}` }));
    await waitFor(() => expect(posted(calls, postPath)).toHaveLength(1));
    expect(posted(calls, postPath)[0].body).toEqual({
      partner_id: BIG,
      partner_name: '甲',
      payment_method: '现金',
      remark: '',
      lines: [
        { [key]: BIG, amount: 60 },
        { [key]: '11', amount: 25.5 },
      ],
    });
  }, SLOW);

  it('sends no receipt without a line', async () => {
    const calls = servePages({ 'GET /finance/receipts': () => page(null) });
    renderApp('/finance/receipts');
    fireEvent.click(await screen.findByRole('button', { name: '新建收款单' }));
    const dialog = await screen.findByRole('dialog');
    fireEvent.click(within(dialog).getByRole('button', { name: '确认收款' }));
    expect(await screen.findByText('请勾选要收款的应收账款并填写金额')).toBeInTheDocument();
    expect(posted(calls, '/finance/receipts')).toHaveLength(0);
  }, SLOW);

  it('filters the ledger by status', async () => {
    const calls = servePages({ 'GET /finance/payables': () => page(null), 'GET /finance/payables/summary': () => ({ data: null }) });
    renderApp('/finance/payables');
    await screen.findAllByText('暂无数据');
    fireEvent.mouseDown(screen.getByText('状态', { selector: '.ant-select-selection-placeholder' }));
    await pickOption('已作废');
    await waitFor(() =>
      expect(calls.filter((c) => c.path === '/finance/payables').at(-1)?.params).toEqual({ page: 1, page_size: 20, status: 9 }),
    );
  }, SLOW);
});
