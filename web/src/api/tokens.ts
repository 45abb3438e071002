import { getItem, removeItem, setItem, STORAGE_KEYS } from '../utils/storage';

export interface TokenStore {
  getAccess(): string | null;
  getRefresh(): string | null;
  set(access: string, refresh?: string | null): void;
  clear(): void;
  /** Called after every change, so session stores can follow refreshes done by the client. */
  subscribe(fn: () => void): () => void;
}

function makeTokenStore(accessKey: string, refreshKey: string): TokenStore {
  const listeners = new Set<() => void>();
  const notify = () => listeners.forEach((fn) => fn());
  return {
    getAccess: () => getItem(accessKey) || null,
    getRefresh: () => getItem(refreshKey) || null,
    set(access, refresh) {
      setItem(accessKey, access);
      if (refresh) setItem(refreshKey, refresh);
      notify();
    },
    clear() {
      removeItem(accessKey);
      removeItem(refreshKey);
      notify();
    },
    subscribe(fn) {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
  };
}

/** Tokens of the signed-in tenant user. */
export const tenantTokens = makeTokenStore(STORAGE_KEYS.accessToken, STORAGE_KEYS.refreshToken);

/** Tokens of the signed-in platform administrator (independent of the tenant session). */
export const platformTokens = makeTokenStore(
  STORAGE_KEYS.platformAccessToken,
  STORAGE_KEYS.platformRefreshToken,
);
