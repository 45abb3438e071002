import type { MemberBody, MemberLevel } from '../../api/member';

/** A per-mille rate as the shop reads it: 1000 is no discount, 950 is 9.5 折. */
export function discountText(rate: unknown): string {
  const r = Number(rate);
  if (!Number.isFinite(r) || r <= 0 || r >= 1000) return '无折扣';
  return `${Number((r / 100).toFixed(2))} 折`;
}

export const GENDERS = [
  { value: 0, label: '未知' },
  { value: 1, label: '男' },
  { value: 2, label: '女' },
];

export const genderText = (g: unknown) => GENDERS.find((x) => x.value === Number(g))?.label ?? '未知';

/** The level's name, "-" for none, and a marker for a level that was deleted. */
export function levelName(levels: MemberLevel[], id: string | null | undefined): string {
  if (!id || id === '0') return '-';
  return levels.find((l) => l.id === id)?.level_name ?? '(已删除等级)';
}

export interface MemberFormValues {
  member_name: string;
  mobile: string;
  card_no?: string;
  gender?: number;
  birthday?: string;
  wechat?: string;
  level_id?: string;
  tags?: string;
  is_active?: boolean;
}

/**
 * The member form as a request body. Texts are trimmed; empty optional texts are left out (the
 * server keeps the stored value on an update, so a blank field never wipes anything by surprise).
 * is_active is sent only on an update, where the server tells its absence apart from 0.
 */
export function memberBody(v: MemberFormValues, editing: boolean): MemberBody {
  const body: MemberBody = { member_name: (v.member_name ?? '').trim(), mobile: (v.mobile ?? '').trim() };
  const texts = ['card_no', 'birthday', 'wechat', 'tags'] as const;
  for (const k of texts) {
    const t = (v[k] ?? '').trim();
    if (t) body[k] = t;
  }
  body.gender = Number(v.gender) || 0;
  if (v.level_id) body.level_id = v.level_id;
  if (editing) body.is_active = v.is_active === false ? 0 : 1;
  return body;
}

const CHANGE_TYPES: Record<string, string> = {
  earn: '消费获得',
  redeem: '积分抵扣',
  adjust: '调整',
  recharge: '充值',
  refund: '退货',
};

export const changeTypeText = (t: unknown) => CHANGE_TYPES[String(t)] ?? String(t ?? '-');
