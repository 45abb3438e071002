import { lazy, type ComponentType, type LazyExoticComponent } from 'react';
import { isRateLimited, noteRequest, waitOutLimit } from '../api/limit';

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

/**
 * Loads a page's script file; when that fails because the request limit refused the file, waits
 * until the limit lets it through and loads it once more. Any other failure (or a second refusal)
 * reaches the error boundary, which offers to try again.
 */
export async function importWithRetry<T>(load: () => Promise<T>, probe: (url: string) => Promise<number> = probeStatus): Promise<T> {
  try {
    return await load();
  } catch (err) {
    if (!isChunkLoadError(err)) throw err;
    const url = chunkUrlOf(err);
    const status = url ? await probe(url).catch(() => 0) : 0;
    if (isRateLimited({ status })) await waitOutLimit();
    else if (status !== 200) throw err;
    return load();
  }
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
