import { getBaseURL } from './client';
import { tenantTokens } from './tokens';
import { saveBlob } from '../utils/csv';

/** File name from Content-Disposition: the UTF-8 filename* form first, else filename. */
export function fileNameFromDisposition(header: string | null | undefined): string {
  if (!header) return '';
  const star = /filename\*\s*=\s*(?:UTF-8|utf-8)''([^;]+)/.exec(header);
  if (star) {
    try {
      return decodeURIComponent(star[1].trim().replace(/^"|"$/g, ''));
    } catch {
      /* fall through to the plain name */
    }
  }
  const plain = /filename\s*=\s*("([^"]*)"|[^;]+)/i.exec(header);
  if (plain) return (plain[2] ?? plain[1]).trim();
  return '';
}

/** Downloads a report workbook; every non-empty parameter goes into the query. */
export async function downloadReport(params: Record<string, unknown>): Promise<void> {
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
  const name =
    fileNameFromDisposition(res.headers.get('Content-Disposition')) ||
    `${String(params.report_key ?? params.key ?? 'report')}.xlsx`;
  saveBlob(blob, name);
}
