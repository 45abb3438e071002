import { Suspense, useEffect, useState } from 'react';
import { Navigate, Outlet, useLocation, useNavigate } from 'react-router-dom';
import { Button, Layout, Menu, Modal, Space, Spin, Typography } from 'antd';
import { usePlatformAuthStore } from '../../stores/platformAuth';
import { PlatformPasswordForm } from './PlatformPasswordForm';

/** The console menu. */
export const PLATFORM_MENU = [
  { key: '/ping/telemetry', label: '活跃统计' },
  { key: '/ping/telemetry/blocklist', label: '机器黑名单' },
  { key: '/ping/telemetry/crashes', label: '崩溃日志' },
  { key: '/ping/dashboard', label: '平台概览' },
  { key: '/ping/tenants', label: '账套管理' },
  { key: '/ping/locked-users', label: '锁定账号' },
  { key: '/ping/audit-logs', label: '操作日志' },
  { key: '/ping/admins', label: '平台管理员' },
  { key: '/ping/app-versions', label: '版本发布' },
  { key: '/ping/settings', label: '平台设置' },
];

function selectedKey(pathname: string): string {
  // The longest menu path that the location starts with (tenants/:id selects 账套管理).
  let best = '';
  for (const item of PLATFORM_MENU) {
    if ((pathname === item.key || pathname.startsWith(`${item.key}/`)) && item.key.length > best.length) best = item.key;
  }
  return best;
}

function ChangePasswordModal({ open, onClose }: { open: boolean; onClose: () => void }) {
  return (
    <Modal title="修改密码" open={open} onCancel={onClose} footer={null} destroyOnHidden>
      <PlatformPasswordForm onDone={onClose} />
    </Modal>
  );
}

/** The platform console frame; it checks the administrator's token itself. */
export default function AdminLayout() {
  const token = usePlatformAuthStore((s) => s.accessToken);
  const admin = usePlatformAuthStore((s) => s.admin);
  const fetchMe = usePlatformAuthStore((s) => s.fetchMe);
  const logout = usePlatformAuthStore((s) => s.logout);
  const navigate = useNavigate();
  const location = useLocation();
  const [pwOpen, setPwOpen] = useState(false);

  useEffect(() => {
    if (token) void fetchMe();
  }, [token, fetchMe]);

  if (!token) return <Navigate to="/ping/login" replace />;
  return (
    <Layout style={{ minHeight: '100vh' }}>
      <Layout.Sider width={200} theme="dark">
        <div style={{ color: 'var(--tq-on-dark)', padding: 16, fontWeight: 600 }}>墨维平台管理</div>
        <Menu
          theme="dark"
          mode="inline"
          selectedKeys={[selectedKey(location.pathname)]}
          items={PLATFORM_MENU}
          onClick={(e) => navigate(e.key)}
        />
      </Layout.Sider>
      <Layout>
        <Layout.Header
          style={{ background: 'var(--tq-surface)', display: 'flex', alignItems: 'center', justifyContent: 'flex-end', padding: '0 16px' }}
        >
          <Space>
            <Typography.Text>{String(admin?.real_name || admin?.username || '')}</Typography.Text>
            <Button size="small" onClick={() => setPwOpen(true)}>
              修改密码
            </Button>
            <Button
              size="small"
              onClick={() => {
                logout();
                navigate('/ping/login', { replace: true });
              }}
            >
              退出登录
            </Button>
          </Space>
        </Layout.Header>
        <Layout.Content style={{ padding: 16 }}>
          <Suspense fallback={<Spin />}>
            <Outlet />
          </Suspense>
        </Layout.Content>
      </Layout>
      <ChangePasswordModal open={pwOpen} onClose={() => setPwOpen(false)} />
    </Layout>
  );
}
