import { client } from './client';
import type { PageData } from './product';

/** A registered device; ids are decimal strings. */
export interface SyncDevice {
  id: string;
  tenant_id: string;
  device_id: string;
  device_name: string;
  device_type: string;
  hash_12bit: number;
  last_sync_at: string | null;
  last_version: number;
  status: number;
  created_at: string;
  updated_at: string;
}

export interface SyncConflict {
  id: string;
  tenant_id: string;
  table_name: string;
  record_id: string;
  local_data: string | null;
  remote_data: string | null;
  resolution: string;
  resolved_at: string | null;
  created_at: string;
}

export interface DeviceUpdate {
  device_name: string;
  device_type: string;
  status: number;
}

export const listDevices = () => client.get<SyncDevice[] | null>('/sync/devices');
export const registerDevice = (body: { device_name: string; device_type: string }) =>
  client.post<SyncDevice>('/sync/register-device', body);
export const updateDevice = (id: string, body: DeviceUpdate) => client.put<null>(`/sync/devices/${id}`, body);
export const deleteDevice = (id: string) => client.delete<null>(`/sync/devices/${id}`);
export const triggerSync = () => client.post<null>('/sync/trigger');
export const listConflicts = () =>
  client.get<PageData<SyncConflict>>('/sync/conflicts', { params: { page: 1, page_size: 50 } });
