import { client } from './client';
import type { PageData } from './product';

/** A member row; identifiers are decimal strings, nullable columns null. */
export interface Member {
  id: string;
  tenant_id?: string;
  card_no?: string | null;
  member_name: string;
  mobile: string;
  gender: number;
  birthday?: string | null;
  wechat?: string | null;
  level_id?: string | null;
  points_balance: number;
  stored_balance: number;
  total_amount: number;
  total_count: number;
  last_consume_at?: string | null;
  tags?: string | null;
  source?: string;
  is_active: number;
  created_at?: string;
  updated_at?: string;
}

export interface MemberLevel {
  id: string;
  level_name: string;
  min_amount: number;
  discount_rate: number;
  points_rate: number;
  auto_upgrade: number;
  auto_downgrade: number;
  sort_order: number;
  created_at?: string;
  updated_at?: string;
}

export interface PointsLog {
  id: string;
  member_id: string;
  change_type: string;
  change_points: number;
  before_points: number;
  after_points: number;
  ref_no?: string | null;
  remark?: string | null;
  created_at: string;
}

export interface RechargeLog {
  id: string;
  member_id: string;
  change_type: string;
  change_amount: number;
  bonus_amount: number;
  before_balance: number;
  after_balance: number;
  ref_no?: string | null;
  remark?: string | null;
  operator_id?: string | null;
  created_at: string;
}

export interface MemberBody {
  member_name: string;
  mobile: string;
  card_no?: string;
  gender?: number;
  birthday?: string;
  wechat?: string;
  level_id?: string;
  tags?: string;
  source?: string;
  is_active?: number;
}

export interface LevelBody {
  level_name: string;
  min_amount: number;
  discount_rate: number;
  points_rate: number;
  auto_upgrade: number;
  auto_downgrade: number;
  sort_order: number;
}

export interface RechargeBody {
  amount: number;
  bonus_amount: number;
  remark?: string;
}

export interface MemberQuery {
  page: number;
  page_size: number;
  keyword?: string;
  level_id?: string;
}

export const listMembers = (params: MemberQuery) => client.get<PageData<Member>>('/members', { params });
export const getMember = (id: string) => client.get<Member>(`/members/${id}`);
export const getMemberByMobile = (mobile: string) =>
  client.get<Member>(`/members/by-mobile/${encodeURIComponent(mobile)}`);
export const createMember = (body: MemberBody) => client.post<Member>('/members', body);
export const updateMember = (id: string, body: MemberBody) => client.put<null>(`/members/${id}`, body);
export const rechargeMember = (id: string, body: RechargeBody) => client.post<null>(`/members/${id}/recharge`, body);
export const listPointsLog = (id: string, params: { page: number; page_size: number }) =>
  client.get<PageData<PointsLog>>(`/members/${id}/points-log`, { params });
export const listRechargeLog = (id: string, params: { page: number; page_size: number }) =>
  client.get<PageData<RechargeLog>>(`/members/${id}/recharge-log`, { params });

export const listLevels = () => client.get<MemberLevel[] | null>('/member-levels');
export const createLevel = (body: LevelBody) => client.post<MemberLevel>('/member-levels', body);
export const updateLevel = (id: string, body: LevelBody) => client.put<null>(`/member-levels/${id}`, body);
export const deleteLevel = (id: string) => client.delete<null>(`/member-levels/${id}`);
