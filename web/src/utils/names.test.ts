import { describe, expect, it } from 'vitest';
import { auditModuleName, auditTargetName, bodyFields, stockMoveName } from './names';

describe('names in place of codes', () => {
  it.each([
    ['CR', '采购入库'],
    ['KT-IN', '调拨(调入)'],
    ['SC-VOID', '销售出库(作废冲回)'],
    ['CR-UNAUDIT', '采购入库(反审冲回)'],
    ['POS', '收银销售'],
    ['SETTLE-UNAUDIT', '库存金额结平(反审冲回)'],
    ['XX', undefined],
    ['CR-OTHER', undefined],
  ])('stock movement %s is %s', (code, name) => {
    expect(stockMoveName(code)).toBe(name);
  });

  it.each([
    ['products', 'import', '商品', '导入'],
    ['products', 'products', '商品', '商品'],
    ['documents', 'audit', '单据', '审核'],
    ['pos', 'checkout', '收银', '收款'],
    ['gizmos', 'frob', undefined, undefined],
  ])('audit module %s / object %s reads %s / %s', (module, target, moduleName, targetName) => {
    expect(auditModuleName(module)).toBe(moduleName);
    expect(auditTargetName(module, target)).toBe(targetName);
  });

  it('labels the fields of a written body and leaves identifiers and empty values out', () => {
    const body = JSON.stringify({
      product_name: '酸奶',
      retail_price: 3.5,
      category_id: '42',
      spec: '',
      barcodes: ['690', '691'],
      colour: 'red',
      remark: 'x'.repeat(60),
    });
    expect(bodyFields(body)).toEqual([
      { label: '商品名称', value: '酸奶' },
      { label: '零售价', value: '3.5' },
      { label: '条码', value: '2 项' },
      { label: 'colour', value: 'red' },
      { label: '备注', value: `${'x'.repeat(40)}…` },
    ]);
    // An upload or a body cut at the audit's limit is shown as kept.
    expect(bodyFields('--boundary\r\nContent-Disposition: form-data')).toBeNull();
    expect(bodyFields('[1,2]')).toBeNull();
    expect(bodyFields('')).toBeNull();
  });
});
