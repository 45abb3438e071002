import { describe, expect, it } from 'vitest';
import type { Product } from '../../api/product';
import {
  categoryCreateBody,
  categoryUpdateBody,
  flattenCategoryTree,
  productCreateBody,
  productFormValues,
  productUpdateBody,
  readNature,
} from './productLogic';

const stored: Product = {
  id: '9007199254740993',
  product_code: 'SP1',
  product_name: '可乐',
  short_name: '可',
  category_id: '9007199254740995',
  brand_id: '12',
  unit_id: null,
  spec: '500ml',
  cost_price: 2,
  retail_price: 3.5,
  member_price: 3,
  wholesale_price: 2.8,
  min_stock: 5,
  max_stock: 50,
  shelf_life_days: '365',
  batch_enabled: 1,
  status: 0,
  extra_fields: '{"product_nature":"weight"}',
};

describe('category tree', () => {
  it('flattens depth first with the path of names and survives a loop', () => {
    const c = { id: '3', category_name: 'C', parent_id: '2', sort_order: 0 };
    const b = { id: '2', category_name: 'B', parent_id: '1', sort_order: 0, children: [c] };
    const a = { id: '1', category_name: 'A', parent_id: '0', sort_order: 0, children: [b] };
    const d = { id: '4', category_name: 'D', parent_id: '0', sort_order: 0 };
    // A row that names an ancestor as its child must not make the walk endless.
    (c as { children?: unknown[] }).children = [a];
    expect(flattenCategoryTree([a, d])).toEqual([
      { value: '1', label: 'A' },
      { value: '2', label: 'A / B' },
      { value: '3', label: 'A / B / C' },
      { value: '4', label: 'D' },
    ]);
    expect(flattenCategoryTree(null)).toEqual([]);
  });

  it('creates a root with parent "0", a child with its parent and edits without a parent', () => {
    expect(categoryCreateBody('饮料', undefined, null)).toEqual({ category_name: '饮料', sort_order: 0, parent_id: '0' });
    expect(categoryCreateBody('碳酸', 2, '9007199254740995')).toEqual({
      category_name: '碳酸',
      sort_order: 2,
      parent_id: '9007199254740995',
    });
    expect(categoryUpdateBody('碳酸饮料', 3)).toEqual({ category_name: '碳酸饮料', sort_order: 3 });
  });
});

describe('product nature', () => {
  it.each([
    ['{"product_nature":"weight"}', 'weight'],
    ['{"other":1}', undefined],
    ['not json', undefined],
    ['[1]', undefined],
    [null, undefined],
    ['', undefined],
  ])('reads %j as %j', (extra, nature) => {
    expect(readNature(extra)).toBe(nature);
  });
});

describe('product bodies', () => {
  it('keeps what the edit form does not show and takes the form for the rest', () => {
    const values = { ...productFormValues(stored), product_name: '可乐 新', brand_id: undefined, retail_price: 4 };
    const body = productUpdateBody(stored, values);
    expect(body).toMatchObject({
      short_name: '可',
      status: 0,
      batch_enabled: 1,
      product_name: '可乐 新',
      category_id: '9007199254740995',
      brand_id: null,
      unit_id: null,
      retail_price: 4,
      cost_price: 2,
      shelf_life_days: 365,
      product_nature: 'weight',
      min_stock: 5,
    });
    // Identifiers travel as strings, never through a number.
    expect(typeof body.category_id).toBe('string');
  });

  it('an untouched edit sends back every stored value', () => {
    const body = productUpdateBody(stored, productFormValues(stored));
    expect(body).toMatchObject({ spec: '500ml', member_price: 3, wholesale_price: 2.8, max_stock: 50 });
  });

  it('sends opening stock only while the books are not opened', () => {
    const v = {
      product_name: '雪碧',
      barcodes: [' 690123 ', ''],
      init_stock: [{ warehouse_id: '9007199254740997', qty: 10 }, { qty: 3 }],
    };
    const open = productCreateBody(v, false);
    expect(open.barcodes).toEqual(['690123']);
    expect(open.init_stock).toEqual([{ warehouse_id: '9007199254740997', qty: 10 }]);
    expect(productCreateBody(v, true)).not.toHaveProperty('init_stock');
  });
});

describe('shelf life', () => {
  it('leaves the key out when there is none', () => {
    expect(productCreateBody({ product_name: 'x', shelf_life_days: null }, true)).not.toHaveProperty('shelf_life_days');
    expect(productUpdateBody({ ...stored, shelf_life_days: null }, {})).not.toHaveProperty('shelf_life_days');
    expect(productUpdateBody(stored, { shelf_life_days: 30 }).shelf_life_days).toBe(30);
  });
});
