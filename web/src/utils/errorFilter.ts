import { isRequestError } from '../api/errors';

const NOISE = [/ResizeObserver loop/i, /Non-Error promise rejection/i, /Loading chunk.*failed/is];

/** Browser noise and chunk-load hiccups that neither the pop-ups nor the crash reporter report. */
export function isNoiseMessage(message: string): boolean {
  return NOISE.some((re) => re.test(message));
}

/** Whether an error event came from a failed resource element (an image, a script tag), not a script. */
export function isResourceErrorEvent(ev: Event): boolean {
  if (typeof ErrorEvent !== 'undefined' && ev instanceof ErrorEvent) return false;
  const target = ev.target as unknown;
  return !!target && target !== window && typeof (target as Element).tagName === 'string';
}

export { isRequestError };
