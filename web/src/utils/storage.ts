import type { StateStorage } from 'zustand/middleware';

/** Every local storage key of the front-end. */
export const STORAGE_KEYS = {
  accessToken: 'tq-access-token',
  refreshToken: 'tq-refresh-token',
  platformAccessToken: 'tq-platform-access-token',
  platformRefreshToken: 'tq-platform-refresh-token',
  auth: 'tq-auth',
  platformAuth: 'tq-platform-auth',
  theme: 'tq-theme',
  routeTabs: 'tq-route-tabs',
  siderCollapsed: 'tq-sider-collapsed',
  siderOpenKeys: 'tq-sider-open-keys',
  serverUrl: 'tq-server-url',
  loginMode: 'tq-login-mode',
  rememberLogin: 'tq-remember-login',
  pwdChanged: 'tq-pwd-changed',
  dashboardShortcuts: 'tq-dashboard-shortcuts',
  updateLastCheck: 'tq-update-last-check',
  updateSkipVersion: 'tq-update-skip-version',
  upgradeBannerDismissed: 'tq-upgrade-banner-dismissed',
  /** The till's sale in progress; the user's id is appended. */
  posSale: 'tq-pos-sale',
  /** The till's receipt printer and store, chosen on this machine. */
  posPrinter: 'tq-pos-printer',
  posStore: 'tq-pos-store',
} as const;

// Private windows, disabled storage and a full quota all throw here; the shell
// must keep working with defaults, so every access is guarded.
function store(): Storage | null {
  try {
    return typeof window !== 'undefined' ? window.localStorage : null;
  } catch {
    return null;
  }
}

export function getItem(key: string): string | null {
  try {
    return store()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function setItem(key: string, value: string): void {
  try {
    store()?.setItem(key, value);
  } catch {
    /* skipped: storage unavailable */
  }
}

export function removeItem(key: string): void {
  try {
    store()?.removeItem(key);
  } catch {
    /* skipped: storage unavailable */
  }
}

/** Reads a JSON value; anything missing or unreadable gives the fallback. */
export function getJSON<T>(key: string, fallback: T): T {
  const raw = getItem(key);
  if (raw == null) return fallback;
  try {
    return JSON.parse(raw) as T;
  } catch {
    return fallback;
  }
}

export function setJSON(key: string, value: unknown): void {
  let text: string;
  try {
    text = JSON.stringify(value);
  } catch {
    return;
  }
  setItem(key, text);
}

/** Storage adapter for persisted stores. */
export const safeStateStorage: StateStorage = {
  getItem: (name) => getItem(name),
  setItem: (name, value) => setItem(name, value),
  removeItem: (name) => removeItem(name),
};
