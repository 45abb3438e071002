/** Shared pieces of the telemetry console pages. */

export interface TelemetryStats {
  active_24h?: number;
  active_7d?: number;
  active_30d?: number;
  by_mode_30d?: { app_mode: string; count: number }[];
  by_version_30d?: { client_version: string; count: number }[];
  daily_30d?: { day: string; count: number }[];
  generated_at?: string;
}

export interface RecentMachine {
  machine_id: string;
  app_mode: string;
  client_version: string;
  os: string;
  ip: string;
  last_seen: string;
  heartbeat_n: number;
}

export interface BlockedMachine {
  machine_id: string;
  reason: string;
  created_by: number;
  created_at: string;
}

export interface CrashRow {
  id: string;
  machine_id: string;
  app_mode: string;
  client_version: string;
  os: string;
  source: string;
  err_type: string;
  message: string;
  fingerprint: string;
  url: string;
  user_agent: string;
  ip: string;
  stack: string;
  created_at: string;
}

export interface CrashGroup {
  fingerprint: string;
  err_type: string;
  message: string;
  source: string;
  count: number;
  machines: number;
  last_seen: string;
}

/** Tag colour of an edition value. */
export function modeColor(mode: string): string | undefined {
  return ({ universal: 'blue', free: 'green', cloud: 'gold' } as Record<string, string>)[mode];
}

/** The statistics page's label of an edition value. */
export function modeLabel(mode: string): string {
  const labels: Record<string, string> = { universal: '通用版', free: '免费单机', cloud: '云端商用' };
  return labels[mode] ?? (mode || '(未知)');
}

export function sourceColor(source: string): string | undefined {
  return ({ web: 'blue', go: 'magenta' } as Record<string, string>)[source];
}

/** Whole identifier up to 16 characters, else the first 8, "…" and the last 6. */
export function shortMachineId(id: string): string {
  if (!id) return '';
  if (id.length <= 16) return id;
  return `${id.slice(0, 8)}…${id.slice(-6)}`;
}

/** The tag colour of a crash group's count: red from 50, orange from 10. */
export function countColor(n: number): string | undefined {
  if (n >= 50) return 'red';
  if (n >= 10) return 'orange';
  return undefined;
}

function pad(n: number) {
  return String(n).padStart(2, '0');
}

/** The UTC calendar date of a moment, YYYY-MM-DD. */
export function utcDay(t: Date): string {
  return `${t.getUTCFullYear()}-${pad(t.getUTCMonth() + 1)}-${pad(t.getUTCDate())}`;
}

/** 30 points, oldest first: the UTC day keys of now minus 29..0 days with their counts (0 when absent). */
export function dailySeries(rows: { day: string; count: number }[] | undefined, now = new Date()) {
  const points: { key: string; label: string; value: number }[] = [];
  for (let k = 29; k >= 0; k--) {
    const key = utcDay(new Date(now.getTime() - k * 86400000));
    const row = (rows ?? []).find((r) => String(r.day).startsWith(key));
    points.push({ key, label: key.slice(5), value: row ? Number(row.count) : 0 });
  }
  return points;
}
