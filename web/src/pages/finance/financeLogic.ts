import type { Cashflow, LedgerItem, LedgerSide, SettleLine } from '../../api/finance';
import { roundCents } from '../document/docLogic';
import { showStamp } from '../../utils/time';
import { FLOW_TYPE_NAMES } from '../../utils/names';

/** Words of each side of the ledger, so one page serves receivables and payables alike. */
export const SIDE_TEXT: Record<
  LedgerSide,
  { ledger: string; no: string; doc: string; docNo: string; action: string; partner: string; partnerTypes: string[] }
> = {
  receivable: {
    ledger: '应收账款',
    no: '应收单号',
    doc: '收款单',
    docNo: '收款单号',
    action: '收款',
    partner: '客户',
    partnerTypes: ['customer', 'both'],
  },
  payable: {
    ledger: '应付账款',
    no: '应付单号',
    doc: '付款单',
    docNo: '付款单号',
    action: '付款',
    partner: '供应商',
    partnerTypes: ['supplier', 'both'],
  },
};

export const LEDGER_STATUS: { value: number; label: string; color: string }[] = [
  { value: 0, label: '未结清', color: 'orange' },
  { value: 1, label: '部分结清', color: 'blue' },
  { value: 2, label: '已结清', color: 'green' },
  { value: 9, label: '已作废', color: 'default' },
];

export function ledgerStatus(status: unknown) {
  const n = Number(status);
  return LEDGER_STATUS.find((s) => s.value === n) ?? { value: n, label: String(status ?? '-'), color: 'default' };
}

export const ledgerNo = (side: LedgerSide, item: LedgerItem) =>
  (side === 'receivable' ? item.receivable_no : item.payable_no) ?? '-';

/** Items that a receipt or payment may still settle: open or partly settled with something left. */
export const isOpenItem = (item: LedgerItem) =>
  (Number(item.status) === 0 || Number(item.status) === 1) && Number(item.balance) > 0;

/** The insertion stamp of a finance row (UTC, like every stamp of these tables) in local time. */
export function stampText(value: unknown): string {
  return showStamp('cashflow', 'created_at', value);
}

/**
 * The lines of a receipt or payment from the chosen items and the amounts typed for them, in the
 * order of the items; an item without a positive amount is left out. Amounts are cut to cents.
 */
export function settleLines(items: LedgerItem[], amounts: Record<string, number | null | undefined>): SettleLine[] {
  const out: SettleLine[] = [];
  for (const it of items) {
    const a = amounts[it.id];
    if (a === null || a === undefined || !Number.isFinite(a)) continue;
    const amount = roundCents(a);
    if (amount > 0) out.push({ id: it.id, amount });
  }
  return out;
}

export const linesTotal = (lines: SettleLine[]) => roundCents(lines.reduce((s, l) => s + l.amount, 0));

/** Income and expense of the rows shown; a refund is a negative income and lowers it. */
export function cashflowSums(rows: Cashflow[]) {
  let income = 0;
  let expense = 0;
  for (const r of rows) {
    const a = Number(r.amount) || 0;
    if (r.flow_type === 'income') income += a;
    else if (r.flow_type === 'expense') expense += a;
  }
  return { income: roundCents(income), expense: roundCents(expense), net: roundCents(income - expense) };
}

export const FLOW_TYPES = [
  { value: 'income', label: FLOW_TYPE_NAMES.income, color: 'green' },
  { value: 'expense', label: FLOW_TYPE_NAMES.expense, color: 'red' },
];

/** Categories the system writes itself, offered next to the ones people type for expenses. */
export const SYSTEM_CATEGORIES = ['销售收入', '销售退款', '会员充值', '应收回款', '应付付款'];
export const EXPENSE_CATEGORIES = ['房租', '水电费', '工资', '办公用品', '运费', '其他'];
export const PAYMENT_METHODS = ['现金', '微信', '支付宝', '银行卡', '银行转账'];

export const PERIOD_TYPES = [
  { value: 'daily', label: '日结' },
  { value: 'monthly', label: '月结' },
];

export const periodLabel = (t: unknown) => PERIOD_TYPES.find((p) => p.value === t)?.label ?? String(t ?? '-');
