import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useAuthStore } from '../../stores/auth';
import { renderApp } from '../../test/renderApp';
import { servePages, signInAdmin } from '../pageTestServer';
import { discountText, memberBody } from './memberLogic';

// Each case renders the whole shell with a lazy page; a busy machine needs the room.
const SLOW = 120000;

const LEVELS = [
  { id: '1', level_name: '普通会员', min_amount: 0, discount_rate: 1000, points_rate: 1, auto_upgrade: 0, auto_downgrade: 0, sort_order: 1 },
  { id: '3', level_name: '金卡会员', min_amount: 5000, discount_rate: 950, points_rate: 2, auto_upgrade: 1, auto_downgrade: 0, sort_order: 3 },
];
const MEMBER = { id: '801', member_name: '张三', mobile: '13800000001', card_no: 'C9', gender: 1, level_id: '3', points_balance: 320, stored_balance: 50, total_amount: 99, total_count: 2, is_active: 1, created_at: '2026-12-01 02:00:00' };
const page = (items: unknown[]) => ({ data: { items, total: items.length, page: 1, page_size: 20 } });

async function dialogWith(text: string): Promise<HTMLElement> {
  let found: HTMLElement | null = null;
  await waitFor(() => {
    found = (screen.getByText(text).closest('[role="dialog"]') as HTMLElement | null) ?? null;
    expect(found).toBeVisible();
  });
  return found as unknown as HTMLElement;
}

beforeEach(() => {
  vi.stubGlobal('fetch', vi.fn(async () => new Response('{}')));
  signInAdmin();
});

afterEach(() => {
  useAuthStore.getState().logout();
  vi.unstubAllGlobals();
});

describe('member form values', () => {
  it.each([
    [1000, '无折扣'],
    [0, '无折扣'],
    [950, '9.5 折'],
    [880, '8.8 折'],
  ])('discount %s reads %s', (rate, text) => expect(discountText(rate)).toBe(text));

  it('trims texts, leaves blank ones out and sends is_active only on an update', () => {
    const v = { member_name: ' 李四 ', mobile: ' 139 ', card_no: '  ', wechat: 'wx', gender: 2, is_active: false };
    expect(memberBody(v, false)).toEqual({ member_name: '李四', mobile: '139', wechat: 'wx', gender: 2 });
    expect(memberBody(v, true)).toMatchObject({ is_active: 0 });
    expect(memberBody({ ...v, is_active: true }, true)).toMatchObject({ is_active: 1 });
  });
});

describe('member list', () => {
  it('filters by level, shows the level name and recharges with the payment method', async () => {
    const calls = servePages({
      'GET /member-levels': () => ({ data: LEVELS }),
      'GET /members': () => page([MEMBER]),
      'GET /payment-methods': () => ({
        data: [
          { id: '11', method_name: '现金', method_code: 'cash', is_active: 1, sort_order: 1 },
          { id: '12', method_name: '储值卡', method_code: 'stored', is_active: 1, sort_order: 2 },
        ],
      }),
      'POST /members/801/recharge': () => ({}),
    });
    renderApp('/members/list');
    expect(await screen.findByText('张三')).toBeInTheDocument();
    expect(await screen.findByText('金卡会员')).toBeInTheDocument();
    fireEvent.mouseDown(screen.getByText('全部等级').closest('.ant-select-selector') as HTMLElement);
    fireEvent.click(await screen.findByTitle('金卡会员'));
    await waitFor(() => expect(calls.filter((c) => c.path === '/members').at(-1)?.params).toMatchObject({ level_id: '3', page: 1 }));

    fireEvent.click(screen.getByRole('button', { name: /充\s*值/ }));
    const dialog = await dialogWith('当前储值余额：¥50.00');
    const [amount, bonus] = within(dialog).getAllByRole('spinbutton');
    fireEvent.change(amount, { target: { value: '100' } });
    fireEvent.change(bonus, { target: { value: '20' } });
    fireEvent.mouseDown(within(dialog).getAllByRole('combobox')[0]);
    fireEvent.click(await screen.findByTitle('现金'));
    // Stored value cannot pay for stored value.
    expect(screen.queryByTitle('储值卡')).toBeNull();
    fireEvent.click(within(dialog).getByRole('button', { name: /确\s*定|OK/ }));
    await screen.findByText('充值成功');
    expect(calls.find((c) => c.path === '/members/801/recharge')?.body).toEqual({ amount: 100, bonus_amount: 20, remark: '[现金]' });
  }, SLOW);

  it('refuses a recharge of zero and creates a member without blank fields', async () => {
    const calls = servePages({
      'GET /member-levels': () => ({ data: LEVELS }),
      'GET /members': () => page([MEMBER]),
      'POST /members': (c) => ({ data: { ...(c.body as object), id: '900' } }),
      'POST /members/801/recharge': () => ({}),
    });
    renderApp('/members/list');
    await screen.findByText('张三');
    fireEvent.click(screen.getByRole('button', { name: /充\s*值/ }));
    const recharge = await dialogWith('当前储值余额：¥50.00');
    fireEvent.change(within(recharge).getAllByRole('spinbutton')[0], { target: { value: '0' } });
    fireEvent.click(within(recharge).getByRole('button', { name: /确\s*定|OK/ }));
    expect(await within(recharge).findByText('充值金额必须大于 0')).toBeInTheDocument();
    expect(calls.some((c) => c.path.endsWith('/recharge'))).toBe(false);
    fireEvent.click(within(recharge).getByRole('button', { name: /取\s*消|Cancel/ }));

    fireEvent.click(screen.getByRole('button', { name: '新增会员' }));
    const form = await dialogWith('微信');
    const boxes = within(form).getAllByRole('textbox');
    fireEvent.change(boxes[0], { target: { value: '王五' } });
    fireEvent.change(boxes[1], { target: { value: '13900000002' } });
    fireEvent.click(within(form).getByRole('button', { name: /确\s*定|OK/ }));
    await screen.findByText('创建成功');
    expect(calls.find((c) => c.method === 'POST' && c.path === '/members')?.body).toEqual({
      member_name: '王五',
      mobile: '13900000002',
      gender: 0,
      level_id: '1',
    });
  }, SLOW);

  it('shows a member with logs in the details', async () => {
    const calls = servePages({
      'GET /member-levels': () => ({ data: LEVELS }),
      'GET /members': () => page([MEMBER]),
      'GET /members/801': () => ({ data: MEMBER }),
      'GET /members/801/points-log': () =>
        page([{ id: '1', member_id: '801', change_type: 'redeem', change_points: -180, before_points: 500, after_points: 320, ref_no: 'POS1', created_at: '2026-12-01 03:00:00' }]),
    });
    renderApp('/members/list');
    await screen.findByText('张三');
    fireEvent.click(screen.getByRole('button', { name: /详\s*情/ }));
    expect(await screen.findByText('积分抵扣')).toBeInTheDocument();
    expect(screen.getByText('-180')).toBeInTheDocument();
    expect(calls.find((c) => c.path === '/members/801/points-log')?.params).toMatchObject({ page: 1, page_size: 10 });
  }, SLOW);
});

describe('member levels', () => {
  it('lists levels and saves an edit with the switches as numbers', async () => {
    const calls = servePages({
      'GET /member-levels': () => ({ data: LEVELS }),
      'PUT /member-levels/3': () => ({}),
    });
    renderApp('/members/levels');
    expect(await screen.findByText('9.5 折')).toBeInTheDocument();
    const row = screen.getByText('金卡会员').closest('tr') as HTMLElement;
    fireEvent.click(within(row).getByRole('button', { name: /编\s*辑/ }));
    const dialog = await dialogWith('积分倍率(每消费 1 元获得的积分)');
    fireEvent.click(within(dialog).getAllByRole('switch')[1]);
    fireEvent.click(within(dialog).getByRole('button', { name: /确\s*定|OK/ }));
    await screen.findByText('修改成功');
    expect(calls.find((c) => c.method === 'PUT')?.body).toEqual({
      level_name: '金卡会员',
      min_amount: 5000,
      discount_rate: 950,
      points_rate: 2,
      auto_upgrade: 1,
      auto_downgrade: 1,
      sort_order: 3,
    });
  }, SLOW);
});
