import type { ReactNode } from 'react';
import { Navigate, useLocation } from 'react-router-dom';
import { canAccess, useAuthStore } from '../stores/auth';
import { ForbiddenPage } from './StatusPages';

/** Shows its content with a session; otherwise sends the user to the matching login page. */
export function RequireAuth({ children }: { children: ReactNode }) {
  const token = useAuthStore((s) => s.accessToken);
  const location = useLocation();
  if (token) return <>{children}</>;
  const to = location.pathname.startsWith('/ping') ? '/ping/login' : '/login';
  return <Navigate to={to} replace state={{ from: location }} />;
}

/** Shows its content to holders of the code (and to the built-in administrator role). */
export function PermissionGuard({ code, children }: { code: string; children: ReactNode }) {
  const user = useAuthStore((s) => s.user);
  const permissions = useAuthStore((s) => s.permissions);
  if (canAccess(user, permissions, code)) return <>{children}</>;
  return <ForbiddenPage code={code} />;
}
