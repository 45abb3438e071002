import axios, { type AxiosError } from 'axios';
import { pageNav } from '../utils/nav';
import { noteRequests, retryIfLimited, sharedRefresh, typedCalls, pathOf, unwrapEnvelope, type RetryConfig } from './envelope';
import { fromAxiosError } from './errors';
import { platformTokens } from './tokens';

const BASE = '/api/v1';

/** The platform client of the console under /ping; never moved by setServerURL. */
export const platformHttp = axios.create({
  baseURL: BASE,
  timeout: 15000,
  headers: { 'Content-Type': 'application/json' },
});

noteRequests(platformHttp);

platformHttp.interceptors.request.use((config) => {
  const token = platformTokens.getAccess();
  if (token) config.headers.set('Authorization', `Bearer ${token}`);
  return config;
});

const refresher = sharedRefresh(platformHttp);

async function refreshTokens(refreshToken: string): Promise<string> {
  const res = await axios.post(
    `${BASE}/platform/auth/refresh`,
    { refresh_token: refreshToken },
    { headers: { 'Content-Type': 'application/json' }, validateStatus: () => true },
  );
  const body = res.data as { code?: number; message?: string; data?: { access_token?: string; refresh_token?: string } };
  if (body?.code !== 0) throw new Error(body?.message || 'refresh failed');
  const access = body.data?.access_token;
  if (!access) throw new Error('refresh failed');
  platformTokens.set(access, body.data?.refresh_token ?? null);
  return access;
}

platformHttp.interceptors.response.use(unwrapEnvelope as never, async (error: AxiosError) => {
  const limited = retryIfLimited(platformHttp, error);
  if (limited) return limited;
  const config = error.config as RetryConfig | undefined;
  if (error.response?.status !== 401 || !config || config._retry) throw fromAxiosError(error);
  const received = fromAxiosError(error);
  const path = pathOf(config.url);
  if (path.endsWith('/auth/login') || path.endsWith('/auth/refresh')) {
    platformTokens.clear();
    // A wrong password stays on the login page with the server's answer.
    if (!path.endsWith('/auth/login')) pageNav.load('/ping/login');
    throw received;
  }
  const refreshToken = platformTokens.getRefresh();
  if (!refreshToken) {
    platformTokens.clear();
    pageNav.load('/ping/login');
    throw received;
  }
  config._retry = true;
  return refresher.retry(
    config,
    () => refreshTokens(refreshToken),
    (cause) => {
      platformTokens.clear();
      pageNav.load('/ping/login');
      return cause instanceof Error ? cause : new Error('refresh failed');
    },
  );
});

export const platformClient = typedCalls(platformHttp);
