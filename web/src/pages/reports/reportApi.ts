import { client, getBaseURL } from '../../api/client';
import { tenantTokens } from '../../api/tokens';
import { saveBlob } from '../../utils/csv';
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

/**
 * The file name of a download: the filename*=charset'lang'value form first (used when its charset is
 * utf-8 or empty and it decodes), else filename="value" or filename=value, else the fallback.
 */
export function dispositionFileName(header: string | null | undefined, fallback: string): string {
  if (header) {
    const star = /filename\*\s*=\s*([^']*)'[^']*'([^;]+)/i.exec(header);
    if (star) {
      const charset = star[1].trim().toLowerCase();
      if (charset === 'utf-8' || charset === '') {
        try {
          return decodeURIComponent(star[2].trim());
        } catch {
          /* the plain form below */
        }
      }
    }
    const quoted = /filename\s*=\s*"([^"]*)"/i.exec(header);
    if (quoted) return quoted[1];
    const bare = /filename\s*=\s*([^;\s]+)/i.exec(header);
    if (bare) return bare[1];
  }
  return fallback;
}

/** Downloads a report workbook; null, undefined and empty parameters are left out. */
export async function exportReport(params: ReportParams): Promise<void> {
  const query = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) {
    if (v === undefined || v === null || v === '') continue;
    query.append(k, String(v));
  }
  const headers: Record<string, string> = {};
  const token = tenantTokens.getAccess();
  if (token) headers.Authorization = `Bearer ${token}`;
  const res = await fetch(`${getBaseURL()}/export/report?${query.toString()}`, { headers });
  if (!res.ok) throw new Error(`导出失败 (${res.status})`);
  const blob = await res.blob();
  saveBlob(blob, dispositionFileName(res.headers.get('Content-Disposition'), `${String(params.report ?? 'report')}.xlsx`));
}
