import { getItem, getJSON, removeItem, setItem, setJSON, STORAGE_KEYS } from '../../utils/storage';

export type LoginMode = 'standalone' | 'network';

export interface RememberedLogin {
  tenant_code: string;
  username: string;
}

export function readLoginMode(): LoginMode {
  return storedLoginMode() ?? 'standalone';
}

/** The mode of the last successful sign-in in this browser, or null when none was kept. */
export function storedLoginMode(): LoginMode | null {
  const v = getItem(STORAGE_KEYS.loginMode);
  return v === 'network' || v === 'standalone' ? v : null;
}

/** The remembered form: account-book code and user name, never the password. */
export function readRemembered(): RememberedLogin | null {
  const v = getJSON<unknown>(STORAGE_KEYS.rememberLogin, null);
  if (!v || typeof v !== 'object') return null;
  const r = v as Record<string, unknown>;
  return {
    tenant_code: typeof r.tenant_code === 'string' ? r.tenant_code : '',
    username: typeof r.username === 'string' ? r.username : '',
  };
}

export function writeRemembered(value: RememberedLogin | null): void {
  if (value) setJSON(STORAGE_KEYS.rememberLogin, { tenant_code: value.tenant_code, username: value.username });
  else removeItem(STORAGE_KEYS.rememberLogin);
}

/** Keeps the mode and, for the network mode, the server address of a successful sign-in. */
export function saveConnection(mode: LoginMode, serverUrl: string): void {
  setItem(STORAGE_KEYS.loginMode, mode);
  if (mode === 'network' && serverUrl) setItem(STORAGE_KEYS.serverUrl, serverUrl);
  else removeItem(STORAGE_KEYS.serverUrl);
}

export function storedServerURL(): string {
  return getItem(STORAGE_KEYS.serverUrl) ?? '';
}
