import { create } from 'zustand';
import { getUnreadCount } from '../api/system';

export interface NotificationState {
  unread: number;
  timer: ReturnType<typeof setInterval> | null;
  onVisible: (() => void) | null;
  refresh(): Promise<void>;
  startPolling(interval?: number): void;
  stopPolling(): void;
  decrement(n?: number): void;
  clear(): void;
}

export const useNotificationStore = create<NotificationState>()((set, get) => ({
  unread: 0,
  timer: null,
  onVisible: null,

  async refresh() {
    try {
      const res = await getUnreadCount();
      const raw = res.data?.count;
      const n = typeof raw === 'number' ? raw : typeof raw === 'string' && raw.trim() ? Number(raw) : NaN;
      set({ unread: Number.isFinite(n) ? n : 0 });
    } catch {
      /* keep the previous count */
    }
  },

  startPolling(interval = 60000) {
    if (get().timer) return;
    void get().refresh();
    const timer = setInterval(() => {
      if (typeof document !== 'undefined' && document.hidden) return;
      void get().refresh();
    }, interval);
    const onVisible = () => {
      if (!document.hidden) void get().refresh();
    };
    document.addEventListener('visibilitychange', onVisible);
    set({ timer, onVisible });
  },

  stopPolling() {
    const { timer, onVisible } = get();
    if (timer) clearInterval(timer);
    if (onVisible) document.removeEventListener('visibilitychange', onVisible);
    set({ timer: null, onVisible: null, unread: 0 });
  },

  decrement(n = 1) {
    set({ unread: Math.max(0, get().unread - n) });
  },

  clear() {
    set({ unread: 0 });
  },
}));
