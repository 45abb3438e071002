import axios, { AxiosError, AxiosHeaders, type AxiosAdapter, type InternalAxiosRequestConfig } from 'axios';
import { tenantHttp } from '../api/client';
import { tenantTokens } from '../api/tokens';
import { useAuthStore } from '../stores/auth';

export interface Call {
  method: string;
  path: string;
  params: Record<string, unknown>;
  body: unknown;
}

type Reply = { status?: number; code?: number; message?: string; data?: unknown };
export type Routes = Record<string, (c: Call) => Reply | undefined>;

/**
 * Serves the tenant client from a table of "METHOD /path" answers and records
 * every call with its query parameters. Unlisted paths answer code 0 without data.
 */
export function servePages(routes: Routes) {
  const calls: Call[] = [];
  const adapter: AxiosAdapter = async (config: InternalAxiosRequestConfig) => {
    const path = (config.url ?? '').replace(/^\/api\/v1/, '');
    const call: Call = {
      method: (config.method ?? 'get').toUpperCase(),
      path,
      params: { ...(config.params ?? {}) },
      body: typeof config.data === 'string' ? JSON.parse(config.data) : config.data,
    };
    calls.push(call);
    const r = routes[`${call.method} ${path}`]?.(call) ?? {};
    const status = r.status ?? 200;
    const body = { code: r.code ?? 0, message: r.message ?? 'success', data: r.data ?? null };
    const response = { data: body, status, statusText: String(status), headers: new AxiosHeaders(), config, request: {} };
    if (status >= 400) throw new AxiosError('fail', 'ERR_BAD_RESPONSE', config, {}, response);
    return response;
  };
  tenantHttp.defaults.adapter = adapter;
  axios.defaults.adapter = adapter;
  return calls;
}

/** Signs in as the built-in administrator, who passes every guard. */
export function signInAdmin() {
  tenantTokens.set('tok', 'ref');
  useAuthStore.setState({
    user: {
      id: '7',
      tenant_id: '1',
      tenant_name: '一号店',
      tenant_code: '100001',
      username: 'admin',
      real_name: '管理员',
      role_id: '1',
      role_name: '管理员',
      status: 1,
      permissions: [],
    },
    permissions: [],
  });
}
