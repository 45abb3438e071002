import { describe, expect, it } from 'vitest';
import { importSummary, queryString, urgencyTag, type Suggestion } from './transfer';
import { sortSuggestions } from '../pages/inventory/ReplenishModal';

describe('importSummary', () => {
  it.each([
    [null, '导入完成：成功 0 条，跳过 0 条，失败 0 条', [], true],
    [{ success: 3, skipped: 1, failed: 0, errors: null }, '导入完成：成功 3 条，跳过 1 条，失败 0 条', [], true],
    [
      { success: 1, skipped: 0, failed: 2, errors: [{ line: 3, msg: '创建失败: x' }, { line: 7, msg: '查询失败: y' }] },
      '导入完成：成功 1 条，跳过 0 条，失败 2 条',
      ['第 3 行：创建失败: x', '第 7 行：查询失败: y'],
      false,
    ],
  ])('%j', (result, text, failures, ok) => {
    expect(importSummary(result)).toEqual({ text, failures, ok });
  });
});

describe('queryString', () => {
  it('leaves out empty values and encodes the rest', () => {
    expect(queryString({ keyword: '', doc_type: undefined, status: 0, q: 'a b&c' })).toBe('?status=0&q=a+b%26c');
    expect(queryString({ keyword: '' })).toBe('');
  });
});

describe('replenishment order', () => {
  const s = (id: string, urgency: string) => ({ product_id: id, urgency }) as Suggestion;
  it('puts critical before warning before normal and keeps the server order within one', () => {
    const sorted = sortSuggestions([s('1', 'normal'), s('2', 'critical'), s('3', 'warning'), s('4', 'critical')]);
    expect(sorted.map((x) => x.product_id)).toEqual(['2', '4', '3', '1']);
  });
  it('labels the urgencies', () => {
    expect(urgencyTag('critical')).toMatchObject({ color: 'red', label: '紧急' });
    expect(urgencyTag('warning')).toMatchObject({ color: 'orange', label: '预警' });
    expect(urgencyTag('other')).toMatchObject({ color: 'green', label: '正常' });
  });
});
