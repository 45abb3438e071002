import { notification } from 'antd';
import { isNoiseMessage, isRequestError, isResourceErrorEvent } from '../utils/errorFilter';

type Kind = 'error' | 'rejection';

const WINDOW_MS = 10_000;

export function messageOf(value: unknown): string {
  if (value instanceof Error) return value.message;
  if (typeof value === 'string') return value;
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return String(value);
  }
}

export function truncate(text: string, max = 240): string {
  return text.length > max ? `${text.slice(0, max)}…` : text;
}

/** Decides which script errors become a pop-up: one per kind and message while it keeps recurring. */
export class PopupGate {
  private seen = new Map<string, { count: number; at: number }>();

  constructor(private readonly now: () => number = Date.now) {}

  /** The text to show, or null when the error is dropped or was shown moments ago. */
  admit(kind: Kind, value: unknown): string | null {
    if (isRequestError(value)) return null;
    const msg = messageOf(value);
    if (isNoiseMessage(msg)) return null;
    const key = `${kind}:${msg}`;
    const t = this.now();
    const prev = this.seen.get(key);
    if (prev && t - prev.at < WINDOW_MS) {
      prev.count++;
      prev.at = t;
      return null;
    }
    this.seen.set(key, { count: 1, at: t });
    return truncate(msg);
  }
}

let installed = false;

export function installErrorPopups(gate = new PopupGate()): void {
  if (installed) return;
  installed = true;
  const show = (kind: Kind, value: unknown) => {
    const text = gate.admit(kind, value);
    if (text === null) return;
    notification.error({
      message: kind === 'error' ? '运行时错误' : '未处理的 Promise 异常',
      description: text,
      duration: 4.5,
      placement: 'bottomRight',
    });
  };
  window.addEventListener(
    'error',
    (ev) => {
      if (isResourceErrorEvent(ev)) return;
      const e = ev as ErrorEvent;
      show('error', e.error ?? e.message);
    },
    true,
  );
  window.addEventListener('unhandledrejection', (ev) => show('rejection', ev.reason));
}
