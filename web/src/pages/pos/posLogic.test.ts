import { describe, expect, it } from 'vitest';
import type { Member } from '../../api/member';
import type { Product } from '../../api/product';
import {
  addToCart,
  amountDue,
  cartBody,
  cartTotals,
  itemOf,
  maxRedeemablePoints,
  packCart,
  packSale,
  pendingTotals,
  priced,
  refundLines,
  refundPicks,
  refundMoney,
  refundText,
  refundTotal,
  roundTwo,
  setQty,
  settle,
  stampText,
  unpackCart,
  unpackSale,
  withinRange,
  type CartItem,
} from './posLogic';
import { isRefused, refusedText } from '../../api/refusal';
import { missingTillNeeds, needsText } from './tillNeeds';

const item = (id: string, price: number, qty = 1): CartItem => ({
  product_id: id,
  product_code: `P${id}`,
  product_name: `商品${id}`,
  barcode: '',
  spec: '',
  unit: '',
  qty,
  sell_price: price,
  cost_price: 0,
  retail_price: price,
  member_price: 0,
});

const member = (stored: number, points = 0) => ({ id: '9', stored_balance: stored, points_balance: points }) as Member;
const cash = (amount: number, id = '1') => ({ method_id: id, method_name: '现金', amount });
const card = (amount: number) => ({ method_id: '2', method_name: '银行卡', amount });
const stored = (amount: number) => ({ method_id: '3', method_name: '储值卡', amount });

describe('cart', () => {
  it('raises the quantity when the same product is scanned again', () => {
    let cart = addToCart([], item('1', 3.5));
    cart = addToCart(cart, item('2', 0.99));
    cart = addToCart(cart, item('1', 3.5));
    expect(cart.map((c) => [c.product_id, c.qty])).toEqual([
      ['1', 2],
      ['2', 1],
    ]);
    expect(cartTotals(cart)).toEqual({ qty: 3, amount: 7.99 });
  });

  it.each([
    [0, []],
    [-1, []],
    [NaN, []],
    [4, [4]],
  ])('quantity %s leaves %j', (qty, left) => {
    expect(setQty([item('1', 1, 2)], '1', qty).map((c) => c.qty)).toEqual(left);
  });

  it('rounds line amounts like the server', () => {
    expect(cartTotals([item('1', 0.333, 3)]).amount).toBe(1);
    expect(roundTwo(-2.345)).toBe(-2.35);
  });

  it('keeps a parked cart and survives a broken one', () => {
    const cart = [item('1', 2, 3)];
    expect(unpackCart(packCart(cart))).toEqual(cart);
    expect(unpackCart('not json')).toEqual([]);
    expect(unpackCart('[{"qty":2},{"product_id":"5","qty":-1}]')).toMatchObject([{ product_id: '5', qty: 1 }]);
  });
});

describe('points', () => {
  it('redeems within the balance and never beyond the bill', () => {
    expect(maxRedeemablePoints(null, 50)).toBe(0);
    expect(maxRedeemablePoints(member(0, 250), 50)).toBe(250);
    expect(maxRedeemablePoints(member(0, 9999), 12.34)).toBe(1234);
    expect(maxRedeemablePoints(member(0, -5), 10)).toBe(0);
    expect(amountDue(10, 250)).toBe(7.5);
    expect(amountDue(1, 500)).toBe(0);
  });
});

describe('settlement', () => {
  it('gives change from cash only, booked on the cash line', () => {
    const s = settle(17.5, [card(10), cash(20)], null);
    expect(s.problem).toBe('');
    expect(s.change).toBe(12.5);
    expect(s.payments).toEqual([
      { method_id: '2', method_name: '银行卡', amount: 10, change_amount: 0 },
      { method_id: '1', method_name: '现金', amount: 20, change_amount: 12.5 },
    ]);
  });

  it.each([
    ['short', 10, [cash(5)], null, '还需支付 ¥5.00'],
    ['card over the bill', 10, [card(12)], null, '非现金支付不能超过应收金额'],
    ['stored value without a member', 10, [stored(10)], null, '储值卡支付需要先选择会员'],
    ['stored value over the balance', 10, [stored(10)], member(9.99), '储值余额不足'],
    ['negative amount', 10, [cash(20), card(-10)], null, '支付金额不能为负'],
    ['stored value within the balance', 10, [stored(6), cash(4)], member(6), ''],
  ])('%s', (_name, due, entries, m, problem) => {
    expect(settle(due, entries, m).problem).toBe(problem);
  });

  it('leaves out an unknown method and sends one empty cash line when points pay the whole bill', () => {
    expect(settle(3, [cash(5, '')], null).payments).toEqual([{ method_name: '现金', amount: 5, change_amount: 2 }]);
    expect(settle(0, [cash(0)], member(0, 1000)).payments).toEqual([
      { method_name: '现金', amount: 0, change_amount: 0 },
    ]);
  });
});

describe('refund picks', () => {
  const lines = [
    { id: 'a', txn_no: 'T', line_no: 1, product_id: '1', product_name: '可乐', qty: 2, original_price: 3, sell_price: 3, amount: 6, cost_price: 1 },
    { id: 'b', txn_no: 'T', line_no: 2, product_id: '2', product_name: '', product_code: 'P2', qty: 1, original_price: 5, sell_price: 5, amount: 5, cost_price: 2 },
  ];

  it('sends only chosen lines, capped at what was sold', () => {
    const picks = refundPicks(lines);
    expect(picks[1].product_name).toBe('P2');
    expect(refundLines(picks)).toEqual([]);
    picks[0].qty = 5;
    expect(refundLines(picks)).toEqual([{ product_id: '1', qty: 2, sell_price: 3, cost_price: 1 }]);
    expect(refundTotal(picks)).toBe(6);
  });

  it('tells the cashier what goes back onto the card and what to hand back', () => {
    expect(refundText({ total_amount: 10, paid_amount: 10 }, 0)).toBe('退货成功，退款 ¥10.00');
    expect(refundText({ total_amount: 10, paid_amount: 3.99 }, 0)).toBe('退货成功，退款 ¥10.00：¥6.01 退回会员储值，应退 ¥3.99');
    expect(refundText({ total_amount: 10, paid_amount: 0 }, 0)).toBe('退货成功，退款 ¥10.00：¥10.00 退回会员储值，应退 ¥0.00');
    expect(refundText(null, 6)).toBe('退货成功，退款 ¥6.00');
    // A discounted sale gives back the money it took, not its line amounts.
    expect(refundText({ total_amount: 10, discount_amount: 2, paid_amount: 8 }, 0)).toBe('退货成功，退款 ¥8.00');
    expect(refundText({ total_amount: 10, discount_amount: 2, paid_amount: 0 }, 0)).toBe(
      '退货成功，退款 ¥8.00：¥8.00 退回会员储值，应退 ¥0.00',
    );
  });

  it('shows beforehand the share of the money the sale took', () => {
    const cash = [{ method_name: '现金', amount: 10, change_amount: 2 }];
    const table: [string, { total_amount: number; paid_amount: number }, typeof cash, number, object][] = [
      ['discounted, all', { total_amount: 10, paid_amount: 8 }, cash, 10, { money: 8, stored: 0, paid: 8 }],
      ['discounted, half', { total_amount: 10, paid_amount: 8 }, cash, 5, { money: 4, stored: 0, paid: 4 }],
      ['underpaid', { total_amount: 30, paid_amount: 10 }, [{ method_name: '现金', amount: 10, change_amount: 0 }], 30, { money: 10, stored: 0, paid: 10 }],
      ['stored value', { total_amount: 10, paid_amount: 8 }, [{ method_name: '储值卡', amount: 8, change_amount: 0 }], 10, { money: 8, stored: 8, paid: 0 }],
      ['split, half', { total_amount: 20, paid_amount: 20 }, [{ method_name: '储值卡', amount: 5, change_amount: 0 }, { method_name: '现金', amount: 15, change_amount: 0 }], 10, { money: 10, stored: 2.5, paid: 7.5 }],
    ];
    for (const [name, sale, payments, goods, want] of table) expect(refundMoney(sale, payments, goods), name).toEqual(want);
  });
});

describe('time stamps', () => {
  it('reads stored UTC stamps in local time and keeps a range of a newest-first list', () => {
    // The text is local time: read back as local it is the stored UTC moment, whatever the zone.
    const shown = stampText('2026-12-13 16:30:00');
    expect(new Date(shown.replace(' ', 'T')).getTime()).toBe(Date.UTC(2026, 11, 13, 16, 30));
    expect(stampText('')).toBe('-');
    const rows = [{ created_at: '2026-12-14 02:00:00' }, { created_at: '2026-12-13 17:00:00' }, { created_at: '2026-12-13 15:00:00' }];
    const from = Date.UTC(2026, 11, 13, 16);
    const to = Date.UTC(2026, 11, 14, 16);
    const r = withinRange(rows, from, to);
    expect(r.kept).toEqual(rows.slice(0, 2));
    expect(r.passed).toBe(true);
  });
});

describe('member prices', () => {
  const product = (retail: number, memberPrice: number) =>
    ({ id: '7', product_code: 'P7', product_name: '酸奶', retail_price: retail, member_price: memberPrice, cost_price: 2 }) as Product;

  it.each([
    // retail, member price, member attached, charged
    [3.5, 3, true, 3],
    [3.5, 3, false, 3.5],
    [3.5, 0, true, 3.5],
    [3.5, -1, true, 3.5],
  ])('retail %s, member price %s, member %s: charges %s', (retail, mp, withMember, charged) => {
    const cart = priced([itemOf(product(retail, mp))], withMember ? member(0) : null);
    expect(cart[0].sell_price).toBe(charged);
    expect(cartBody(cart)[0]).toMatchObject({ sell_price: charged });
    expect(cartBody(cart)[0]).not.toHaveProperty('member_price');
  });

  it.each([
    ['a member', '9', 6.4],
    ['no member', null, 7],
    ['the zero member', '0', 7],
  ])('a held cart parked with %s sums to what the customer pays', (_name, memberId, amount) => {
    // Parked as rung up without the member price applied: two at 3.50 retail, 3.20 for members.
    const cart = [{ ...itemOf(product(3.5, 3.2)), qty: 2 }];
    const t = pendingTotals({ cart_data: packCart(cart), member_id: memberId });
    expect(t.amount).toBe(amount);
    expect(t.qty).toBe(2);
    expect(t.items).toHaveLength(1);
  });

  it('goes back to retail when the member is taken off', () => {
    const withMember = priced([itemOf(product(3.5, 3))], member(0));
    expect(priced(withMember, null)[0].sell_price).toBe(3.5);
  });
});

describe('the kept sale', () => {
  it('comes back as it was kept, and unreadable text gives an empty sale', () => {
    const sale = { cart: [item('1', 2, 3)], member_id: '9', warehouse_id: '4', points_used: 100 };
    expect(unpackSale(packSale(sale))).toEqual(sale);
    expect(unpackSale('{')).toEqual({ cart: [], member_id: '', warehouse_id: '', points_used: 0 });
    expect(unpackSale(null).cart).toEqual([]);
  });
});

describe('what the till needs besides its own permissions', () => {
  it.each([
    ['a till-only role', ['PosRetail', 'PosRefund'], ['GoodsView', 'InventoryView', 'PosShiftView', 'MemberView']],
    ['a role with goods and stock', ['PosRetail', 'GoodsView', 'InventoryView'], ['PosShiftView', 'MemberView']],
    ['a full cashier', ['PosRetail', 'GoodsView', 'InventoryView', 'PosShiftView', 'MemberView'], []],
  ])('%s lacks %j', (_name, held, lacking) => {
    expect(missingTillNeeds((c) => held.includes(c)).map((n) => n.code)).toEqual(lacking);
  });

  it.each([
    ['a gate refusal', { status: 403, code: 30003 }, true],
    ['a refusal answered without its HTTP status', { code: 30003 }, true],
    ['not found', { status: 404, code: 10004 }, false],
    ['a server failure', { status: 500, code: 10005 }, false],
    ['a network failure', new Error('Network Error'), false],
  ])('%s is a refusal: %s', (_name, err, refused) => {
    expect(isRefused(err)).toBe(refused);
  });

  it('names the missing permission and what the till does with it', () => {
    expect(refusedText('GoodsView')).toBe('无权限: 查看商品');
    expect(needsText(missingTillNeeds((c) => c !== 'GoodsView'))).toBe('查看商品（扫码、搜索商品）');
  });
});
