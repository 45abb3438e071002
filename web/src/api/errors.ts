import type { AxiosError } from 'axios';

/** The failure of an API request: the server's message, or the HTTP library's own. */
export class ApiError extends Error {
  /** Mark that lets the crash reporter and the script-error pop-ups skip request failures. */
  readonly isTqApiError = true;
  readonly code?: number;
  readonly status?: number;

  constructor(message: string, opts: { code?: number; status?: number; cause?: unknown } = {}) {
    super(message);
    this.name = 'ApiError';
    this.code = opts.code;
    this.status = opts.status;
    if (opts.cause !== undefined) (this as { cause?: unknown }).cause = opts.cause;
  }
}

/** Whether a thrown value is a failed request of one of the API clients. */
export function isRequestError(err: unknown): boolean {
  if (!err || typeof err !== 'object') return false;
  const e = err as Record<string, unknown>;
  return e.isTqApiError === true || e.isAxiosError === true || ('config' in e && 'request' in e);
}

interface EnvelopeLike {
  code?: unknown;
  message?: unknown;
}

/** Turns a failed HTTP exchange into an ApiError carrying the server's message when it sent one. */
export function fromAxiosError(error: AxiosError): ApiError {
  if ((error as unknown as ApiError).isTqApiError) return error as unknown as ApiError;
  const body = error.response?.data as EnvelopeLike | undefined;
  const serverMessage = body && typeof body === 'object' && typeof body.message === 'string' ? body.message : '';
  const code = body && typeof body === 'object' && typeof body.code === 'number' ? body.code : undefined;
  return new ApiError(serverMessage || error.message || '请求失败', {
    code,
    status: error.response?.status,
    cause: error,
  });
}

/** Text to show for a failed call: its message, else the page's fallback text. */
export function errorText(err: unknown, fallback = '请求失败'): string {
  if (err instanceof Error && err.message) return err.message;
  if (typeof err === 'string' && err) return err;
  return fallback;
}
