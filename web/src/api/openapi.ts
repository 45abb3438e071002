import { client } from './client';
import type { PageData } from './product';

/** An API key as listed: the secret is never part of it. */
export interface ApiKey {
  id: string;
  tenant_id: string;
  key_name: string;
  api_key: string;
  permissions: string | null;
  rate_limit: number;
  is_active: number;
  last_used_at: string | null;
  expire_at: string | null;
  created_by: string;
  created_at: string;
  updated_at: string;
}

/** The answer of a creation: the only time the secret is shown. */
export interface CreatedApiKey {
  api_key: string;
  api_secret: string;
  message: string;
}

export interface Webhook {
  id: string;
  tenant_id: string;
  webhook_name: string;
  url: string;
  events: string;
  is_active: number;
  last_triggered: string | null;
  fail_count: number;
  created_at: string;
  updated_at: string;
}

export interface WebhookLog {
  id: string;
  webhook_id: string;
  event_type: string;
  payload: string;
  response_status: number;
  response_body: string | null;
  success: number;
  created_at: string;
}

export interface Notification {
  id: string;
  user_id?: string;
  title: string;
  content: string;
  type: string;
  is_read: number;
  ref_type?: string;
  ref_id?: string;
  created_at: string;
}

export const listApiKeys = () => client.get<ApiKey[] | null>('/api-keys');
export const createApiKey = (body: Record<string, unknown>) => client.post<CreatedApiKey>('/api-keys', body);
export const deleteApiKey = (id: string) => client.delete<null>(`/api-keys/${id}`);

export const listWebhooks = () => client.get<Webhook[] | null>('/webhooks');
export const createWebhook = (body: Record<string, unknown>) => client.post<Webhook>('/webhooks', body);
export const updateWebhook = (id: string, body: Record<string, unknown>) => client.put<Webhook>(`/webhooks/${id}`, body);
export const deleteWebhook = (id: string) => client.delete<null>(`/webhooks/${id}`);
export const listWebhookLogs = (id: string, params: { page: number; page_size: number }) =>
  client.get<PageData<WebhookLog>>(`/webhooks/${id}/logs`, { params });

export const listNotifications = (params: { page: number; page_size: number; unread?: string }) =>
  client.get<PageData<Notification>>('/notifications', { params });
export const markNotificationRead = (id: string) => client.put<null>(`/notifications/${id}/read`);
export const markAllNotificationsRead = () => client.put<null>('/notifications/read-all');
