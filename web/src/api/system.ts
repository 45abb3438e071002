import { client } from './client';

export const getUnreadCount = () => client.get<{ count?: unknown }>('/notifications/unread-count');

/** The offline-mode status read by the desktop status bar. */
export interface OfflineStatus {
  enabled?: boolean;
  pending_queue?: number;
  network_status?: string;
}

export const getOfflineStatus = () => client.get<OfflineStatus>('/offline/status');
