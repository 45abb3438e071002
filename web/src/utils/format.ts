import dayjs from 'dayjs';

const moneyFormat = new Intl.NumberFormat('zh-CN', {
  minimumFractionDigits: 2,
  maximumFractionDigits: 2,
});

/** Money with zh-CN grouping and exactly two decimals; anything unreadable gives "0.00". */
export function formatMoney(value: unknown): string {
  if (value === null || value === undefined || value === '') return '0.00';
  let n: number;
  if (typeof value === 'number') n = value;
  else if (typeof value === 'string') {
    const t = value.trim();
    // Number('') is 0 and Number('0x1F') is 31; only plain decimals count.
    n = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(t) ? Number(t) : NaN;
  } else n = NaN;
  if (!Number.isFinite(n)) return '0.00';
  const out = moneyFormat.format(n);
  return out === '-0.00' ? '0.00' : out;
}

const qtyFormat = new Intl.NumberFormat('zh-CN', { maximumFractionDigits: 4 });

/**
 * A quantity with its own decimals (a weighed 0.35 kg stays 0.35, 3 stays 3), up to four, so the
 * noise of binary sums (1.8000000000000003) never shows; zh-CN grouping.
 */
export function formatQty(value: unknown): string {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() ? Number(value) : NaN;
  if (!Number.isFinite(n)) return typeof value === 'string' ? value : '0';
  const out = qtyFormat.format(n);
  return out === '-0' ? '0' : out;
}

function formatWith(value: unknown, pattern: string): string {
  if (value === null || value === undefined || value === '') return '-';
  const d = dayjs(value as string | number | Date);
  return d.isValid() ? d.format(pattern) : '-';
}

/** A date as YYYY-MM-DD, "-" when empty. */
export function formatDate(value: unknown): string {
  return formatWith(value, 'YYYY-MM-DD');
}

/** A date and time as YYYY-MM-DD HH:mm:ss, "-" when empty. */
export function formatDateTime(value: unknown): string {
  return formatWith(value, 'YYYY-MM-DD HH:mm:ss');
}
