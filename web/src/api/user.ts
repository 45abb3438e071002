import { client } from './client';

/** The signed-in user as the profile endpoint answers it (identifiers stay strings). */
export interface ProfileUser {
  id: string;
  tenant_id: string;
  tenant_name: string;
  tenant_code: string;
  username: string;
  real_name: string;
  role_id: string;
  role_name: string;
  status: number;
}

export interface Profile {
  user: ProfileUser;
  permissions: string[] | null;
}

export interface TenantOption {
  tenant_id: string;
  tenant_name: string;
}

export interface LoginResult {
  need_select_tenant?: boolean;
  tenants?: TenantOption[];
  access_token?: string;
  refresh_token?: string;
  expires_in?: number;
}

export interface LoginBody {
  username: string;
  password: string;
  tenant_code?: string;
  tenant_id?: string;
}

export interface RegisterBody {
  tenant_name: string;
  username: string;
  password: string;
  real_name?: string;
  phone: string;
  email: string;
  machine_id?: string;
}

export interface TokenPair {
  access_token: string;
  refresh_token: string;
  expires_in: number;
}

export const login = (body: LoginBody) => client.post<LoginResult>('/auth/login', body);
export const register = (body: RegisterBody) => client.post<TokenPair>('/auth/register', body);
export const getProfile = () => client.get<Profile>('/auth/profile');
export const changePassword = (oldPassword: string, newPassword: string) =>
  client.put<null>('/auth/password', { old_password: oldPassword, new_password: newPassword });
