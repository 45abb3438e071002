import axios from 'axios';
import { platformClient as c } from './platformClient';

type Query = Record<string, unknown>;
const q = (params?: Query) => ({ params });

// Own account
export const platformLogin = (username: string, password: string) =>
  c.post<{ access_token: string; refresh_token?: string; admin?: Record<string, unknown> }>(
    '/platform/auth/login',
    { username, password },
  );
export const getMe = () => c.get<Record<string, unknown>>('/platform/auth/me');
export const changeMyPassword = (old_password: string, new_password: string) =>
  c.put('/platform/auth/password', { old_password, new_password });

// The demo tenant: its published state (a public read), who it is, and its reset.
export interface TrialInfo {
  enabled: boolean;
  username?: string;
  password?: string;
  tenant_id?: string;
  note?: string;
}
export const getTrialInfo = () => c.get<TrialInfo>('/trial/info');
/** The server's mode: "standalone" (the desktop program, one account book) or "saas". */
export const getAppInfo = () => c.get<{ mode: string; version: string }>('/app/info');
/**
 * The mode of the server that served this page, asked without any sign-in (the tenant sign-in page,
 * which must not be sent to the console's sign-in by a refusal): '' when it cannot be read.
 */
export async function pageServerMode(): Promise<string> {
  const res = await axios.get('/api/v1/app/info', { timeout: 15000, validateStatus: (s) => s === 200 });
  const mode = (res.data as { data?: { mode?: unknown } } | undefined)?.data?.mode;
  return typeof mode === 'string' ? mode : '';
}
export const setTrialTenant = (tenant_id: string) => c.put<{ tenant_id: string }>('/platform/trial/tenant', { tenant_id });
export const resetTrial = () => c.post<{ ok: boolean }>('/platform/trial/reset');

// Tenants
export const listTenants = (params?: Query) => c.get('/platform/tenants', q(params));
export const getTenant = (id: string) => c.get(`/platform/tenants/${id}`);
export const createTenant = (body: unknown) => c.post('/platform/tenants', body);
export const updateTenant = (id: string, body: unknown) => c.put(`/platform/tenants/${id}`, body);
export const setTenantStatus = (id: string, status: number) =>
  c.put(`/platform/tenants/${id}/status`, { status });
export const getPlatformStats = () => c.get('/platform/stats');

// Tenant users
export const listTenantUsers = (id: string, params?: Query) =>
  c.get(`/platform/tenants/${id}/users`, q(params));
export const updateTenantUser = (id: string, uid: string, body: unknown) =>
  c.put(`/platform/tenants/${id}/users/${uid}`, body);
export const resetTenantUserPassword = (id: string, uid: string, new_password: string) =>
  c.put(`/platform/tenants/${id}/users/${uid}/password`, { new_password });

// Lock-outs and audit
export const listLockedUsers = () => c.get('/platform/locked-users');
export const unlockUser = (key: string) => c.post('/platform/unlock-user', { key });
export const listPlatformAuditLogs = (params?: Query) => c.get('/platform/audit-logs', q(params));

// Administrators
export const listAdmins = (params?: Query) => c.get('/platform/admins', q(params));
export const createAdmin = (body: unknown) => c.post('/platform/admins', body);
export const updateAdmin = (id: string, body: unknown) => c.put(`/platform/admins/${id}`, body);
export const setAdminStatus = (id: string, status: number) =>
  c.put(`/platform/admins/${id}/status`, { status });
export const resetAdminPassword = (id: string, new_password: string) =>
  c.put(`/platform/admins/${id}/password`, { new_password });

// Telemetry
export const getTelemetryStats = () => c.get('/platform/telemetry/stats');
export const listRecentMachines = (params?: Query) => c.get('/platform/telemetry/recent-machines', q(params));
export const listBlocklist = (params?: Query) => c.get('/platform/telemetry/blocklist', q(params));
export const listCrashes = (params?: Query) => c.get('/platform/telemetry/crashes', q(params));
export const listCrashGroups = (params?: Query) => c.get('/platform/telemetry/crash-groups', q(params));
export const blockMachine = (machine_id: string, reason: string) =>
  c.post('/platform/telemetry/blocklist', { machine_id, reason });
export const unblockMachine = (machine: string) =>
  c.delete(`/platform/telemetry/blocklist/${encodeURIComponent(machine)}`);
export const getCrash = (id: string) => c.get(`/platform/telemetry/crashes/${id}`);

// Releases
export const listAppVersions = (params?: Query) => c.get('/platform/app-versions', q(params));
export const updateAppVersion = (id: string, body: unknown) => c.put(`/platform/app-versions/${id}`, body);
export const deleteAppVersion = (id: string) => c.delete(`/platform/app-versions/${id}`);
export const publishAppVersion = (id: string, published: boolean) =>
  c.put(`/platform/app-versions/${id}/publish`, undefined, { params: { published } });
export const uploadAppVersion = (form: FormData, onProgress?: (percent: number) => void) =>
  c.post('/platform/app-versions/upload', form, {
    timeout: 0,
    onUploadProgress: (e) => {
      if (onProgress && e.total) onProgress(Math.round((e.loaded / e.total) * 100));
    },
  });
