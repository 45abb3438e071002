import type { AxiosInstance, AxiosRequestConfig, AxiosResponse, InternalAxiosRequestConfig } from 'axios';
import { ApiError } from './errors';
import { SIGN_IN_WAIT_MS, isRateLimited, limitWaitMs, noteRequest, retryAfterOf, waitOutLimit, waitWithNotice } from './limit';

/** The server's answer envelope. */
export interface Envelope<T = unknown> {
  code: number;
  message: string;
  data: T;
  request_id?: string;
}

export interface RetryConfig extends InternalAxiosRequestConfig {
  _retry?: boolean;
  /** Set once a call was sent again after the request limit refused it. */
  _limitRetry?: boolean;
  /** Milliseconds a sign-in has waited for the server so far. */
  _limitWaited?: number;
}

/**
 * Every request of a client: noted for the request-limit wait (see limit.ts), and a form body sent
 * as a multipart form. The clients default to JSON, and with a JSON content type the HTTP library
 * turns a FormData body into a JSON object, which drops the file it carries.
 */
export function noteRequests(http: AxiosInstance): void {
  http.interceptors.request.use((config) => {
    noteRequest();
    if (typeof FormData !== 'undefined' && config.data instanceof FormData) {
      // The browser adds the boundary to this type itself.
      config.headers.setContentType('multipart/form-data');
    }
    return config;
  });
}

/** Whether a request is a sign-in (the tenant's or the platform console's). */
function isSignIn(url: string | undefined): boolean {
  return pathOf(url).endsWith('/auth/login');
}

/**
 * The retry of a call that the request limit refused: after the wait the call is sent once more
 * and its answer is the caller's. A sign-in is sent again as often as the server asks, until it has
 * waited SIGN_IN_WAIT_MS in all (see limit.ts). Null when the failure is something else or the call
 * has had its retries.
 */
export function retryIfLimited(http: AxiosInstance, error: unknown): Promise<unknown> | null {
  const config = (error as { config?: RetryConfig })?.config;
  if (!config || !isRateLimited(error)) return null;
  if (isSignIn(config.url)) {
    const ms = limitWaitMs(Date.now(), retryAfterOf(error));
    const waited = config._limitWaited ?? 0;
    if (waited + ms > SIGN_IN_WAIT_MS) return null;
    config._limitWaited = waited + ms;
    return waitWithNotice(ms).then(() => http.request(config));
  }
  if (config._limitRetry) return null;
  config._limitRetry = true;
  return waitOutLimit(retryAfterOf(error)).then(() => http.request(config));
}

/**
 * One refresh of a client's tokens at a time. `retry` sends the call again with a fresh access
 * token: the first caller runs `refresh`, the calls that fail while it runs wait for its token. When
 * the refresh fails, `failed` turns its cause into the error every waiting call and the caller get
 * (and does what the failure means for the session).
 */
export function sharedRefresh(http: AxiosInstance) {
  let refreshing = false;
  let waiting: { resolve: (token: string) => void; reject: (err: unknown) => void }[] = [];

  const settle = (err: unknown, token?: string) => {
    const list = waiting;
    waiting = [];
    for (const w of list) {
      if (err) w.reject(err);
      else w.resolve(token as string);
    }
  };

  const resend = (config: RetryConfig, token: string) => {
    config.headers.set('Authorization', `Bearer ${token}`);
    return http.request(config);
  };

  const retry = async (config: RetryConfig, refresh: () => Promise<string>, failed: (cause: unknown) => unknown) => {
    if (refreshing) {
      return new Promise((resolve, reject) => {
        waiting.push({ resolve: (token) => resolve(resend(config, token)), reject });
      });
    }
    refreshing = true;
    let token: string;
    try {
      token = await refresh();
    } catch (cause) {
      refreshing = false;
      const failure = failed(cause);
      settle(failure);
      throw failure;
    }
    refreshing = false;
    settle(null, token);
    return resend(config, token);
  };

  /** Forgets a refresh under way (for tests). */
  const reset = () => {
    refreshing = false;
    waiting = [];
  };

  return { retry, reset };
}

/** Path of a request without its query, for matching endpoint names. */
export function pathOf(url: string | undefined): string {
  return (url ?? '').replace(/[?#].*$/, '');
}

/**
 * Success side of both clients: files pass untouched, an envelope with code 0
 * resolves to the envelope, any other code rejects with the server's message.
 */
export function unwrapEnvelope(res: AxiosResponse): AxiosResponse | Envelope | unknown {
  const rt = res.config.responseType;
  if (rt === 'blob' || rt === 'arraybuffer' || rt === 'stream') return res;
  const body = res.data as Partial<Envelope> | undefined;
  if (body && typeof body === 'object' && typeof body.code === 'number') {
    if (body.code === 0) return body;
    return Promise.reject(
      new ApiError(typeof body.message === 'string' && body.message ? body.message : '请求失败', {
        code: body.code,
        status: res.status,
      }),
    );
  }
  return body;
}

/** Typed calls over a client whose answers are unwrapped envelopes. */
export function typedCalls(http: AxiosInstance) {
  return {
    get<T = unknown>(url: string, config?: AxiosRequestConfig): Promise<Envelope<T>> {
      return http.get(url, config) as unknown as Promise<Envelope<T>>;
    },
    post<T = unknown>(url: string, body?: unknown, config?: AxiosRequestConfig): Promise<Envelope<T>> {
      return http.post(url, body, config) as unknown as Promise<Envelope<T>>;
    },
    put<T = unknown>(url: string, body?: unknown, config?: AxiosRequestConfig): Promise<Envelope<T>> {
      return http.put(url, body, config) as unknown as Promise<Envelope<T>>;
    },
    delete<T = unknown>(url: string, config?: AxiosRequestConfig): Promise<Envelope<T>> {
      return http.delete(url, config) as unknown as Promise<Envelope<T>>;
    },
    /** A file answer (outside the envelope): the raw response with a Blob body. */
    blob(url: string, config?: AxiosRequestConfig): Promise<AxiosResponse<Blob>> {
      return http.get(url, { ...config, responseType: 'blob' });
    },
  };
}
