import { client } from '../../api/client';
import type { ColumnKind } from './catalogue';

/** One chart of the dashboard. */
export interface ChartData {
  type: string;
  title: string;
  labels: string[] | null;
  series: { name: string; data: number[] | null }[] | null;
}

/** The one answer shape of every report. */
export interface ReportResult {
  title: string;
  headers: string[] | null;
  /** What each column holds, one per header. */
  column_kinds?: ColumnKind[] | null;
  /** Cells in header order; identifiers come as decimal strings. */
  rows: (string | number)[][] | null;
  summary?: Record<string, unknown>;
  charts?: ChartData[];
}

export interface DashboardData {
  today_sales: number;
  today_orders: number;
  today_avg_ticket: number;
  today_profit: number;
  sales_trend: ChartData;
  top_products: ChartData;
  category_mix: ChartData;
  stock_warnings: number;
  expiring_items: number;
  product_count: number;
  partner_count: number;
  doc_count: number;
  member_count: number;
  transaction_count: number;
  stock_sku_count: number;
}

export type ReportParams = Record<string, string | number | undefined>;

/** The data request of each report key. */
export const REPORT_PATHS: Record<string, string> = {
  sales_detail: '/reports/sales/detail',
  sales_summary: '/reports/sales/summary',
  sales_profit: '/reports/sales/profit',
  purchase_detail: '/reports/purchase/detail',
  purchase_summary: '/reports/purchase/summary',
  inventory_stock: '/reports/inventory/stock',
  inventory_flow: '/reports/inventory/flow',
  inventory_turnover: '/reports/inventory/turnover',
  inventory_warning: '/reports/inventory/warning',
  inventory_summary: '/reports/inventory/summary',
  pos_daily: '/reports/pos/daily',
  pos_shift: '/reports/pos/shift',
  pos_payment_mix: '/reports/pos/payment-mix',
  finance_receivable: '/reports/finance/receivable',
  finance_payable: '/reports/finance/payable',
  finance_cashflow: '/reports/finance/cashflow',
  finance_expense: '/reports/finance/expense',
  member_ranking: '/reports/member/ranking',
  member_rfm: '/reports/member/rfm',
  member_growth: '/reports/member/growth',
};

export const getReport = (reportKey: string, params: ReportParams) =>
  client.get<ReportResult>(REPORT_PATHS[reportKey], { params });
export const getDashboard = () => client.get<DashboardData>('/reports/dashboard');
export const getTodos = () => client.get<Record<string, unknown>>('/reports/todos');
export const getMemberPreference = (id: string) => client.get<ReportResult>(`/reports/member/${id}/preference`);
