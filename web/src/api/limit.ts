import { create } from 'zustand';

/**
 * The server admits a client address a fixed number of requests in any sliding minute, static files
 * included, and refuses the rest with code 10006 (HTTP 429). A refused call is not a fault of the
 * page: the clients show a short notice, wait until the window lets a request through again, and
 * send the call once more.
 */
export const RATE_LIMITED_CODE = 10006;
export const LIMIT_WINDOW_MS = 60_000;
/** Shortest wait before the one retry; a refusal right at the edge of the window still gets a pause. */
const MIN_WAIT_MS = 1_000;
const LOG_KEY = 'tq-request-log';
const LOG_CAP = 400;

/** Whether a failure is the request limit's refusal. */
export function isRateLimited(err: unknown): boolean {
  if (!err || typeof err !== 'object') return false;
  const e = err as { code?: unknown; status?: unknown; response?: { status?: unknown; data?: { code?: unknown } } };
  return (
    e.code === RATE_LIMITED_CODE ||
    e.status === 429 ||
    e.response?.status === 429 ||
    e.response?.data?.code === RATE_LIMITED_CODE
  );
}

// The requests this tab sent within the window, oldest first. Kept in the tab's session storage so
// that the stamps of the page loads before a reload still count.
let log: number[] | null = null;

function session(): Storage | null {
  try {
    return typeof window !== 'undefined' ? window.sessionStorage : null;
  } catch {
    return null;
  }
}

function readLog(): number[] {
  if (log) return log;
  try {
    const raw = JSON.parse(session()?.getItem(LOG_KEY) ?? '[]');
    log = Array.isArray(raw) ? raw.filter((n): n is number => typeof n === 'number' && Number.isFinite(n)) : [];
  } catch {
    log = [];
  }
  return log;
}

function trim(list: number[], now: number): number[] {
  const cutoff = now - LIMIT_WINDOW_MS;
  let i = 0;
  while (i < list.length && list[i] <= cutoff) i += 1;
  const kept = i > 0 ? list.slice(i) : list;
  return kept.length > LOG_CAP ? kept.slice(kept.length - LOG_CAP) : kept;
}

/** Notes one request sent now (the clients call it for every request, the start-up for the page load). */
export function noteRequest(now = Date.now()): void {
  const next = trim(readLog(), now);
  next.push(now);
  log = next;
  try {
    session()?.setItem(LOG_KEY, JSON.stringify(next));
  } catch {
    /* storage unavailable: the log lives in memory only */
  }
}

/** For tests: forget the noted requests. */
export function resetRequestLog(): void {
  log = [];
  try {
    session()?.removeItem(LOG_KEY);
  } catch {
    /* nothing kept */
  }
}

function retryAfterMs(value: unknown): number | null {
  if (typeof value !== 'string' && typeof value !== 'number') return null;
  const n = Number(value);
  return Number.isFinite(n) && n >= 0 ? n * 1000 : null;
}

/**
 * How long to wait before retrying a refused request. A Retry-After header wins. Otherwise: the
 * server's oldest stamp of this address is no younger than the oldest request this tab noted, so
 * once that one has left the window at least one request is admitted again. With nothing noted the
 * whole window is waited out.
 */
export function limitWaitMs(now = Date.now(), retryAfter?: unknown): number {
  const given = retryAfterMs(retryAfter);
  if (given !== null) return Math.min(LIMIT_WINDOW_MS, Math.max(MIN_WAIT_MS, given));
  const list = trim(readLog(), now);
  const wait = list.length > 0 ? list[0] + LIMIT_WINDOW_MS - now + 250 : LIMIT_WINDOW_MS;
  return Math.min(LIMIT_WINDOW_MS + 250, Math.max(MIN_WAIT_MS, wait));
}

interface LimitState {
  /** Epoch ms until which refused calls are waiting; 0 when none are. */
  until: number;
  waiting: number;
}

/** What the limit notice shows; any page or console reads it through `LimitNotice`. */
export const useLimitStore = create<LimitState>(() => ({ until: 0, waiting: 0 }));

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/**
 * Notes one wait for the limit until `until` (epoch ms), showing the notice; the returned function ends
 * it. The notice stays while any wait lasts, counting down to the latest.
 */
export function beginLimitWait(until: number): () => void {
  useLimitStore.setState((s) => ({ until: Math.max(s.until, until), waiting: s.waiting + 1 }));
  let ended = false;
  return () => {
    if (ended) return;
    ended = true;
    useLimitStore.setState((s) => {
      const waiting = Math.max(0, s.waiting - 1);
      return { waiting, until: waiting === 0 ? 0 : s.until };
    });
  };
}

/** Waits `ms` with the notice shown; resolves when the retry may be sent. */
export async function waitWithNotice(ms: number): Promise<void> {
  const end = beginLimitWait(Date.now() + ms);
  try {
    await sleep(ms);
  } finally {
    end();
  }
}

/** Waits out the limit with the notice shown; resolves when the retry may be sent. */
export function waitOutLimit(retryAfter?: unknown): Promise<void> {
  return waitWithNotice(limitWaitMs(Date.now(), retryAfter));
}

/**
 * A sign-in the server cannot check yet (the password checks under way fill its places) is refused
 * with 10006 and the seconds to come back in Retry-After. It is not a fault of the page: the sign-in
 * stays waiting with the notice shown and is sent again as the server asks, as often as it asks, until
 * it has waited this long in all; the refusal after that is the caller's.
 */
export const SIGN_IN_WAIT_MS = 60_000;

/**
 * The service worker (public/sw.js) waits out the limit for script files the page asked for, where the
 * page's own code cannot see the refusal; its messages show the same notice while it waits.
 */
export function followWorkerWaits(container: Pick<ServiceWorkerContainer, 'addEventListener'>): void {
  const open = new Map<number, () => void>();
  container.addEventListener('message', (event: MessageEvent) => {
    const m = event.data as { type?: unknown; id?: unknown; until?: unknown } | null;
    if (!m || typeof m.id !== 'number') return;
    if (m.type === 'tq-limit-wait' && typeof m.until === 'number') {
      // A second round of the same wait moves its end; the count stays one.
      open.get(m.id)?.();
      open.set(m.id, beginLimitWait(m.until));
    } else if (m.type === 'tq-limit-done') {
      open.get(m.id)?.();
      open.delete(m.id);
    }
  });
}

/**
 * Runs a call; when the limit refuses it, waits as above and runs it exactly once more. The second
 * answer, whatever it is, is the caller's.
 */
export async function retryWhenLimited<T>(call: () => Promise<T>, retryAfterOf?: (err: unknown) => unknown): Promise<T> {
  try {
    return await call();
  } catch (err) {
    if (!isRateLimited(err)) throw err;
    await waitOutLimit(retryAfterOf?.(err));
    return call();
  }
}

/** The Retry-After header of a failed axios exchange, when the server sent one. */
export function retryAfterOf(err: unknown): unknown {
  const e = err as { response?: { headers?: Record<string, unknown> }; cause?: unknown };
  const headers = e?.response?.headers ?? (e?.cause as { response?: { headers?: Record<string, unknown> } })?.response?.headers;
  return headers?.['retry-after'];
}
