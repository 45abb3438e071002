import { describe, expect, it } from 'vitest';
import { autoPrintTarget, qtyText, receiptView, storePrices, weighedQty } from './deviceLogic';
import type { CartItem } from './posLogic';

const line = (name: string, qty: number, price: number): CartItem => ({
  product_id: name,
  product_code: name,
  product_name: name,
  barcode: '',
  spec: '',
  unit: '',
  qty,
  sell_price: price,
  cost_price: 0,
  retail_price: price,
  member_price: 0,
});

describe('weighedQty', () => {
  it.each([
    [{ weight: 1.25, unit: 'kg', stable: true }, 1.25],
    [{ weight: 350, unit: 'g', stable: true }, 0.35],
    [{ weight: 1, unit: 'lb', stable: true }, 0.454],
    [{ weight: 1, unit: 'KG', stable: true }, 1],
    [{ weight: 1.25, unit: 'kg', stable: false }, null],
    [{ weight: 0, unit: 'kg', stable: true }, null],
    [{ weight: -0.2, unit: 'kg', stable: true }, null],
    [{ weight: 1, unit: 'stone', stable: true }, null],
    [null, null],
  ])('%j gives %s', (reading, want) => {
    expect(weighedQty(reading)).toBe(want);
  });
});

describe('autoPrintTarget', () => {
  it.each([
    [{ pos_auto_print: true, pos_default_printer: 'Receipt' }, '', 'Receipt'],
    [{ pos_auto_print: true, pos_default_printer: 'Receipt' }, 'Kitchen', 'Kitchen'],
    [{ pos_auto_print: false, pos_default_printer: 'Receipt' }, 'Kitchen', ''],
    [{ pos_auto_print: true, pos_default_printer: '' }, '', ''],
    [null, 'Kitchen', ''],
  ])('%j with %s prints on %s', (settings, chosen, want) => {
    expect(autoPrintTarget(settings, chosen)).toBe(want);
  });
});

describe('storePrices', () => {
  it('maps each ruled product to its store price', () => {
    const m = storePrices([
      { id: '1', store_id: '5', product_id: '10', price: 9.5, min_price: 0 },
      { id: '2', store_id: '5', product_id: '11', price: 3, min_price: 1 },
    ]);
    expect(m.get('10')).toBe(9.5);
    expect(m.get('11')).toBe(3);
    expect(m.has('12')).toBe(false);
    expect(storePrices(null).size).toBe(0);
  });
});

describe('receiptView', () => {
  it('prints weighed quantities as they are and the total after the discount', () => {
    const v = receiptView(
      { shop_name: '小店', footer: '', show_operator: false, show_member: true },
      { txn_no: 'POS1', time: '2024-05-01 16:30:00', cashier: 'Ann', member: 'Bob', paid: 95, change: 5, discount: 5 },
      [line('可乐', 2, 46.5), line('苹果', 0.35, 20)],
    );
    expect(v.lines).toEqual([
      { name: '可乐', qty: '2', amount: '93.00' },
      { name: '苹果', qty: '0.35', amount: '7.00' },
    ]);
    expect(v.totals).toEqual([
      ['小计', '100.00'],
      ['优惠', '-5.00'],
      ['合计', '¥95.00'],
      ['实收', '95.00'],
      ['找零', '5.00'],
    ]);
    expect(v.header).toEqual(['单号: POS1', '时间: 2024-05-01 16:30:00', '会员: Bob']);
    expect(v.footer).toBe('谢谢惠顾，欢迎再次光临！');
    expect(qtyText(1.2345)).toBe('1.235');
  });
});
