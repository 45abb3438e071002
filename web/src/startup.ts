import dayjs from 'dayjs';
import 'dayjs/locale/zh-cn';
import { setServerURL } from './api/client';
import { followWorkerWaits, noteRequest } from './api/limit';
import { CLOUD_HOST } from './config';
import { installCrashReporter } from './desktop/crashReporter';
import { installErrorPopups } from './shell/errorPopups';
import { getItem, setItem, STORAGE_KEYS } from './utils/storage';

/**
 * The stored server address as it should be used: an http address of the
 * vendor's cloud host, or any http address under a page served over https, is
 * moved to https (a browser would block the mixed request anyway).
 */
export function upgradeStoredServerURL(stored: string, pageProtocol: string, cloudHost = CLOUD_HOST): string {
  let url = stored.trim();
  if (!url) return url;
  if (cloudHost) {
    const m = /^http:\/\/([^/:?#]+)/i.exec(url);
    if (m && m[1].toLowerCase() === cloudHost.toLowerCase()) url = `https://${url.slice('http://'.length)}`;
  }
  if (pageProtocol === 'https:' && /^http:\/\//i.test(url)) url = `https://${url.slice('http://'.length)}`;
  return url;
}

/**
 * Registers the service worker that answers a page load or script file refused by the request
 * limit (public/sw.js). Only where the browser offers one and the page is the program's own.
 */
function registerServiceWorker(): void {
  try {
    if (!('serviceWorker' in navigator) || !window.isSecureContext) return;
    if (!/^https?:$/.test(window.location.protocol)) return;
    followWorkerWaits(navigator.serviceWorker);
    void navigator.serviceWorker.register('/sw.js').catch(() => undefined);
  } catch {
    /* no worker: refusals are then handled by the page alone */
  }
}

/** The start-up steps before the first render; run once per page load. */
export function startUp(): void {
  // The page load itself (the page and its files) counts against the request limit.
  noteRequest();
  registerServiceWorker();
  dayjs.locale('zh-cn');
  installErrorPopups();
  installCrashReporter();
  const stored = getItem(STORAGE_KEYS.serverUrl) ?? '';
  const upgraded = upgradeStoredServerURL(stored, window.location.protocol);
  if (upgraded !== stored) setItem(STORAGE_KEYS.serverUrl, upgraded);
  setServerURL(upgraded);
}
