import { describe, expect, it } from 'vitest';
import { formatSize, platformTag } from './appVersionLogic';
import { countColor, dailySeries, modeLabel, shortMachineId } from './telemetryLogic';

describe('telemetry display rules', () => {
  it('draws 30 days with one non-zero point for the only day present', () => {
    const now = new Date('2026-03-31T12:00:00Z');
    const points = dailySeries([{ day: '2026-03-26', count: 4 }], now);
    expect(points).toHaveLength(30);
    expect(points[29].key).toBe('2026-03-31');
    expect(points[0].key).toBe('2026-03-02');
    expect(points.filter((p) => p.value !== 0)).toEqual([{ key: '2026-03-26', label: '03-26', value: 4 }]);
  });

  it('shortens machine ids and colours counts', () => {
    expect(shortMachineId('a'.repeat(16))).toBe('a'.repeat(16));
    expect(shortMachineId('0123456789abcdef'.repeat(4))).toBe('01234567…abcdef');
    expect(shortMachineId('')).toBe('');
    expect([countColor(9), countColor(10), countColor(49), countColor(50)]).toEqual([undefined, 'orange', 'orange', 'red']);
    expect([modeLabel('universal'), modeLabel(''), modeLabel('x')]).toEqual(['通用版', '(未知)', 'x']);
  });

  it('formats package sizes in units of 1024', () => {
    expect([formatSize(0), formatSize(1023), formatSize(1536), formatSize(5 * 1024 * 1024), formatSize(3 * 1024 ** 3)]).toEqual([
      '-',
      '1023 B',
      '1.5 KB',
      '5.00 MB',
      '3.00 GB',
    ]);
    expect(platformTag('h5')).toEqual({ color: 'orange', label: 'H5' });
    expect(platformTag('web')).toEqual({ label: 'web' });
  });
});
