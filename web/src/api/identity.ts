import { client } from './client';
import type { PageData } from './product';

/** Query of the paged identity lists. */
export interface ListQuery {
  page?: number;
  page_size?: number;
  keyword?: string;
}

/** A role as a user row names it. */
export interface UserRoleRef {
  id: string;
  role_name: string;
  role_code: string;
}

/** One row of the user list. */
export interface UserRow {
  id: string;
  username: string;
  real_name: string;
  phone: string;
  email: string;
  status: number;
  last_login: string;
  created_at: string;
  roles: UserRoleRef[] | null;
}

export interface CreateUserBody {
  username: string;
  password: string;
  real_name?: string;
  mobile?: string;
  email?: string;
}

/** The server clears every contact field the body leaves empty: always send all three. */
export interface UpdateUserBody {
  real_name: string;
  mobile: string;
  email: string;
  status?: number;
}

export interface Role {
  id: string;
  tenant_id?: string;
  role_name: string;
  role_code: string;
  data_scope: string;
  remark?: string | null;
  is_system: number;
  created_at?: string;
  updated_at?: string;
}

export interface RoleBody {
  role_name: string;
  role_code?: string;
  data_scope: string;
  remark: string;
}

export interface Permission {
  id: string;
  perm_code: string;
  perm_name: string;
  module: string;
  sort_order: number;
}

export interface AuditLogRow {
  id: string;
  tenant_id?: string;
  user_id?: string | null;
  username?: string | null;
  action: string;
  module?: string | null;
  target_type?: string | null;
  target_id?: string | null;
  detail?: string | null;
  ip?: string | null;
  user_agent?: string | null;
  created_at: string;
}

/** The signed-in user's own tenant (account book). */
export interface MyTenant {
  id: string;
  tenant_name: string;
  tenant_code: string;
  contact_name?: string | null;
  contact_mobile?: string | null;
  billing_email?: string | null;
  product_count: number;
  user_count: number;
  status: number;
  is_opened: number;
  opened_at?: string | null;
  created_at?: string;
  updated_at?: string;
}

export interface MyTenantBody {
  tenant_name: string;
  contact_name: string;
  contact_mobile: string;
  billing_email: string;
}

export const listUsers = (params: ListQuery) => client.get<PageData<UserRow>>('/system/users', { params });
export const createUser = (body: CreateUserBody) => client.post<{ id: string }>('/system/users', body);
export const updateUser = (id: string, body: UpdateUserBody) => client.put<unknown>(`/system/users/${id}`, body);
export const deleteUser = (id: string) => client.delete<null>(`/system/users/${id}`);
export const assignUserRoles = (id: string, roleIds: string[]) =>
  client.put<null>(`/system/users/${id}/roles`, { role_ids: roleIds });

export const listRoles = (params: ListQuery) => client.get<PageData<Role>>('/system/roles', { params });
export const createRole = (body: RoleBody) => client.post<Role>('/system/roles', body);
export const updateRole = (id: string, body: RoleBody) => client.put<Role>(`/system/roles/${id}`, body);
export const deleteRole = (id: string) => client.delete<null>(`/system/roles/${id}`);
export const getRolePerms = (id: string) => client.get<{ perm_ids: string[] | null }>(`/system/roles/${id}/permissions`);
export const assignRolePerms = (id: string, permIds: string[]) =>
  client.put<null>(`/system/roles/${id}/permissions`, { perm_ids: permIds });
export const listPermissions = () => client.get<Permission[] | null>('/system/permissions');

export const listAuditLogs = (params: ListQuery) => client.get<PageData<AuditLogRow>>('/system/audit-logs', { params });

export const getMyTenant = () => client.get<MyTenant>('/tenant/me');
export const updateMyTenant = (body: MyTenantBody) => client.put<MyTenant>('/tenant/me', body);
export const openBooks = () => client.post<null>('/tenant/open-books');

/**
 * Every role of the tenant for a choice list: the role list is paged (at most 100 a page), so the
 * pages are read until the total is reached.
 */
export async function listAllRoles(): Promise<Role[]> {
  const out: Role[] = [];
  for (let page = 1; page <= 50; page++) {
    const res = await listRoles({ page, page_size: 100 });
    const items = Array.isArray(res.data?.items) ? res.data.items : [];
    out.push(...items);
    if (items.length === 0 || out.length >= Number(res.data?.total ?? 0)) break;
  }
  return out;
}
