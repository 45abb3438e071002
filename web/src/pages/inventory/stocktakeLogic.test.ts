import { describe, expect, it } from 'vitest';
import type { CountLine } from '../../api/stocktake';
import {
  countFigures,
  diffOf,
  finalizeMessage,
  formatDiff,
  pendingBody,
  setPending,
  stockQtyColor,
} from './stocktakeLogic';

const line = (id: string, system: number, actual = 0): CountLine => ({
  id,
  count_no: 'PD202403050001',
  product_id: `9007199254740${id}`,
  system_qty: system,
  actual_qty: actual,
  diff_qty: actual - system,
});

describe('count sheet edits', () => {
  it('drops a pending edit when the stored value is typed again', () => {
    const l = line('1', 10, 4);
    let p = setPending(new Map(), l, 12);
    expect(p.get('1')).toBe(12);
    p = setPending(p, l, 4);
    expect(p.size).toBe(0);
    expect(setPending(new Map(), line('2', 3), null).size).toBe(0);
  });

  it('figures count entered, differing and pending lines', () => {
    const lines = [line('1', 10, 10), line('2', 5), line('3', 0), line('4', 2)];
    const pending = setPending(new Map(), lines[1], 7);
    const edited = new Set(['3']);
    expect(countFigures(lines, pending, edited)).toEqual({ lines: 4, entered: 3, differing: 2, pending: 1 });
    expect(diffOf(lines[1], pending)).toBe(2);
    expect(pendingBody(pending)).toEqual([{ line_id: '2', actual_qty: 7 }]);
  });

  it.each([
    [2, '+2'],
    [0, '0'],
    [-3, '-3'],
    [0.1 + 0.2, '+0.3'],
  ])('shows the difference %s as %s', (n, text) => {
    expect(formatDiff(n)).toBe(text);
  });
});

describe('finalisation toast', () => {
  it.each([
    [
      { overage_doc_no: 'KI1', overage_lines: 1, shortage_doc_no: 'KO1', shortage_lines: 2 },
      '盘点已完成，自动生成并审核：盘盈单 KI1（1 行）；盘亏单 KO1（2 行）',
    ],
    [{ shortage_doc_no: 'KO1', shortage_lines: 2, overage_lines: 0 }, '盘点已完成，自动生成并审核：盘亏单 KO1（2 行）'],
    [{ overage_lines: 0, shortage_lines: 0 }, '盘点已完成（无差异）'],
    [null, '盘点已完成（无差异）'],
  ])('%j gives %s', (r, text) => {
    expect(finalizeMessage(r)).toBe(text);
  });
});

describe('stock quantity colour', () => {
  it.each([
    [0, 5, '#ff4d4f'],
    [-1, 0, '#ff4d4f'],
    [5, 5, '#fa8c16'],
    [6, 5, undefined],
  ])('%s against minimum %s', (qty, min, colour) => {
    expect(stockQtyColor(qty, min)).toBe(colour);
  });
});
