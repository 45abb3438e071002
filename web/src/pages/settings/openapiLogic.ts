/** The open-API areas a key may read, as the server names them in a key's permissions. */
export const SCOPES = [
  { value: 'products', label: '商品' },
  { value: 'partners', label: '往来单位' },
  { value: 'inventory', label: '库存' },
  { value: 'orders', label: '单据' },
  { value: 'members', label: '会员' },
] as const;

const p2 = (n: number) => String(n).padStart(2, '0');

/** A moment as the UTC text "YYYY-MM-DD HH:MM:SS" that the server reads an expiry in. */
export function utcStamp(ms: number): string {
  const d = new Date(ms);
  return `${d.getUTCFullYear()}-${p2(d.getUTCMonth() + 1)}-${p2(d.getUTCDate())} ${p2(d.getUTCHours())}:${p2(d.getUTCMinutes())}:${p2(d.getUTCSeconds())}`;
}

export interface KeyFormValues {
  key_name: string;
  scopes: string[];
  rate_limit?: number | null;
  /** The last local day the key works (it expires at the end of that day). */
  expire_day?: { valueOf(): number; endOf(unit: 'day'): { valueOf(): number } } | null;
}

/** The creation body of a key: scopes joined by commas, the expiry at the end of the chosen local day in UTC. */
export function keyBody(v: KeyFormValues): Record<string, unknown> {
  const body: Record<string, unknown> = { key_name: v.key_name.trim(), permissions: v.scopes.join(',') };
  if (v.rate_limit && v.rate_limit > 0) body.rate_limit = Math.floor(v.rate_limit);
  if (v.expire_day) body.expire_at = utcStamp(v.expire_day.endOf('day').valueOf());
  return body;
}

/** Readable names of a key's permissions. */
export function scopeNames(permissions: string | null | undefined): string {
  if (!permissions) return '无';
  return permissions
    .split(',')
    .map((s) => s.trim())
    .filter(Boolean)
    .map((s) => SCOPES.find((x) => x.value === s)?.label ?? s)
    .join('、');
}
