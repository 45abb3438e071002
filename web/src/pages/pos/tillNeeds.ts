import { PERMISSION_NAMES } from '../../api/refusal';

/**
 * The till page sells with PosRetail, but it reads through endpoints that other permissions guard.
 * One list says which, so the till can name what its user lacks and the role editor can tell an owner
 * what a cashier's role needs besides the till permissions.
 */
export interface TillNeed {
  code: string;
  /** The permission's name in the catalogue. */
  name: string;
  /** What the till does with it. */
  use: string;
}

const need = (code: string, use: string): TillNeed => ({ code, name: PERMISSION_NAMES[code] ?? code, use });

export const TILL_NEEDS: readonly TillNeed[] = [
  need('GoodsView', '扫码、搜索商品'),
  need('InventoryView', '选择出货仓库'),
  need('PosShiftView', '读取当前班次'),
  need('MemberView', '查询会员及等级'),
];

/** The till's needs that a user (or role) lacks; none when it holds them all. */
export function missingTillNeeds(has: (code: string) => boolean): TillNeed[] {
  return TILL_NEEDS.filter((n) => !has(n.code));
}

/** One line naming the needs: "查看商品（扫码、搜索商品）、…". */
export const needsText = (needs: readonly TillNeed[]) => needs.map((n) => `${n.name}（${n.use}）`).join('、');
