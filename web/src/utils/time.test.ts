import { describe, expect, it } from 'vitest';
import { clockOf, showStamp, stampMoment, utcBoundsOfLocalDays } from './time';

// The suite runs with TZ=Asia/Shanghai (eight hours ahead of UTC, no summer time).
const shanghai = new Date(2026, 0, 1).getTimezoneOffset() === -480;

describe.runIf(shanghai)('stored stamps in local time', () => {
  it.each([
    // kind, field, stored value, shown
    ['stock_log', 'created_at', '2026-12-13 23:30:00', '2026-12-14 07:30:00'],
    ['pos_transaction', 'created_at', '2026-12-13 23:30:00', '2026-12-14 07:30:00'],
    ['product', 'created_at', '2026-12-14 01:02:03', '2026-12-14 09:02:03'],
    ['member', 'last_consume_at', '2026-12-31 20:00:00', '2027-01-01 04:00:00'],
    ['pos_shift', 'start_time', '2026-12-14 07:30:00', '2026-12-14 07:30:00'],
    ['stock', 'updated_at', '2026-12-14 07:30:00', '2026-12-14 07:30:00'],
    ['settlement', 'settled_at', '2026-12-14 07:30:00', '2026-12-14 07:30:00'],
    ['cashflow', 'created_at', '2026-12-13T23:30:00Z', '2026-12-14 07:30:00'],
    ['document', 'doc_date', '2026-12-14', '2026-12-14'],
  ] as const)('%s.%s %s shows %s', (kind, field, stored, shown) => {
    expect(showStamp(kind, field as never, stored)).toBe(shown);
  });

  it('shows empty values as a dash and text that is no stamp as it came', () => {
    expect(showStamp('product', 'created_at', null)).toBe('-');
    expect(showStamp('product', 'created_at', '')).toBe('-');
    expect(showStamp('product', 'created_at', 'gestern')).toBe('gestern');
  });

  it('reads the same moment from a UTC and a local stamp', () => {
    expect(stampMoment('2026-12-13 23:30:00', 'utc')).toBe(stampMoment('2026-12-14 07:30:00', 'local'));
    expect(stampMoment('2026-12-14 07:30:00+08:00', 'utc')).toBe(stampMoment('2026-12-14 07:30:00', 'local'));
  });

  it('turns picked local days into UTC bounds covering them', () => {
    expect(utcBoundsOfLocalDays('2026-12-14', '2026-12-14')).toEqual({
      from: '2026-12-13 16:00:00',
      to: '2026-12-14 15:59:59',
    });
    expect(utcBoundsOfLocalDays('', undefined)).toEqual({ from: '', to: '' });
  });
});

describe('the clock table', () => {
  it('names the UTC defaults and the local stamps the stores write', () => {
    expect(clockOf('stock_log', 'created_at')).toBe('utc');
    expect(clockOf('pos_shift', 'end_time')).toBe('local');
    expect(clockOf('document', 'audit_time')).toBe('local');
    expect(clockOf('document', 'updated_at')).toBeUndefined();
  });
});
