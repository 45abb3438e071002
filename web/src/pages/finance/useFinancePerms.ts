import { canAccess, useAuthStore } from '../../stores/auth';

/** Whether the signed-in user may write finance records (expenses, receipts, payments, settlements). */
export function useCanManageFinance(): boolean {
  const user = useAuthStore((s) => s.user);
  const permissions = useAuthStore((s) => s.permissions);
  return canAccess(user, permissions, 'FinanceManage');
}
