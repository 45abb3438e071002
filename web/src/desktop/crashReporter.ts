import { CLIENT_VERSION } from '../config';
import { getItem, STORAGE_KEYS } from '../utils/storage';
import { isNoiseMessage, isRequestError, isResourceErrorEvent } from '../utils/errorFilter';
import { fingerprint, machineId } from './hash';
import { getRuntime, osFromUserAgent } from './runtime';

const MAX_REPORTS = 30;
const COOL_DOWN_MS = 60_000;

export interface CrashReport {
  machine_id: string;
  app_mode: string;
  client_version: string;
  os: string;
  source: string;
  err_type: string;
  message: string;
  fingerprint: string;
  url: string;
  stack: string;
}

interface Classified {
  type: string;
  message: string;
  stack: string;
}

export function classify(err: unknown): Classified {
  if (err instanceof Error) {
    return { type: err.name || 'Error', message: err.message ?? '', stack: err.stack ?? '' };
  }
  if (typeof err === 'string') return { type: 'Error', message: err, stack: '' };
  if (err && typeof err === 'object') {
    let text: string;
    try {
      text = JSON.stringify(err);
    } catch {
      text = String(err);
    }
    return { type: 'Error', message: text ?? String(err), stack: '' };
  }
  return { type: 'Error', message: String(err), stack: '' };
}

/** The stack to send: the script stack with the component stack of a rendering failure after it. */
export function joinStacks(stack: string, componentStack?: string): string {
  if (!componentStack) return stack;
  const cs = componentStack.replace(/^\n+/, '');
  return stack ? `${stack}\n--- component stack ---\n${cs}` : cs;
}

export function fingerprintInput(type: string, message: string, stack: string): string {
  const frame = stack
    .split('\n')
    .find((line) => line.includes('at '))
    ?.trim()
    .slice(0, 200);
  return `${type}|${frame ?? message.slice(0, 200)}`;
}

function crashEndpoint(): string {
  const stored = (getItem(STORAGE_KEYS.serverUrl) ?? '').trim();
  if (/^https?:\/\//i.test(stored)) return `${stored.replace(/\/+$/, '')}/api/v1/telemetry/crash`;
  return '/api/v1/telemetry/crash';
}

export type Sender = (url: string, body: string) => void;

function defaultSender(url: string, body: string): void {
  try {
    if (typeof navigator !== 'undefined' && typeof navigator.sendBeacon === 'function') {
      const ok = navigator.sendBeacon(url, new Blob([body], { type: 'application/json' }));
      if (ok) return;
    }
  } catch {
    /* fall back to fetch */
  }
  try {
    void fetch(url, {
      method: 'POST',
      body,
      headers: { 'Content-Type': 'application/json' },
      keepalive: true,
      credentials: 'omit',
      cache: 'no-store',
    }).catch(() => undefined);
  } catch {
    /* ignored: telemetry never troubles the user */
  }
}

/** The reporter of one page load: at most 30 reports, one per fingerprint a minute. */
export class CrashReporter {
  private sent = 0;
  private lastByFingerprint = new Map<string, number>();
  private machine: string | null = null;

  constructor(
    private readonly send: Sender = defaultSender,
    private readonly now: () => number = Date.now,
  ) {}

  /** Reports one error; returns the report when it was sent. */
  report(err: unknown, componentStack?: string): CrashReport | null {
    try {
      if (this.sent >= MAX_REPORTS) return null;
      if (isRequestError(err)) return null;
      const c = classify(err);
      if (!c.message || isNoiseMessage(c.message)) return null;
      const stack = joinStacks(c.stack, componentStack);
      const fp = fingerprint(fingerprintInput(c.type, c.message, stack));
      const t = this.now();
      const last = this.lastByFingerprint.get(fp);
      if (last !== undefined && t - last < COOL_DOWN_MS) return null;
      this.lastByFingerprint.set(fp, t);
      this.sent++;
      if (this.machine === null) this.machine = machineId();
      const loc = typeof location !== 'undefined' ? `${location.origin}${location.pathname}` : '';
      const report: CrashReport = {
        machine_id: this.machine,
        app_mode: getRuntime() ? 'desktop' : 'web',
        client_version: CLIENT_VERSION,
        os: osFromUserAgent(typeof navigator !== 'undefined' ? navigator.userAgent : ''),
        source: 'web',
        err_type: c.type.slice(0, 80),
        message: c.message.slice(0, 500),
        fingerprint: fp,
        url: loc.slice(0, 255),
        stack: stack.slice(0, 8000),
      };
      this.send(crashEndpoint(), JSON.stringify(report));
      return report;
    } catch {
      return null;
    }
  }
}

let installed: CrashReporter | null = null;

/** Reports a rendering failure caught by the error boundary. */
export function reportCrash(err: unknown, componentStack?: string): void {
  installed?.report(err, componentStack);
}

/** Installs the page-wide reporter on uncaught errors and unhandled rejections. */
export function installCrashReporter(reporter = new CrashReporter()): CrashReporter {
  if (installed) return installed;
  installed = reporter;
  window.addEventListener(
    'error',
    (ev) => {
      if (isResourceErrorEvent(ev)) return;
      const e = ev as ErrorEvent;
      reporter.report(e.error ?? e.message);
    },
    true,
  );
  window.addEventListener('unhandledrejection', (ev) => reporter.report(ev.reason));
  return reporter;
}
