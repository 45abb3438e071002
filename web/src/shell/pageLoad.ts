import { lazy, type ComponentType, type LazyExoticComponent } from 'react';
import { isRateLimited, LIMIT_WINDOW_MS, noteRequest, waitOutLimit } from '../api/limit';

/** Whether an error is a script file of the front-end that could not be loaded. */
export function isChunkLoadError(err: unknown): boolean {
  const message = err instanceof Error ? err.message : typeof err === 'string' ? err : '';
  return /Failed to fetch dynamically imported module|error loading dynamically imported module|Importing a module script failed|Loading chunk .* failed|Unable to preload CSS/i.test(
    message,
  );
}

/** The address of the file named in a failed import's message. */
export function chunkUrlOf(err: unknown): string {
  const message = err instanceof Error ? err.message : '';
  const m = /(https?:\/\/[^\s'"]+|\/assets\/[^\s'"]+)/.exec(message);
  return m ? m[1] : '';
}

/** The file's address with a query of its own for try `attempt`, any earlier query replaced. */
export function retryUrl(url: string, attempt: number): string {
  const q = url.indexOf('?');
  return `${q < 0 ? url : url.slice(0, q)}?retry=${attempt}`;
}

const importUrl = <T,>(url: string): Promise<T> => import(/* @vite-ignore */ url) as Promise<T>;

/**
 * Loads a page's script file. When that fails because the request limit refused the file, waits until
 * the limit lets it through and loads it again, for up to two windows: other clients of the same
 * address (another till behind the shop's router) take slots the page never sees, so one wait can end
 * with the window still full. A file that failed on a hiccup of the network is loaded once more. The
 * browser keeps a failed module import failed for the page's whole life, so each new try asks for the
 * file under a query of its own (which the server ignores). That holds for the files a page's file
 * imports as well, each a request of its own: one of them refused stays failed, and with it every
 * later try of the page. So a refused page waits the whole window out, after which the address's full
 * allowance is free again, rather than only until one request would pass. When the page's file then
 * passes but its import still fails, a file it imports was refused with it: the page is loaded anew,
 * once. Any other failure reaches the error boundary, which offers to try again.
 */
export async function importWithRetry<T>(
  load: () => Promise<T>,
  probe: (url: string) => Promise<number> = probeStatus,
  reimport: (url: string) => Promise<T> = importUrl,
  reload: () => boolean = reloadOnce,
): Promise<T> {
  try {
    return await load();
  } catch (err) {
    if (!isChunkLoadError(err)) throw err;
    const deadline = Date.now() + 2 * LIMIT_WINDOW_MS;
    let failure: unknown = err;
    let waited = false;
    for (let attempt = 1; ; attempt += 1) {
      const url = chunkUrlOf(failure);
      const status = url ? await probe(url).catch(() => 0) : 0;
      if (isRateLimited({ status })) {
        if (Date.now() >= deadline) throw failure;
        await waitOutLimit(LIMIT_WINDOW_MS / 1000);
        waited = true;
      } else if (status === 200 && waited && reload()) {
        return new Promise<T>(() => undefined);
      } else if (status !== 200 || attempt > 1) {
        throw failure;
      }
      try {
        return await reimport(retryUrl(url, attempt));
      } catch (again) {
        if (!isChunkLoadError(again)) throw again;
        failure = again;
      }
    }
  }
}

const RELOAD_KEY = 'tq-page-reload';

/**
 * Loads the document anew unless this address was reloaded so within two windows; whether it does.
 * Without session storage (a private window, a full quota) nothing would stop a loop, so it does not.
 */
function reloadOnce(): boolean {
  const key = `${RELOAD_KEY}:${window.location.pathname}`;
  try {
    const last = Number(window.sessionStorage.getItem(key));
    if (Date.now() - last < 2 * LIMIT_WINDOW_MS) return false;
    window.sessionStorage.setItem(key, String(Date.now()));
  } catch {
    return false;
  }
  window.location.reload();
  return true;
}

async function probeStatus(url: string): Promise<number> {
  noteRequest();
  const res = await fetch(url, { cache: 'no-store' });
  return res.status;
}

/** `React.lazy` over `importWithRetry`. */
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export function lazyPage<T extends ComponentType<any>>(load: () => Promise<{ default: T }>): LazyExoticComponent<T> {
  return lazy(() => importWithRetry(load));
}
