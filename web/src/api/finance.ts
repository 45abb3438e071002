import { client } from './client';
import type { PageData } from './product';

/** A receivable or a payable: one open item of the ledger raised by an audited document. */
export interface LedgerItem {
  id: string;
  tenant_id?: string;
  receivable_no?: string;
  payable_no?: string;
  doc_no?: string | null;
  partner_id?: string | null;
  partner_name?: string | null;
  total_amount: number;
  paid_amount: number;
  balance: number;
  /** 0 open, 1 partly settled, 2 settled, 9 voided. */
  status: number;
  due_date?: string | null;
  remark?: string | null;
  created_at?: string;
  updated_at?: string;
}

export interface PartnerBalance {
  partner_id: string;
  partner_name: string;
  balance: number;
}

/** A receipt from a customer or a payment to a supplier. */
export interface SettleDoc {
  id: string;
  receipt_no?: string;
  payment_no?: string;
  partner_id?: string | null;
  partner_name?: string | null;
  total_amount: number;
  payment_method?: string | null;
  operator_id?: string | null;
  remark?: string | null;
  created_at?: string;
}

export interface Cashflow {
  id: string;
  flow_no: string;
  flow_type: string;
  category?: string | null;
  amount: number;
  payment_method?: string | null;
  ref_no?: string | null;
  partner_id?: string | null;
  partner_name?: string | null;
  operator_id?: string | null;
  remark?: string | null;
  flow_date?: string | null;
  created_at?: string;
}

export interface Expense {
  id: string;
  expense_no: string;
  category: string;
  amount: number;
  payment_method?: string | null;
  expense_date?: string | null;
  operator_id?: string | null;
  remark?: string | null;
  created_at?: string;
}

export interface Settlement {
  id: string;
  period_type: string;
  period_key: string;
  total_income: number;
  total_expense: number;
  total_receivable: number;
  total_payable: number;
  net_cashflow: number;
  status: number;
  settled_by?: string | null;
  settled_at?: string;
  sync_version?: number;
  created_at?: string;
}

/** Which side of the ledger: money owed to the shop or owed by it. */
export type LedgerSide = 'receivable' | 'payable';

export interface LedgerQuery {
  page: number;
  page_size: number;
  partner_id?: string;
  status?: number;
}

export interface SettleLine {
  id: string;
  amount: number;
}

export interface SettleBody {
  partner_id?: string;
  partner_name?: string;
  payment_method?: string;
  remark?: string;
  lines: SettleLine[];
}

export interface ExpenseBody {
  category: string;
  amount: number;
  payment_method: string;
  expense_date?: string;
  remark?: string;
}

const LEDGER_PATH: Record<LedgerSide, string> = { receivable: '/finance/receivables', payable: '/finance/payables' };
const SETTLE_PATH: Record<LedgerSide, string> = { receivable: '/finance/receipts', payable: '/finance/payments' };

export const listLedger = (side: LedgerSide, params: LedgerQuery) =>
  client.get<PageData<LedgerItem>>(LEDGER_PATH[side], { params });
export const ledgerSummary = (side: LedgerSide) =>
  client.get<PartnerBalance[] | null>(`${LEDGER_PATH[side]}/summary`);

export const listSettleDocs = (side: LedgerSide, params: { page: number; page_size: number }) =>
  client.get<PageData<SettleDoc>>(SETTLE_PATH[side], { params });

/** A receipt (receivable side) or a payment (payable side); each line names its ledger item. */
export function createSettleDoc(side: LedgerSide, body: SettleBody) {
  const key = side === 'receivable' ? 'receivable_id' : 'payable_id';
  const { lines, ...head } = body;
  return client.post<SettleDoc>(SETTLE_PATH[side], {
    ...head,
    lines: lines.map((l) => ({ [key]: l.id, amount: l.amount })),
  });
}

export interface CashflowQuery {
  page: number;
  page_size: number;
  flow_type?: string;
  category?: string;
  from?: string;
  to?: string;
}

export const listCashflows = (params: CashflowQuery) =>
  client.get<PageData<Cashflow>>('/finance/cashflows', { params });
export const createExpense = (body: ExpenseBody) => client.post<Expense>('/finance/expenses', body);

export const listSettlements = (params: { page: number; page_size: number; period_type?: string }) =>
  client.get<PageData<Settlement>>('/finance/settlements', { params });
export const runDailySettlement = (date: string) =>
  client.post<Settlement>('/finance/settlement/daily', undefined, { params: { date } });
export const runMonthlySettlement = (yearMonth: string) =>
  client.post<Settlement>('/finance/settlement/monthly', undefined, { params: { year_month: yearMonth } });
