import axios, { type AxiosError } from 'axios';
import { pageNav } from '../utils/nav';
import { noteRequests, retryIfLimited, typedCalls, pathOf, unwrapEnvelope, type RetryConfig } from './envelope';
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

let refreshing = false;
let waiting: { resolve: (t: string) => void; reject: (e: unknown) => void }[] = [];

function settleWaiting(err: unknown, token?: string) {
  const list = waiting;
  waiting = [];
  for (const w of list) {
    if (err) w.reject(err);
    else w.resolve(token as string);
  }
}

function resend(config: RetryConfig, token: string) {
  config.headers.set('Authorization', `Bearer ${token}`);
  return platformHttp.request(config);
}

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
  if (refreshing) {
    return new Promise((resolve, reject) => {
      waiting.push({ resolve: (token) => resolve(resend(config, token)), reject });
    });
  }
  refreshing = true;
  try {
    const token = await refreshTokens(refreshToken);
    refreshing = false;
    settleWaiting(null, token);
    return resend(config, token);
  } catch (err) {
    refreshing = false;
    const failure = err instanceof Error ? err : new Error('refresh failed');
    settleWaiting(failure);
    platformTokens.clear();
    pageNav.load('/ping/login');
    throw failure;
  }
});

export const platformClient = typedCalls(platformHttp);
