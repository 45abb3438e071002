import { describe, expect, it } from 'vitest';
import type { Partner } from '../../api/partner';
import { partnerBody, partnerTypeLabel } from './partnerLogic';

const cats = [
  { id: '11', category_name: '批发', sort_order: 0 },
  { id: '12', category_name: '零售', sort_order: 0 },
];

const row: Partner = {
  id: '9007199254740993',
  partner_name: '甲公司',
  partner_type: 'both',
  short_name: '甲',
  category_id: '11',
  category_name: '批发',
  credit_code: '91310000',
  license_no: 'L-1',
  business_scope: '食品',
  remark: null,
};

describe('partner body', () => {
  it('keeps licence, scope and short name the form does not show', () => {
    const body = partnerBody(row, { partner_name: '甲公司二', credit_code: '' }, cats);
    expect(body).toEqual({
      partner_name: '甲公司二',
      short_name: '甲',
      partner_type: 'both',
      category_id: '11',
      category_name: '批发',
      credit_code: '',
      license_no: 'L-1',
      business_scope: '食品',
      remark: '',
    });
  });

  it.each([
    ['a new category sends its name', '12', '12', '零售'],
    ['a cleared category sends none', undefined, null, ''],
    ['a category that is gone keeps the stored name', '11', '11', '批发'],
  ])('%s', (_, chosen, id, name) => {
    const known = chosen === '11' ? [] : cats;
    const body = partnerBody(row, { category_id: chosen }, known);
    expect(body.category_id).toBe(id);
    expect(body.category_name).toBe(name);
  });

  it('creates a customer unless told otherwise', () => {
    expect(partnerBody(null, { partner_name: '乙' }, cats)).toMatchObject({ partner_type: 'customer', category_id: null });
  });

  it('labels the three types and shows others as stored', () => {
    expect(['supplier', 'customer', 'both', 'agent'].map(partnerTypeLabel)).toEqual([
      '供应商',
      '客户',
      '供应商/客户',
      'agent',
    ]);
  });
});
