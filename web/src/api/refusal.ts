import { errorText } from './errors';

/**
 * A read refused by the server's permission gate is not a read that found nothing: pages say which
 * permission is missing instead of "not found" or "could not load". Names as the permission catalogue
 * gives them, for the codes whose refusals pages name.
 */
export const PERMISSION_NAMES: Record<string, string> = {
  GoodsView: '查看商品',
  InventoryView: '查看库存',
  PosShiftView: '查看班次',
  MemberView: '查看会员',
  SystemConfigManage: '系统设置',
};

/** Whether a failed request was refused for a missing permission. */
export function isRefused(err: unknown): boolean {
  const e = err as { status?: unknown; code?: unknown } | null;
  return !!e && (e.status === 403 || e.code === 30003 || e.code === 10003);
}

/** "无权限: 查看商品" for a read that the named permission guards. */
export function refusedText(code: string): string {
  return `无权限: ${PERMISSION_NAMES[code] ?? code}`;
}

/** The text for a failed read that `code` guards: the refusal when it was one, else the failure. */
export function readFailureText(err: unknown, code: string, fallback: string): string {
  return isRefused(err) ? refusedText(code) : errorText(err, fallback);
}
