import { describe, expect, it } from 'vitest';
import type { Product } from '../../api/product';
import {
  addToCart,
  applyProduct,
  buildDocBody,
  defaultPrice,
  docActions,
  docListFilter,
  docListQuery,
  docTotals,
  lastPriceToast,
  lineAmount,
  lineFromDoc,
  partnerTypesFor,
  roundCents,
  setCartQty,
  statusLabel,
  type CartLine,
} from './docLogic';

const product = { id: '9007199254740993', product_code: 'P1', product_name: '可乐', spec: '500ml', cost_price: 2, retail_price: 3.5 } as Product;

describe('amounts', () => {
  it.each([
    [2, 1.005, 2.01],
    [3, 0.335, 1.01],
    [1, 0.125, 0.13],
    [-1, 0.125, -0.13],
    [0.5, 3, 1.5],
    ['2', '4.5', 9],
    ['x', 3, 0],
  ])('line %s × %s is %s', (qty, price, amount) => {
    expect(lineAmount(qty, price)).toBe(amount);
  });

  it('rounds halves away from zero', () => {
    expect([roundCents(0.005), roundCents(-0.005), roundCents(NaN)]).toEqual([0.01, -0.01, 0]);
  });

  it('totals only lines with a product and keeps float noise out', () => {
    const totals = docTotals([
      { product_id: '1', qty: 0.1, price: 0.7 },
      { product_id: '2', qty: 0.2, price: 1 },
      { qty: 5, price: 100 },
    ]);
    expect(totals).toEqual({ qty: 0.3, amount: 0.27 });
  });
});

describe('prices of a chosen product', () => {
  it.each([
    ['CR', null, 2],
    ['CR', { flat_purchase_sell: true }, 3.5],
    ['CD', { flat_purchase_sell: true, retail: 0 }, 2],
    ['SC', null, 3.5],
    ['ST', { flat_purchase_sell: true }, 3.5],
  ])('%s with %j starts at %s', (type, settings, price) => {
    const p = settings && 'retail' in settings ? { ...product, retail_price: 0 } : product;
    expect(defaultPrice(p, type, settings)).toBe(price);
  });

  it('copies the product fields onto the line and keeps its quantity', () => {
    const line = applyProduct({ key: 'a', qty: 4, price: 0 }, product, 'CR', null);
    expect(line).toMatchObject({ product_id: '9007199254740993', product_code: 'P1', spec: '500ml', cost_price: 2, price: 2, qty: 4 });
  });

  it('names the price and the receipt in the toast', () => {
    expect(lastPriceToast(1234.5, 'CR20240101-0001')).toBe('已应用上次进货价 ¥1,234.50（单据 CR20240101-0001）');
  });
});

describe('partners and statuses', () => {
  it('offers partners of type both on both sides', () => {
    expect(partnerTypesFor('CR')).toEqual(['supplier', 'both']);
    expect(partnerTypesFor('ST')).toEqual(['customer', 'both']);
  });

  it.each([
    [0, { edit: true, audit: true, unaudit: false, void: false, remove: true }, '草稿'],
    [1, { edit: true, audit: true, unaudit: false, void: false, remove: false }, '已保存'],
    [2, { edit: false, audit: false, unaudit: true, void: true, remove: false }, '已审核'],
    [9, { edit: false, audit: false, unaudit: false, void: false, remove: false }, '已作废'],
    [5, { edit: false, audit: false, unaudit: false, void: false, remove: false }, '未知'],
  ])('status %s offers %j', (status, actions, label) => {
    expect(docActions(status)).toEqual(actions);
    expect(statusLabel(status)).toBe(label);
  });
});

describe('list query', () => {
  const q = { page: 2, page_size: 50, keyword: '' };
  it('asks for all of the page types at once when none is chosen', () => {
    expect(docListQuery(q, undefined, ['CD', 'CR', 'CT'])).toEqual({ page: 2, page_size: 50, doc_types: 'CD,CR,CT' });
  });
  it('asks for the chosen type alone', () => {
    expect(docListQuery({ ...q, keyword: 'ACME' }, 'CR', ['CD', 'CR', 'CT'])).toEqual({
      page: 2,
      page_size: 50,
      keyword: 'ACME',
      doc_type: 'CR',
    });
  });
  it('a one-type page asks by doc_type', () => {
    expect(docListQuery(q, undefined, ['SC'])).toEqual({ page: 2, page_size: 50, doc_type: 'SC' });
  });
  it.each([
    ['', undefined, ['SD', 'SC', 'ST']],
    ['ACME', 'SC', ['SD', 'SC', 'ST']],
    ['', undefined, ['SC']],
  ])('the export with %j, %j on %j filters as the list does', (keyword, chosen, types) => {
    const { page, page_size, ...filter } = docListQuery({ ...q, keyword }, chosen, types);
    expect([page, page_size]).toEqual([2, 50]);
    expect(docListFilter(keyword, chosen, types)).toEqual(filter);
    expect(filter.doc_type ?? filter.doc_types).toBeTruthy();
  });
});

describe('document body', () => {
  const head = { doc_date: '2024-03-05', partner_id: '11', partner_name: '甲', warehouse_id: '21', warehouse_name: '主仓' };
  it.each([
    ['CR', { ...head, partner_id: '' }, '请选择供应商'],
    ['SC', { ...head, partner_id: undefined }, '请选择客户'],
    ['SC', { ...head, warehouse_id: undefined }, '请选择仓库'],
  ])('%s refuses %j with %s', (type, h, error) => {
    expect(buildDocBody(type, h, [{ key: 'a', product_id: '1', qty: 1, price: 1 }], 1)).toEqual({ error });
  });

  it('drops rows without a product and refuses when none remains', () => {
    expect(buildDocBody('CR', head, [{ key: 'a', qty: 1, price: 0 }], 1)).toEqual({ error: '请添加商品明细' });
  });

  it('keeps an edited line as stored, its own code and name included', () => {
    const stored = lineFromDoc({
      product_id: '9007199254740993',
      product_code: 'OLD',
      product_name: '旧名',
      spec: null,
      unit: '箱',
      qty: 2,
      price: 5,
      cost_price: 4,
      discount_rate: 900,
      discount_amount: 1,
      remark: '备注',
    });
    const built = buildDocBody('CR', head, [stored, { key: 'b', qty: 1, price: 0 }], 1);
    expect('body' in built && built.body).toEqual({
      doc_type: 'CR',
      doc_date: '2024-03-05',
      partner_id: '11',
      partner_name: '甲',
      warehouse_id: '21',
      warehouse_name: '主仓',
      remark: '',
      status: 1,
      lines: [
        {
          product_id: '9007199254740993',
          product_code: 'OLD',
          product_name: '旧名',
          spec: '',
          unit: '箱',
          qty: 2,
          price: 5,
          cost_price: 5, // a purchase line costs its price
          discount_rate: 900,
          discount_amount: 1,
          remark: '备注',
        },
      ],
    });
  });
});

describe('line cost', () => {
  const head = { doc_date: '2024-03-05', partner_id: '11', warehouse_id: '21' };
  // Chosen from a card costing 19.88, then the price typed over.
  const typed = { ...applyProduct({ key: 'a', qty: 12, price: 0 }, { ...product, cost_price: 19.88 } as Product, 'CR', null), price: 5 };
  it.each([
    ['CR', 5],
    ['CT', 5],
    ['CD', 5],
    ['SC', 19.88],
    ['ST', 19.88],
  ])('%s sends the cost %s', (type, cost) => {
    const built = buildDocBody(type, head, [typed], 1);
    expect('body' in built && built.body.lines[0]).toMatchObject({ price: 5, cost_price: cost });
  });
});

describe('cart', () => {
  const line = (id: string): CartLine => ({ product_id: id, product_code: id, product_name: id, spec: '', qty: 1, price: 2, cost_price: 1 });
  it('adds one per click and removes a line whose quantity drops to 0', () => {
    let cart = addToCart([], line('a'));
    cart = addToCart(cart, line('a'));
    cart = addToCart(cart, line('b'));
    expect(cart.map((l) => [l.product_id, l.qty])).toEqual([
      ['a', 2],
      ['b', 1],
    ]);
    expect(setCartQty(cart, 'a', 0).map((l) => l.product_id)).toEqual(['b']);
    expect(setCartQty(cart, 'b', -1)).toHaveLength(1);
    expect(setCartQty(cart, 'b', 3).find((l) => l.product_id === 'b')?.qty).toBe(3);
  });
});
