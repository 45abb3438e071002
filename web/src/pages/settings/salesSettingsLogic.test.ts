import { describe, expect, it } from 'vitest';
import { printerOptions, printRouteText, readSalesSettings, sameSettings, DEFAULT_SALES_SETTINGS } from './salesSettingsLogic';

describe('sales settings', () => {
  it('reads all five values and defaults the missing ones', () => {
    expect(readSalesSettings(null)).toEqual(DEFAULT_SALES_SETTINGS);
    expect(readSalesSettings({ use_last_purchase_price: true, pos_default_printer: 'XP-58' })).toEqual({
      ...DEFAULT_SALES_SETTINGS,
      use_last_purchase_price: true,
      pos_default_printer: 'XP-58',
    });
  });

  it('sees a change in any one value', () => {
    const a = readSalesSettings({});
    expect(sameSettings(a, { ...a })).toBe(true);
    expect(sameSettings(a, { ...a, pos_auto_print: true })).toBe(false);
    expect(sameSettings(a, { ...a, pos_default_printer: 'P' })).toBe(false);
  });

  it('lists none first, marks the system default and keeps a saved printer not found here', () => {
    const { options, found } = printerOptions({ printers: ['A', 'B'], default_printer: 'B' }, 'Old');
    expect(options.map((o) => o.label)).toEqual(['不设置 (弹系统对话框)', 'A', 'B  ★系统默认', 'Old']);
    expect(found).toBe(2);
    expect(printerOptions(null, '').found).toBe(0);
    expect(printerOptions({ printers: null }, '').options).toHaveLength(1);
  });

  it.each([
    ['the printing service that listed them', { printers: ['A'], print_service: 'CUPS' }, '', /本机 CUPS 打印服务中的该打印机/],
    ['a list without a service name', { printers: [] }, '', /本机的该打印机/],
    ['the reason the list failed', null, '云端模式不支持服务器打印,请使用浏览器打印', /^云端模式不支持服务器打印/],
  ])('says where receipts go from %s, never that only Windows prints', (_name, list, failure, want) => {
    const text = printRouteText(list, failure);
    expect(text).toMatch(want);
    expect(text).not.toContain('Windows');
  });
});

