import { getBaseURL } from './client';
import { tenantTokens } from './tokens';
import { saveBlob } from '../utils/csv';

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

/**
 * Downloads a report workbook (`report` names it); null, undefined and empty parameters are left out.
 * The file is named as the server says, else after the report.
 */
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
  saveBlob(blob, dispositionFileName(res.headers.get('Content-Disposition'), `${String(params.report ?? 'report')}.xlsx`));
}
