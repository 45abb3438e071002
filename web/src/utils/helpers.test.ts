import dayjs from 'dayjs';
import { describe, expect, it } from 'vitest';
import { csvCell, toCSV } from './csv';
import { formatDate, formatDateTime, formatMoney } from './format';
import { isLocalOrPrivateHost, normalizeServerURL } from './serverUrl';

describe('CSV', () => {
  it.each([
    [null, ''],
    [undefined, ''],
    [0, '0'],
    ['plain', 'plain'],
    ['a,"b"', '"a,""b"""'],
    ['line\nbreak', '"line\nbreak"'],
    ['cr\rx', '"cr\rx"'],
    ['=SUM(A1:A2)', "'=SUM(A1:A2)"],
    ['+1+2', "'+1+2"],
    ['@cmd', "'@cmd"],
    ['-2+3', "'-2+3"],
    ['=1,2', `"'=1,2"`],
    ['-12.50', '-12.50'],
    [-3, '-3'],
    ['+86', '+86'],
    ['中文', '中文'],
  ])('writes %j as %j', (value, text) => {
    expect(csvCell(value)).toBe(text);
  });

  it('joins cells by comma and lines by CR LF with no trailing break', () => {
    expect(toCSV(['名称', '金额'], [['a', 1.5], [null, '-1']])).toBe('名称,金额\r\na,1.5\r\n,-1');
  });
});

describe('money format', () => {
  it.each([
    [undefined, '0.00'],
    [null, '0.00'],
    ['', '0.00'],
    ['abc', '0.00'],
    ['0x10', '0.00'],
    [NaN, '0.00'],
    [Infinity, '0.00'],
    [1234.5, '1,234.50'],
    ['1234.5', '1,234.50'],
    [1234567.891, '1,234,567.89'],
    [-0.001, '0.00'],
    [-1234.5, '-1,234.50'],
    [0, '0.00'],
  ])('formats %j as %s', (value, text) => {
    expect(formatMoney(value)).toBe(text);
  });
});

describe('date format', () => {
  it.each([
    [formatDate, '', '-'],
    [formatDate, null, '-'],
    [formatDate, '2024-03-05T10:20:30', '2024-03-05'],
    [formatDateTime, '2024-03-05 08:09:10', '2024-03-05 08:09:10'],
    [formatDateTime, undefined, '-'],
    [formatDateTime, 'not a date', '-'],
  ])('%o of %j is %s', (fn, value, text) => {
    expect(fn(value)).toBe(text);
  });

  it('formats a Date in local time', () => {
    const d = new Date(2024, 0, 2, 3, 4, 5);
    expect(formatDateTime(d)).toBe(dayjs(d).format('YYYY-MM-DD HH:mm:ss'));
  });
});

describe('server address', () => {
  it.each([
    ['', ''],
    ['   ', ''],
    ['shop.example.com', 'https://shop.example.com'],
    ['shop.example.com:8443/', 'https://shop.example.com:8443'],
    ['http://shop.example.com//', 'http://shop.example.com'],
    ['HTTPS://Shop.example.com', 'https://Shop.example.com'],
    ['localhost:8080', 'http://localhost:8080'],
    ['127.0.0.1:18080', 'http://127.0.0.1:18080'],
    ['192.168.1.10:8080', 'http://192.168.1.10:8080'],
    ['10.0.0.5', 'http://10.0.0.5'],
    ['172.16.3.4', 'http://172.16.3.4'],
    ['172.32.3.4', 'https://172.32.3.4'],
    ['8.8.8.8', 'https://8.8.8.8'],
    ['[::1]:8080', 'http://[::1]:8080'],
    ['192.168.example.com', 'https://192.168.example.com'],
  ])('%j becomes %j', (typed, url) => {
    expect(normalizeServerURL(typed)).toBe(url);
  });

  it('knows loopback and private hosts', () => {
    expect(['localhost', '127.8.9.1', '::1', 'fd12::1', '169.254.1.1'].every(isLocalOrPrivateHost)).toBe(true);
    expect(['example.com', '11.0.0.1', '192.169.0.1', '999.168.1.1'].some(isLocalOrPrivateHost)).toBe(false);
  });
});
