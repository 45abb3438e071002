/** Shared pieces of the platform console pages. */

export interface Tenant {
  id: string;
  tenant_name: string;
  tenant_code: string;
  contact_name: string | null;
  contact_mobile: string | null;
  billing_email: string | null;
  product_count: number;
  user_count: number;
  status: number;
  is_opened: number;
  opened_at: string | null;
  created_at: string;
  updated_at: string;
}

export interface TenantUser {
  id: string;
  tenant_id: string;
  username: string;
  real_name: string | null;
  mobile: string | null;
  email: string | null;
  status: number;
  last_login: string | null;
  created_at: string;
}

export interface PlatformAdminRow {
  id: string;
  username: string;
  real_name: string | null;
  mobile: string | null;
  email: string | null;
  status: number;
  last_login_at: string | null;
  created_at: string;
}

export interface LockedUser {
  username: string;
  failures: number;
  locked_at: string;
  remaining_sec: number;
}

export interface AuditRow {
  id: string;
  tenant_id: string;
  user_id?: string;
  username?: string;
  action: string;
  module?: string;
  target_type?: string;
  target_id?: string;
  detail?: string;
  ip?: string;
  created_at: string;
}

/** Tenant status: 0 pending, 1 active, 2 suspended (any other value counts as suspended). */
export const TENANT_STATUS: { value: number; label: string; color: string }[] = [
  { value: 0, label: '待审核', color: 'orange' },
  { value: 1, label: '正常', color: 'green' },
  { value: 2, label: '已停用', color: 'red' },
];

export function tenantStatusOf(value: unknown) {
  const n = Number(value);
  return TENANT_STATUS.find((s) => s.value === n) ?? TENANT_STATUS[2];
}

export interface NewTenantForm {
  tenant_name: string;
  contact_name?: string;
  contact_mobile?: string;
  billing_email?: string;
  admin_username: string;
  admin_password: string;
  admin_real_name?: string;
}

/** The body of a new tenant: texts trimmed (the password as typed), empty optional ones left out. */
export function newTenantBody(v: NewTenantForm): Record<string, string> {
  const body: Record<string, string> = {
    tenant_name: v.tenant_name.trim(),
    admin_username: v.admin_username.trim(),
    admin_password: v.admin_password,
  };
  for (const key of ['contact_name', 'contact_mobile', 'billing_email', 'admin_real_name'] as const) {
    const text = (v[key] ?? '').trim();
    if (text) body[key] = text;
  }
  return body;
}

/** "12 分 5 秒" for the seconds a lock has left. */
export function remainingText(seconds: number): string {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  return `${Math.floor(s / 60)} 分 ${s % 60} 秒`;
}

/** What a lock-out key names: a platform administrator ("platform:name") or a tenant user ("id:name"). */
export function describeLockKey(key: string): { kind: string; tenant: string; name: string } {
  if (key.startsWith('platform:')) return { kind: '平台管理员', tenant: '-', name: key.slice('platform:'.length) };
  const colon = key.indexOf(':');
  if (colon < 0) return { kind: '账套用户', tenant: '-', name: key };
  return { kind: '账套用户', tenant: key.slice(0, colon), name: key.slice(colon + 1) };
}

/** Passwords the console sets: at least 6 characters. */
export const passwordRules = [
  { required: true, message: '请输入密码' },
  { min: 6, message: '密码长度至少6位' },
];
