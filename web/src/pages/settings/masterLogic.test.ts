import { describe, expect, it } from 'vitest';
import { savePaymentMethod, saveWarehouse } from './masterLogic';

function recorder(newId = '9007199254740993') {
  const calls: [string, string | null, Record<string, unknown>][] = [];
  return {
    calls,
    api: {
      create: async (body: Record<string, unknown>) => {
        calls.push(['create', null, body]);
        return { data: { id: newId } };
      },
      update: async (id: string, body: Record<string, unknown>) => {
        calls.push(['update', id, body]);
        return {};
      },
    },
  };
}

describe('warehouse save', () => {
  it('creates active with the switch untouched', async () => {
    const r = recorder();
    await saveWarehouse(null, { warehouse_name: '主仓' }, r.api);
    expect(r.calls).toEqual([
      ['create', null, { warehouse_code: '', warehouse_name: '主仓', address: '', is_default: 0, is_active: 1 }],
    ]);
  });

  it('disables a warehouse created with the switch off', async () => {
    const r = recorder();
    await saveWarehouse(null, { warehouse_name: '备仓', is_active: false, is_default: true }, r.api);
    expect(r.calls[0][2]).toMatchObject({ is_active: 0, is_default: 1 });
    expect(r.calls[1]).toEqual(['update', '9007199254740993', { warehouse_name: '备仓', address: '', is_active: 0 }]);
  });

  it('updates with every shown field so the address is not lost', async () => {
    const r = recorder();
    const row = {
      id: '5',
      warehouse_code: 'WH1',
      warehouse_name: '主仓',
      address: '一路1号',
      is_default: 1,
      is_active: 1,
    };
    await saveWarehouse(row, { warehouse_name: '总仓', is_default: true, is_active: true }, r.api);
    expect(r.calls).toEqual([
      ['update', '5', { warehouse_name: '总仓', address: '一路1号', is_default: 1, is_active: 1 }],
    ]);
  });
});

describe('payment method save', () => {
  it('disables a method created with the switch off', async () => {
    const r = recorder('77');
    await savePaymentMethod(null, { method_name: '储值', method_code: ' card ', sort_order: 3, is_active: false }, r.api);
    expect(r.calls).toEqual([
      ['create', null, { method_name: '储值', method_code: 'card', sort_order: 3, is_active: 0 }],
      ['update', '77', { method_name: '储值', sort_order: 3, is_active: 0 }],
    ]);
  });

  it('edits name, order and switch but never the code', async () => {
    const r = recorder();
    const row = { id: '8', method_name: '现金', method_code: 'cash', is_active: 1, sort_order: 1 };
    await savePaymentMethod(row, { method_name: '现金', sort_order: 0, is_active: true }, r.api);
    expect(r.calls).toEqual([['update', '8', { method_name: '现金', sort_order: 0, is_active: 1 }]]);
  });
});
