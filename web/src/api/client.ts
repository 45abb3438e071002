import axios, { type AxiosError } from 'axios';
import { pageNav } from '../utils/nav';
import { normalizeServerURL } from '../utils/serverUrl';
import { noteRequests, retryIfLimited, sharedRefresh, typedCalls, pathOf, unwrapEnvelope, type RetryConfig } from './envelope';
import { ApiError, fromAxiosError } from './errors';
import { isRateLimited, noteRequest, waitOutLimit } from './limit';
import { tenantTokens } from './tokens';

const DEFAULT_BASE = '/api/v1';

/** The tenant client: every call of a signed-in tenant user goes through it. */
export const tenantHttp = axios.create({
  baseURL: DEFAULT_BASE,
  timeout: 15000,
  headers: { 'Content-Type': 'application/json' },
});

/** Points the tenant client at a server; an empty address means the page's own server. */
export function setServerURL(address: string): void {
  const base = normalizeServerURL(address);
  tenantHttp.defaults.baseURL = base ? `${base}/api/v1` : DEFAULT_BASE;
}

export function getBaseURL(): string {
  return tenantHttp.defaults.baseURL ?? DEFAULT_BASE;
}

// Sign-in, registration and refresh answer 401 for a wrong password or a dead
// token; the page must show that answer instead of being sent to /login.
const SESSION_FREE = ['/auth/login', '/auth/register', '/auth/refresh'];

function isSessionFree(url: string | undefined): boolean {
  const p = pathOf(url);
  return SESSION_FREE.some((s) => p.endsWith(s));
}

// A wrong password (30004) is answered with 401 too, also inside a session (the password change's
// wrong old password): the token was accepted, so the session stays and the page shows the answer.
const WRONG_PASSWORD = 30004;

function isWrongPassword(error: AxiosError): boolean {
  const body = error.response?.data as { code?: unknown } | undefined;
  return body !== null && typeof body === 'object' && body.code === WRONG_PASSWORD;
}

noteRequests(tenantHttp);

tenantHttp.interceptors.request.use((config) => {
  const token = tenantTokens.getAccess();
  if (token) config.headers.set('Authorization', `Bearer ${token}`);
  return config;
});

const refresher = sharedRefresh(tenantHttp);

// What a refresh answers when the session itself is over: the refresh token is refused (30008, which
// comes with HTTP 500), the user is disabled (30006), the tenant is not active (10003), or any 401/403.
const REFRESH_REFUSALS = new Set([10002, 10003, 30001, 30002, 30006, 30008]);

/**
 * A refresh the server could not answer (down, busy, its database away): the session is not over, so
 * the tokens stay and the user sees an error instead of the sign-in page.
 */
class RefreshUnavailable extends ApiError {}

function refreshFault(status: number, code: unknown, message: unknown): RefreshUnavailable | null {
  if (typeof code === 'number' && REFRESH_REFUSALS.has(code)) return null;
  if (status === 401 || status === 403) return null;
  if (status < 500 && code !== 10005) return null;
  const text = typeof message === 'string' && message ? message : '服务器暂时不可用，请稍后再试';
  return new RefreshUnavailable(text, { status, code: typeof code === 'number' ? code : undefined });
}

async function refreshTokens(refreshToken: string): Promise<string> {
  // Sent with the library directly: no Authorization header, no time-out, and
  // no interceptors that could recurse into another refresh.
  const send = () => {
    noteRequest();
    return axios.post(
      `${getBaseURL()}/auth/refresh`,
      { refresh_token: refreshToken },
      // Any status is read as an answer; a refused refresh is then a failure below.
      { headers: { 'Content-Type': 'application/json' }, validateStatus: () => true },
    );
  };
  const sendOrFault = async () => {
    try {
      return await send();
    } catch (cause) {
      // No answer at all (network down, server gone): nothing says the session is over.
      throw new RefreshUnavailable('服务器暂时不可用，请稍后再试', { cause });
    }
  };
  // The request limit refusing the refresh is no reason to end the session: wait and ask once more.
  let res = await sendOrFault();
  if (isRateLimited({ status: res.status, code: (res.data as { code?: unknown })?.code })) {
    await waitOutLimit(res.headers?.['retry-after']);
    res = await sendOrFault();
  }
  const body = res.data as {
    code?: number;
    message?: string;
    data?: { access_token?: string; refresh_token?: string };
  };
  const access = body?.data?.access_token;
  const refresh = body?.data?.refresh_token;
  if (body?.code !== 0 || !access || !refresh) {
    const fault = refreshFault(res.status, body?.code, body?.message);
    if (fault) throw fault;
    throw new Error('refresh response missing tokens');
  }
  tenantTokens.set(access, refresh);
  return access;
}

function endSession() {
  tenantTokens.clear();
  pageNav.load('/login');
}

tenantHttp.interceptors.response.use(unwrapEnvelope as never, async (error: AxiosError) => {
  const limited = retryIfLimited(tenantHttp, error);
  if (limited) return limited;
  const config = error.config as RetryConfig | undefined;
  if (error.response?.status === 401 && config && !isSessionFree(config.url) && !isWrongPassword(error)) {
    const refreshToken = tenantTokens.getRefresh();
    if (refreshToken && !config._retry) {
      config._retry = true;
      return refresher.retry(
        config,
        () => refreshTokens(refreshToken),
        (cause) => {
          // A server that could not answer keeps the session: the next request tries the refresh again.
          if (cause instanceof RefreshUnavailable) return cause;
          endSession();
          return new ApiError('登录已过期', { status: 401, cause });
        },
      );
    }
    endSession();
  }
  throw fromAxiosError(error);
});

/** Typed calls of the tenant client; each resolves to the envelope (read `.data`). */
export const client = typedCalls(tenantHttp);

/** For tests: forget a refresh that a test left running. */
export function resetRefreshState(): void {
  refresher.reset();
}
