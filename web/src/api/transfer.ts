import { client, getBaseURL } from './client';
import { dispositionFileName } from './report';
import { tenantTokens } from './tokens';
import { saveBlob } from '../utils/csv';

/** The answer of a CSV import. */
export interface ImportResult {
  success: number;
  skipped: number;
  failed: number;
  errors: { line: number; msg: string }[] | null;
}

/** One replenishment suggestion (identifiers are decimal strings). */
export interface Suggestion {
  product_id: string;
  product_code: string;
  product_name: string;
  warehouse_id: string;
  warehouse_name: string;
  current_stock: number;
  avg_daily_sales: number;
  days_of_stock: number;
  lead_time_days: number;
  safety_stock: number;
  reorder_point: number;
  suggest_qty: number;
  urgency: 'critical' | 'warning' | 'normal' | string;
}

/** The query text of the non-empty parameters. */
export function queryString(params: Record<string, unknown>): string {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) {
    if (v === undefined || v === null || v === '') continue;
    q.append(k, String(v));
  }
  const s = q.toString();
  return s ? `?${s}` : '';
}

/** Fetches a file of the tenant API with the signed-in user's token. */
async function fetchFile(path: string, params: Record<string, unknown>): Promise<Response> {
  const headers: Record<string, string> = {};
  const token = tenantTokens.getAccess();
  if (token) headers.Authorization = `Bearer ${token}`;
  const res = await fetch(`${getBaseURL()}${path}${queryString(params)}`, { headers });
  const type = res.headers.get('Content-Type') ?? '';
  if (!res.ok || type.startsWith('application/json')) {
    // Refusals come as the envelope: show its message.
    let msg = `导出失败 (${res.status})`;
    try {
      const body = (await res.json()) as { message?: string };
      if (body?.message) msg = body.message;
    } catch {
      /* not JSON */
    }
    throw new Error(msg);
  }
  return res;
}

/** Downloads a file answer under the server's file name (or the fallback). */
export async function downloadFile(path: string, params: Record<string, unknown>, fallback: string): Promise<void> {
  const res = await fetchFile(path, params);
  const blob = await res.blob();
  saveBlob(blob, dispositionFileName(res.headers.get('Content-Disposition'), fallback));
}

export const exportProducts = (keyword?: string) => downloadFile('/products/export', { keyword }, '商品.csv');
export const exportPartners = (params: { keyword?: string; partner_type?: string }) =>
  downloadFile('/partners/export', params, '往来单位.csv');
export const exportDocumentList = (params: {
  doc_type?: string;
  doc_types?: string;
  keyword?: string;
  status?: number | string;
}) =>
  downloadFile('/documents/export', params, '单据列表.xlsx');
export const exportDocumentWorkbook = (docNo: string) =>
  downloadFile(`/documents/${encodeURIComponent(docNo)}/export`, { format: 'xlsx' }, `${docNo}.xlsx`);

/** Opens the printable page of a document in a new window (the page carries its own print button). */
export async function openDocumentPrint(docNo: string): Promise<void> {
  const win = window.open('', '_blank');
  try {
    const res = await fetchFile(`/documents/${encodeURIComponent(docNo)}/export`, { format: 'html' });
    const blob = new Blob([await res.text()], { type: 'text/html;charset=utf-8' });
    const url = URL.createObjectURL(blob);
    if (win) win.location.href = url;
    else window.open(url, '_blank');
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  } catch (err) {
    win?.close();
    throw err;
  }
}

function importFile(path: string, file: File) {
  const form = new FormData();
  form.append('file', file);
  return client.post<ImportResult>(path, form);
}

export const importProducts = (file: File) => importFile('/products/import', file);
export const importPartners = (file: File) => importFile('/partners/import', file);
export const backfillPinyin = () =>
  client.post<{ products_updated: number; partners_updated: number }>('/products/backfill-pinyin');

export const analyzeReplenish = (warehouseId: string) =>
  client.get<{ items: Suggestion[] | null; total: number }>(`/replenish/analyze${queryString({ warehouse_id: warehouseId })}`);

/** The import's summary line and the lines of its failed rows. */
export function importSummary(r: ImportResult | null | undefined): { text: string; failures: string[]; ok: boolean } {
  const success = r?.success ?? 0;
  const skipped = r?.skipped ?? 0;
  const failed = r?.failed ?? 0;
  const failures = (r?.errors ?? []).map((e) => `第 ${e.line} 行：${e.msg}`);
  return { text: `导入完成：成功 ${success} 条，跳过 ${skipped} 条，失败 ${failed} 条`, failures, ok: failed === 0 };
}

/** Colour and label of an urgency, and the order the table shows them in. */
export function urgencyTag(u: string): { color: string; label: string; rank: number } {
  switch (u) {
    case 'critical':
      return { color: 'red', label: '紧急', rank: 0 };
    case 'warning':
      return { color: 'orange', label: '预警', rank: 1 };
    default:
      return { color: 'green', label: '正常', rank: 2 };
  }
}
