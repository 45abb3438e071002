import { Suspense, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { Link, Outlet, useLocation, useNavigate } from 'react-router-dom';
import { App, Avatar, Badge, Breadcrumb, Button, Dropdown, Menu, Spin, Tooltip, type MenuProps } from 'antd';
import {
  AccountBookOutlined,
  AppstoreOutlined,
  BarChartOutlined,
  BellOutlined,
  DashboardOutlined,
  DatabaseOutlined,
  DesktopOutlined,
  MenuFoldOutlined,
  MenuUnfoldOutlined,
  MoonOutlined,
  SearchOutlined,
  SettingOutlined,
  ShoppingCartOutlined,
  ShopOutlined,
  SunOutlined,
  TeamOutlined,
  UserOutlined,
} from '@ant-design/icons';
import { noteRequest } from '../api/limit';
import UpdateChecker from '../desktop/UpdateChecker';
import { isDesktop, posLauncher, quitApp } from '../desktop/runtime';
import { useAuthStore } from '../stores/auth';
import { useNotificationStore } from '../stores/notification';
import { useThemeStore } from '../stores/theme';
import { getItem, getJSON, setItem, setJSON, STORAGE_KEYS } from '../utils/storage';
import ErrorBoundary from './ErrorBoundary';
import { MENU, POS_CASHIER_PATH, type MenuEntry } from './menuConfig';
import {
  breadcrumbChain,
  groupsLeadingTo,
  mergeOpenKeys,
  searchItems,
  selectedKey,
  tabNames,
  visibleMenu,
  type SearchItem,
} from './menuLogic';
import MenuSearch from './MenuSearch';
import RouteTabs from './RouteTabs';
import { TONE } from '../utils/tones';

const ICONS: Record<string, ReactNode> = {
  dashboard: <DashboardOutlined />,
  archives: <AppstoreOutlined />,
  purchase: <ShoppingCartOutlined />,
  sales: <ShopOutlined />,
  inventory: <DatabaseOutlined />,
  pos: <DesktopOutlined />,
  members: <TeamOutlined />,
  finance: <AccountBookOutlined />,
  reports: <BarChartOutlined />,
  settings: <SettingOutlined />,
};

const SIDER_WIDTH = 220;
const SIDER_COLLAPSED = 64;
const NARROW_WIDTH = 1280;

function toMenuItems(entries: readonly MenuEntry[]): MenuProps['items'] {
  return entries.map((e) => ({
    key: e.path,
    icon: e.icon ? ICONS[e.icon] : undefined,
    label: e.name,
    children: e.children ? toMenuItems(e.children) : undefined,
  }));
}

function readOpenKeys(): string[] {
  const v = getJSON<unknown>(STORAGE_KEYS.siderOpenKeys, []);
  return Array.isArray(v) ? v.filter((k): k is string => typeof k === 'string') : [];
}

const VERSION_KEY = 'tq-server-version';

function sessionText(key: string): string {
  try {
    return window.sessionStorage.getItem(key) ?? '';
  } catch {
    return '';
  }
}

function setSessionText(key: string, value: string): void {
  try {
    window.sessionStorage.setItem(key, value);
  } catch {
    /* not kept: asked again next time */
  }
}

function PageLoading() {
  return (
    <div className="tq-page-loading">
      <Spin />
      <span>加载中…</span>
    </div>
  );
}

/** The signed-in frame: menu on the right, tabs, breadcrumbs, page, footer. */
export default function MainLayout() {
  const location = useLocation();
  const navigate = useNavigate();
  const { message } = App.useApp();
  const pathname = location.pathname;

  const user = useAuthStore((s) => s.user);
  const permissions = useAuthStore((s) => s.permissions);
  const accessToken = useAuthStore((s) => s.accessToken);
  const fetchProfile = useAuthStore((s) => s.fetchProfile);
  const logout = useAuthStore((s) => s.logout);
  const unread = useNotificationStore((s) => s.unread);
  const startPolling = useNotificationStore((s) => s.startPolling);
  const stopPolling = useNotificationStore((s) => s.stopPolling);
  const mode = useThemeStore((s) => s.mode);
  const toggleTheme = useThemeStore((s) => s.toggle);

  // Without a choice of the user's, a narrow window starts with the menu folded so lists keep
  // their columns in view.
  const [collapsed, setCollapsed] = useState(() => {
    const stored = getItem(STORAGE_KEYS.siderCollapsed);
    if (stored === '1' || stored === '0') return stored === '1';
    return typeof window !== 'undefined' && window.innerWidth < NARROW_WIDTH;
  });
  const [openKeys, setOpenKeys] = useState<readonly string[]>(readOpenKeys);
  const [searchOpen, setSearchOpen] = useState(false);
  const [serverVersion, setServerVersion] = useState('');
  const [refreshCount, setRefreshCount] = useState(0);
  const menuRef = useRef<HTMLDivElement>(null);

  const menu = useMemo(() => visibleMenu(MENU, user?.role_id, permissions), [user?.role_id, permissions]);
  const items = useMemo(() => searchItems(menu), [menu]);
  const names = useMemo(() => tabNames(menu), [menu]);
  const selected = selectedKey(menu, pathname);
  const crumbs = breadcrumbChain(menu, selected);

  // The server version for the footer: asked once per tab, not on every page load.
  useEffect(() => {
    // A server that names no version is remembered as a blank, so it is not asked again either.
    const known = sessionText(VERSION_KEY);
    if (known) {
      setServerVersion(known.trim());
      return;
    }
    noteRequest();
    fetch('/health')
      .then((r) => (r.ok ? r.json() : null))
      .then((body) => {
        const v = body?.version ?? body?.data?.version;
        const version = typeof v === 'string' ? v.trim() : '';
        setServerVersion(version);
        setSessionText(VERSION_KEY, version || ' ');
      })
      .catch(() => undefined);
  }, []);

  const profileAsked = useRef(false);
  useEffect(() => {
    if (!profileAsked.current && accessToken && !user?.tenant_name) {
      profileAsked.current = true;
      void fetchProfile();
    }
  }, [accessToken, user?.tenant_name, fetchProfile]);

  useEffect(() => {
    if (!accessToken) return;
    startPolling();
    return () => stopPolling();
  }, [accessToken, startPolling, stopPolling]);

  // The groups that lead to the page open by themselves and stay open.
  useEffect(() => {
    setOpenKeys((prev) => {
      const next = mergeOpenKeys(prev, groupsLeadingTo(menu, pathname));
      if (next !== prev) setJSON(STORAGE_KEYS.siderOpenKeys, next);
      return next;
    });
  }, [menu, pathname]);

  useEffect(() => {
    if (collapsed) return;
    const t = setTimeout(() => {
      const container = menuRef.current;
      const el = container?.querySelector<HTMLElement>('.ant-menu-item-selected');
      if (!container || !el) return;
      const c = container.getBoundingClientRect();
      const r = el.getBoundingClientRect();
      if (r.top < c.top || r.bottom > c.bottom) el.scrollIntoView?.({ block: 'center' });
    }, 280);
    return () => clearTimeout(t);
  }, [selected, openKeys, collapsed]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'k') {
        e.preventDefault();
        setSearchOpen((o) => !o);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const go = useCallback(
    (path: string) => {
      if (path === POS_CASHIER_PATH) void posLauncher(navigate);
      else navigate(path);
    },
    [navigate],
  );

  const setCollapsedStored = (v: boolean) => {
    setCollapsed(v);
    setItem(STORAGE_KEYS.siderCollapsed, v ? '1' : '0');
  };

  const endSession = () => {
    stopPolling();
    logout();
  };

  const userMenu: MenuProps['items'] = [
    {
      key: 'notifications',
      label: (
        <span>
          通知中心 <Badge count={unread} size="small" />
        </span>
      ),
    },
    { key: 'password', label: '修改密码' },
    { type: 'divider' },
    { key: 'logout', label: '退出登录' },
    ...(isDesktop() ? [{ key: 'quit', label: <span style={{ color: TONE.danger }}>退出系统</span> }] : []),
  ];

  const onUserMenu = ({ key }: { key: string }) => {
    if (key === 'notifications') navigate('/settings/notifications');
    else if (key === 'password') navigate('/settings/password');
    else if (key === 'logout') {
      endSession();
      navigate('/login', { replace: true });
    } else if (key === 'quit') {
      endSession();
      if (isDesktop()) void quitApp();
      else navigate('/login', { replace: true });
    }
  };

  const displayName = user?.real_name || user?.username || '用户';
  const notifyTitle = unread > 0 ? `${unread} 条未读通知, 点击查看` : '通知中心';
  const siderWidth = collapsed ? SIDER_COLLAPSED : SIDER_WIDTH;

  const copyCode = () => {
    const code = user?.tenant_code ?? '';
    navigator.clipboard
      ?.writeText(code)
      .then(() => message.success('已复制账套号'))
      .catch(() => undefined);
  };

  return (
    <div className={`tq-layout tq-theme-${mode}`} style={{ paddingRight: siderWidth }}>
      <aside className="tq-sider" style={{ width: siderWidth }}>
        <div className="tq-sider-header">
          <img src="/logo.png" alt="" className="tq-logo" />
          {!collapsed && (
            <div className="tq-sider-title">
              <div className="tq-tenant-name">{user?.tenant_name || '墨维进销存'}</div>
              <div className="tq-user-name">{user?.real_name || user?.username || '墨维'}</div>
            </div>
          )}
        </div>
        <div className="tq-sider-tools">
          <Tooltip title="搜索菜单 (Ctrl+K)">
            <Button type="text" size="small" icon={<SearchOutlined />} onClick={() => setSearchOpen(true)} aria-label="搜索菜单 (Ctrl+K)" />
          </Tooltip>
          {!collapsed && (
            <Tooltip title={mode === 'dark' ? '切换到亮色模式' : '切换到深色模式'}>
              <Button
                type="text"
                size="small"
                icon={mode === 'dark' ? <SunOutlined /> : <MoonOutlined />}
                onClick={toggleTheme}
                aria-label={mode === 'dark' ? '切换到亮色模式' : '切换到深色模式'}
              />
            </Tooltip>
          )}
          <Tooltip title={collapsed ? '展开菜单' : '收起菜单'}>
            <Button
              type="text"
              size="small"
              icon={collapsed ? <MenuUnfoldOutlined /> : <MenuFoldOutlined />}
              onClick={() => setCollapsedStored(!collapsed)}
              aria-label={collapsed ? '展开菜单' : '收起菜单'}
            />
          </Tooltip>
        </div>
        <div className="tq-sider-menu" ref={menuRef}>
          <Menu
            mode="inline"
            theme={mode === 'dark' ? 'dark' : 'light'}
            inlineCollapsed={collapsed}
            items={toMenuItems(menu)}
            selectedKeys={[selected]}
            {...(collapsed ? {} : { openKeys: [...openKeys] })}
            onOpenChange={(keys) => {
              if (collapsed) return;
              setOpenKeys(keys);
              setJSON(STORAGE_KEYS.siderOpenKeys, keys);
            }}
            onClick={({ key }) => go(String(key))}
          />
        </div>
      </aside>

      <div className="tq-main">
        <header className="tq-header">
          <RouteTabs names={names} onRefresh={() => setRefreshCount((n) => n + 1)} />
          {crumbs.length > 0 && (
            <Breadcrumb
              className="tq-breadcrumb"
              items={crumbs.map((e, i) => ({
                title:
                  i < crumbs.length - 1 && e.path && e.path !== selected && !e.children ? (
                    <Link to={e.path}>{e.name}</Link>
                  ) : (
                    e.name
                  ),
              }))}
            />
          )}
        </header>
        <main className="tq-content">
          <ErrorBoundary resetKey={pathname}>
            <Suspense fallback={<PageLoading />}>
              <div className="tq-page-enter" key={`${pathname}#${refreshCount}`}>
                <Outlet />
              </div>
            </Suspense>
          </ErrorBoundary>
        </main>
        <footer className="tq-footer">
          <div className="tq-footer-left">
            <img src="/logo.png" alt="" className="tq-footer-logo" />
            <span>墨维进销存</span>
            {serverVersion && <span className="tq-footer-version">v{serverVersion}</span>}
            {user?.tenant_code && (
              <Tooltip title="账套号 — 可告知员工用此号码登录">
                <span className="tq-chip" onClick={copyCode}>
                  账套: {user.tenant_code}
                </span>
              </Tooltip>
            )}
          </div>
          <div className="tq-footer-right">
            <Tooltip title={notifyTitle}>
              <span className="tq-bell" onClick={() => navigate('/settings/notifications')}>
                <Badge count={unread} overflowCount={99} size="small">
                  <BellOutlined />
                </Badge>
                {unread > 0 && <span className="tq-unread-word">未读</span>}
              </span>
            </Tooltip>
            <Dropdown menu={{ items: userMenu, onClick: onUserMenu }} placement="topRight">
              <span className="tq-user">
                <Badge dot={unread > 0}>
                  <Avatar size="small" icon={<UserOutlined />} />
                </Badge>
                <span>{displayName}</span>
              </span>
            </Dropdown>
          </div>
        </footer>
      </div>

      <MenuSearch
        open={searchOpen}
        items={items}
        onClose={() => setSearchOpen(false)}
        onSelect={(item: SearchItem) => go(item.path)}
      />
      <UpdateChecker />
    </div>
  );
}
