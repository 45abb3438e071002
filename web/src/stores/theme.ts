import { create } from 'zustand';
import { createJSONStorage, persist } from 'zustand/middleware';
import { safeStateStorage, STORAGE_KEYS } from '../utils/storage';

export type ThemeMode = 'light' | 'dark';

export interface ThemeState {
  mode: ThemeMode;
  toggle(): void;
}

export const useThemeStore = create<ThemeState>()(
  persist(
    (set, get) => ({
      mode: 'light',
      toggle() {
        set({ mode: get().mode === 'dark' ? 'light' : 'dark' });
      },
    }),
    {
      name: STORAGE_KEYS.theme,
      version: 0,
      storage: createJSONStorage(() => safeStateStorage),
      partialize: (s) => ({ mode: s.mode }),
      merge: (stored, current) => ({
        ...current,
        mode: (stored as { mode?: unknown } | undefined)?.mode === 'dark' ? 'dark' : 'light',
      }),
    },
  ),
);
