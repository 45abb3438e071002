import { canAccess, useAuthStore } from '../../stores/auth';

/** Whether the signed-in user holds a permission code (the built-in administrator role holds all). */
export function useCan(code: string): boolean {
  const user = useAuthStore((s) => s.user);
  const permissions = useAuthStore((s) => s.permissions);
  return canAccess(user, permissions, code);
}
