import { create } from 'zustand';
import { createJSONStorage, persist } from 'zustand/middleware';
import { platformTokens } from '../api/tokens';
import * as platformApi from '../api/platform';
import { safeStateStorage, STORAGE_KEYS } from '../utils/storage';

export type PlatformAdmin = Record<string, unknown> & { id?: string; username?: string; real_name?: string };

export interface PlatformAuthState {
  accessToken: string | null;
  admin: PlatformAdmin | null;
  login(username: string, password: string): Promise<void>;
  logout(): void;
  fetchMe(): Promise<void>;
  isAuthenticated(): boolean;
}

export const usePlatformAuthStore = create<PlatformAuthState>()(
  persist(
    (set, get) => ({
      accessToken: platformTokens.getAccess(),
      admin: null,

      async login(username, password) {
        const res = await platformApi.platformLogin(username, password);
        const data = res.data;
        platformTokens.set(data.access_token, data.refresh_token ?? null);
        set({ accessToken: data.access_token, admin: (data.admin as PlatformAdmin) ?? null });
      },

      logout() {
        platformTokens.clear();
        set({ accessToken: null, admin: null });
      },

      async fetchMe() {
        try {
          const res = await platformApi.getMe();
          set({ admin: (res.data as PlatformAdmin) ?? null });
        } catch {
          get().logout();
        }
      },

      isAuthenticated() {
        return !!get().accessToken;
      },
    }),
    {
      name: STORAGE_KEYS.platformAuth,
      version: 0,
      storage: createJSONStorage(() => safeStateStorage),
      partialize: (s) => ({ admin: s.admin }),
    },
  ),
);

platformTokens.subscribe(() => {
  const accessToken = platformTokens.getAccess();
  if (usePlatformAuthStore.getState().accessToken !== accessToken) {
    usePlatformAuthStore.setState({ accessToken });
  }
});
