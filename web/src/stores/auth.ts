import { create } from 'zustand';
import { createJSONStorage, persist } from 'zustand/middleware';
import { tenantTokens } from '../api/tokens';
import * as userApi from '../api/user';
import type { LoginResult, ProfileUser, RegisterBody } from '../api/user';
import { safeStateStorage, STORAGE_KEYS } from '../utils/storage';

export type AuthUser = ProfileUser & { permissions: string[] };

export interface AuthState {
  accessToken: string | null;
  refreshToken: string | null;
  user: AuthUser | null;
  permissions: string[];
  login(username: string, password: string, tenantCode?: string, tenantId?: string): Promise<LoginResult>;
  register(body: RegisterBody): Promise<unknown>;
  fetchProfile(): Promise<void>;
  logout(): void;
  hasPermission(code: string): boolean;
  setTokens(access: string, refresh: string): void;
}

export const useAuthStore = create<AuthState>()(
  persist(
    (set, get) => ({
      accessToken: tenantTokens.getAccess(),
      refreshToken: tenantTokens.getRefresh(),
      user: null,
      permissions: [],

      async login(username, password, tenantCode, tenantId) {
        const body: userApi.LoginBody = { username, password };
        if (tenantCode) body.tenant_code = tenantCode;
        if (tenantId) body.tenant_id = tenantId;
        const res = await userApi.login(body);
        const data = res.data ?? {};
        if (!data.need_select_tenant && data.access_token) {
          get().setTokens(data.access_token, data.refresh_token ?? '');
          await get().fetchProfile();
        }
        return data;
      },

      async register(body) {
        const res = await userApi.register(body);
        return res.data;
      },

      async fetchProfile() {
        try {
          const res = await userApi.getProfile();
          const permissions = Array.isArray(res.data?.permissions) ? res.data.permissions : [];
          set({ user: { ...res.data.user, permissions }, permissions });
        } catch (err) {
          // Only a refused session ends it; a busy or unreachable server keeps the user signed in
          // with the profile they had.
          const status = (err as { status?: number }).status;
          if (status === 401 || status === 403) get().logout();
        }
      },

      logout() {
        tenantTokens.clear();
        set({ accessToken: null, refreshToken: null, user: null, permissions: [] });
      },

      hasPermission(code) {
        return get().permissions.includes(code);
      },

      setTokens(access, refresh) {
        tenantTokens.set(access, refresh);
        set({ accessToken: access, refreshToken: refresh || null });
      },
    }),
    {
      name: STORAGE_KEYS.auth,
      version: 0,
      storage: createJSONStorage(() => safeStateStorage),
      partialize: (s) => ({ user: s.user, permissions: s.permissions }),
    },
  ),
);

// The client renews and clears tokens on its own; the store follows.
tenantTokens.subscribe(() => {
  const accessToken = tenantTokens.getAccess();
  const refreshToken = tenantTokens.getRefresh();
  const s = useAuthStore.getState();
  if (s.accessToken !== accessToken || s.refreshToken !== refreshToken) {
    useAuthStore.setState({ accessToken, refreshToken });
  }
});

/** Whether a user sees a guarded page or menu group: the built-in administrator role sees everything. */
export function canAccess(user: Pick<AuthUser, 'role_id'> | null, permissions: readonly string[], code?: string): boolean {
  if (!code) return true;
  if (user?.role_id === '1') return true;
  return permissions.includes(code);
}
