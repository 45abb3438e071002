/**
 * Stored time stamps as the shop reads them.
 *
 * The server keeps two clocks side by side: most rows are stamped by the database's own default
 * (datetime('now'), UTC, written "YYYY-MM-DD HH:MM:SS" without a zone), while document and till
 * numbers, document dates, audit times, shift times and settlements are written in the machine's
 * local time. The API passes both through unchanged, so a page that shows a stamp as it came shows
 * the same sale eight hours apart on two pages. Every page shows stamps through this table instead
 * of guessing from the text.
 */

/** Which clock a stored stamp was written on. */
export type StampClock = 'utc' | 'local';

const UTC_ROW = { created_at: 'utc', updated_at: 'utc', deleted_at: 'utc' } as const;

/**
 * Clock of every stamp field the pages show, per kind of record (named after its table).
 * Fields left out of a kind are shown as they come.
 */
export const STAMP_CLOCKS = {
  // Catalogue, partners, warehouses, payment methods: every stamp is the UTC default.
  product: UTC_ROW,
  category: UTC_ROW,
  brand: UTC_ROW,
  unit: UTC_ROW,
  barcode: UTC_ROW,
  partner: UTC_ROW,
  partner_category: UTC_ROW,
  warehouse: UTC_ROW,
  payment_method: UTC_ROW,
  // Documents: the insert takes the UTC default; dates and the audit time are the local clock.
  // updated_at is UTC until the first change and local after it, so it is not shown as a time.
  document: { created_at: 'utc', doc_date: 'local', doc_time: 'local', audit_time: 'local' },
  document_line: { created_at: 'utc' },
  // A stock row's updated_at is UTC when the stock engine made it and local time after a till or
  // opening-stock move, so the stock list answers the ledger's newest stamp (UTC) beside it. A row
  // without movements was seeded (demo data, local time).
  stock: { updated_at: 'local', last_moved_at: 'utc' },
  stock_log: { created_at: 'utc' },
  stocktake: { created_at: 'utc' },
  stocktake_line: { created_at: 'utc' },
  price_change: { created_at: 'utc' },
  // The till: rows take the UTC default; the shift's start and end are written in local time.
  pos_transaction: { created_at: 'utc' },
  pos_line: { created_at: 'utc' },
  pos_payment: { created_at: 'utc' },
  pos_shift: { start_time: 'local', end_time: 'local', created_at: 'utc' },
  pos_pending: { created_at: 'utc' },
  // The record a checkout or refund answers with carries the local time taken when the sale began;
  // the stored row (and every later read of it) keeps the UTC default.
  pos_checkout_answer: { created_at: 'local' },
  // Members: every stamp the store sets is UTC, the balance change stamp included.
  member: { ...UTC_ROW, last_consume_at: 'utc' },
  member_level: UTC_ROW,
  points_log: { created_at: 'utc' },
  recharge_log: { created_at: 'utc' },
  consume_log: { created_at: 'utc' },
  // Finance: UTC defaults, except the settlement time, which the settlement run writes locally.
  receivable: UTC_ROW,
  payable: UTC_ROW,
  receipt: { created_at: 'utc' },
  payment: { created_at: 'utc' },
  cashflow: { created_at: 'utc' },
  expense: { created_at: 'utc' },
  settlement: { created_at: 'utc', settled_at: 'local' },
  // Identity and settings of a tenant: UTC.
  user: { ...UTC_ROW, last_login: 'utc' },
  role: UTC_ROW,
  tenant: { ...UTC_ROW, opened_at: 'utc' },
  audit_log: { created_at: 'utc' },
  notification: { created_at: 'utc' },
  api_key: { ...UTC_ROW, last_used_at: 'utc', expires_at: 'utc', expire_at: 'utc' },
  webhook: { ...UTC_ROW, last_triggered: 'utc' },
  webhook_log: { created_at: 'utc' },
  // The platform console's administrators and the chain shops are stamped in local time.
  platform_admin: { created_at: 'local', updated_at: 'local', last_login_at: 'local' },
  chain_store: { created_at: 'local', updated_at: 'local' },
  // The sign-in lock list is kept in memory and answered in local time.
  locked_user: { locked_at: 'local' },
  // Releases are stamped in local time.
  app_version: { created_at: 'local', updated_at: 'local' },
  // Telemetry rows take the database's UTC default; the machine and crash-group lists answer the
  // latest of those stamps.
  telemetry_crash: { created_at: 'utc', last_seen: 'utc' },
  telemetry_machine: { last_seen: 'utc' },
  telemetry_blocklist: { created_at: 'utc' },
  telemetry_stats: { generated_at: 'utc' },
  // Sync: devices and conflicts are stamped in UTC, except the moment a conflict was resolved.
  sync_device: { ...UTC_ROW, last_sync_at: 'utc' },
  sync_conflict: { created_at: 'utc', resolved_at: 'local' },
} as const satisfies Record<string, Record<string, StampClock>>;

export type StampKind = keyof typeof STAMP_CLOCKS;
export type StampField<K extends StampKind> = keyof (typeof STAMP_CLOCKS)[K] & string;

const STAMP = /^(\d{4})-(\d{2})-(\d{2})(?:[ T](\d{2}):(\d{2})(?::(\d{2}))?(?:\.\d+)?)?(Z|[+-]\d{2}:?\d{2})?$/;

/** The clock of a field, or undefined when the table does not name it. */
export function clockOf(kind: StampKind, field: string): StampClock | undefined {
  return (STAMP_CLOCKS[kind] as Record<string, StampClock>)[field];
}

/**
 * The moment a stored stamp stands for (epoch ms), read on the given clock; a stamp that carries its
 * own zone keeps it. Null when the value is not a stamp.
 */
export function stampMoment(value: unknown, clock: StampClock): number | null {
  if (typeof value !== 'string') return null;
  const m = STAMP.exec(value.trim());
  if (!m) return null;
  const [, y, mo, d, h = '00', mi = '00', s = '00', zone] = m;
  if (zone || clock === 'utc') {
    const iso = `${y}-${mo}-${d}T${h}:${mi}:${s}${zone ? (zone === 'Z' ? 'Z' : zone.replace(/^([+-]\d{2})(\d{2})$/, '$1:$2')) : 'Z'}`;
    const t = Date.parse(iso);
    return Number.isFinite(t) ? t : null;
  }
  const t = new Date(+y, +mo - 1, +d, +h, +mi, +s).getTime();
  return Number.isFinite(t) ? t : null;
}

const p2 = (n: number) => String(n).padStart(2, '0');

/** A moment as local "YYYY-MM-DD HH:MM:SS". */
export function localText(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${p2(d.getMonth() + 1)}-${p2(d.getDate())} ${p2(d.getHours())}:${p2(d.getMinutes())}:${p2(d.getSeconds())}`;
}

/** A moment as local "YYYY-MM-DD". */
export function localDateText(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${p2(d.getMonth() + 1)}-${p2(d.getDate())}`;
}

/**
 * A stored stamp of a field as the shop's local time ("YYYY-MM-DD HH:MM:SS"); "-" when empty.
 * A date without a time stays a date; text that is no stamp is shown as it came.
 */
export function showStamp<K extends StampKind>(kind: K, field: StampField<K>, value: unknown): string {
  if (value === null || value === undefined || value === '') return '-';
  const clock = clockOf(kind, field);
  if (typeof value !== 'string') return String(value);
  const trimmed = value.trim();
  if (/^\d{4}-\d{2}-\d{2}$/.test(trimmed)) return trimmed;
  if (!clock) return value;
  const t = stampMoment(trimmed, clock);
  return t === null ? value : localText(t);
}

/** A table cell renderer for a stamp field. */
export function stampCell<K extends StampKind>(kind: K, field: StampField<K>) {
  return (value: unknown) => showStamp(kind, field, value);
}

/**
 * The bounds to send for a filter on a UTC column when the user picked local dates: the first and
 * the last second of the local days, as UTC stamps. Empty input gives empty bounds.
 */
export function utcBoundsOfLocalDays(from?: string, to?: string): { from: string; to: string } {
  const conv = (date: string | undefined, addDays: number) => {
    if (!date) return '';
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date.trim());
    if (!m) return '';
    const t = new Date(+m[1], +m[2] - 1, +m[3] + addDays, 0, 0, addDays > 0 ? -1 : 0).getTime();
    const d = new Date(t);
    return `${d.getUTCFullYear()}-${p2(d.getUTCMonth() + 1)}-${p2(d.getUTCDate())} ${p2(d.getUTCHours())}:${p2(d.getUTCMinutes())}:${p2(d.getUTCSeconds())}`;
  };
  return { from: conv(from, 0), to: conv(to, 1) };
}
