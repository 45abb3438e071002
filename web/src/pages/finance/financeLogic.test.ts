import { describe, expect, it } from 'vitest';
import type { Cashflow, LedgerItem } from '../../api/finance';
import { cashflowSums, isOpenItem, linesTotal, settleLines, stampText } from './financeLogic';

const item = (id: string, status: number, balance: number): LedgerItem => ({
  id,
  total_amount: 100,
  paid_amount: 100 - balance,
  balance,
  status,
});

describe('settle lines', () => {
  const items = [item('9007199254740993', 0, 100), item('2', 1, 40), item('3', 0, 10)];

  it.each([
    ['keeps item order and cuts to cents', { '3': 5.005, '9007199254740993': 60 }, [['9007199254740993', 60], ['3', 5.01]]],
    ['drops empty, zero and negative amounts', { '9007199254740993': null, '2': 0, '3': -1 }, []],
    ['ignores amounts of items not chosen', { x: 5, '2': 40 }, [['2', 40]]],
    ['drops an amount that is not a number', { '2': Number.NaN }, []],
  ])('%s', (_, amounts, want) => {
    const lines = settleLines(items, amounts as Record<string, number | null>);
    expect(lines.map((l) => [l.id, l.amount])).toEqual(want);
  });

  it('adds lines to the cent without float drift', () => {
    expect(linesTotal([{ id: 'a', amount: 0.1 }, { id: 'b', amount: 0.2 }])).toBe(0.3);
  });

  it.each([
    [0, 100, true],
    [1, 40, true],
    [2, 0, false],
    [9, 0, false],
    // A voided item keeps no balance; one left with a balance is still not offered.
    [9, 100, false],
    [1, 0, false],
  ])('an item of status %d with balance %d is open: %s', (status, balance, open) => {
    expect(isOpenItem(item('1', status, balance))).toBe(open);
  });
});

describe('stamps', () => {
  // The local wall-clock text of a UTC instant, read through Date alone (ctest runs in Asia/Shanghai).
  const local = (utcMs: number) => {
    const d = new Date(utcMs);
    const p = (n: number) => String(n).padStart(2, '0');
    return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
  };

  it.each([
    ['2024-03-05 17:30:00', local(Date.UTC(2024, 2, 5, 17, 30, 0))],
    ['2024-03-05T01:02:03Z', local(Date.UTC(2024, 2, 5, 1, 2, 3))],
    ['', '-'],
    [null, '-'],
    ['not a stamp', 'not a stamp'],
  ])('%j shows as %j', (stamp, shown) => {
    expect(stampText(stamp)).toBe(shown);
  });
});

describe('cash-flow sums', () => {
  it('counts a refund as negative income and nets expenses off', () => {
    const rows = [
      { flow_type: 'income', amount: 20.1 },
      { flow_type: 'income', amount: -5.05 },
      { flow_type: 'expense', amount: 3.3 },
      { flow_type: 'other', amount: 1000 },
    ] as Cashflow[];
    expect(cashflowSums(rows)).toEqual({ income: 15.05, expense: 3.3, net: 11.75 });
  });
});
