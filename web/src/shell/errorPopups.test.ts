import { describe, expect, it } from 'vitest';
import { ApiError } from '../api/errors';
import { PopupGate } from './errorPopups';

describe('script-error pop-ups', () => {
  it('shows an error that keeps recurring within 10 seconds once, and again after a pause', () => {
    let now = 0;
    const gate = new PopupGate(() => now);
    const shown: (string | null)[] = [];
    for (let i = 0; i < 30; i++) {
      shown.push(gate.admit('error', new Error('boom')));
      now += 1000;
    }
    expect(shown.filter((s) => s !== null)).toEqual(['boom']);
    now += 10_000;
    expect(gate.admit('error', new Error('boom'))).toBe('boom');
    expect(gate.admit('rejection', new Error('boom'))).toBe('boom');
  });

  it.each([
    ['ResizeObserver loop completed with undelivered notifications.'],
    ['Non-Error promise rejection captured'],
    ['Loading chunk 7 FAILED'],
  ])('drops %s', (msg) => {
    expect(new PopupGate().admit('error', msg)).toBeNull();
  });

  it('leaves failed API requests to the pages and cuts long messages', () => {
    const gate = new PopupGate();
    expect(gate.admit('rejection', new ApiError('请求失败'))).toBeNull();
    expect(gate.admit('rejection', { reason: 'x' })).toBe('{"reason":"x"}');
    expect(gate.admit('error', 'y'.repeat(300))).toBe(`${'y'.repeat(240)}…`);
  });
});
