import type { CountLine, FinalizeResult } from '../../api/stocktake';

/** Typed counts not saved yet, by line id. */
export type Pending = ReadonlyMap<string, number>;

const tidy = (x: number) => Math.round(x * 1e6) / 1e6;

/** Records a typed count; typing the stored value again drops the pending edit. */
export function setPending(pending: Pending, line: CountLine, value: number | null): Map<string, number> {
  const next = new Map(pending);
  const v = value === null || !Number.isFinite(value) ? 0 : value;
  if (v === Number(line.actual_qty)) next.delete(line.id);
  else next.set(line.id, v);
  return next;
}

export const actualOf = (line: CountLine, pending: Pending) => pending.get(line.id) ?? Number(line.actual_qty ?? 0);

export const diffOf = (line: CountLine, pending: Pending) => tidy(actualOf(line, pending) - Number(line.system_qty ?? 0));

/** A difference as shown: a plus sign above 0. */
export function formatDiff(n: number): string {
  const v = tidy(Number(n) || 0);
  return v > 0 ? `+${v}` : String(v);
}

/** The four figures over a count sheet. */
export function countFigures(lines: CountLine[], pending: Pending, edited: ReadonlySet<string>) {
  let entered = 0;
  let differing = 0;
  for (const l of lines) {
    if (actualOf(l, pending) !== 0 || edited.has(l.id)) entered++;
    if (diffOf(l, pending) !== 0) differing++;
  }
  return { lines: lines.length, entered, differing, pending: pending.size };
}

/** The body of one save: every pending edit at once. */
export const pendingBody = (pending: Pending) =>
  [...pending.entries()].map(([line_id, actual_qty]) => ({ line_id, actual_qty }));

/** The toast after a finalisation, naming the adjustment documents it made. */
export function finalizeMessage(r: Partial<FinalizeResult> | null | undefined): string {
  const parts: string[] = [];
  if (r?.overage_doc_no) parts.push(`盘盈单 ${r.overage_doc_no}（${Number(r.overage_lines ?? 0)} 行）`);
  if (r?.shortage_doc_no) parts.push(`盘亏单 ${r.shortage_doc_no}（${Number(r.shortage_lines ?? 0)} 行）`);
  return parts.length ? `盘点已完成，自动生成并审核：${parts.join('；')}` : '盘点已完成（无差异）';
}

/** Colour of a stock quantity: red at 0 or below, orange at or below the minimum stock. */
export function stockQtyColor(qty: number, minStock: number): string | undefined {
  if (qty <= 0) return '#ff4d4f';
  if (qty <= minStock) return '#fa8c16';
  return undefined;
}
