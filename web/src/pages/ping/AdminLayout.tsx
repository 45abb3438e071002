import { Suspense } from 'react';
import { Navigate, Outlet } from 'react-router-dom';
import { Layout, Spin, Typography } from 'antd';
import { usePlatformAuthStore } from '../../stores/platformAuth';

/** The platform console frame; it checks the administrator's token itself. */
export default function AdminLayout() {
  const token = usePlatformAuthStore((s) => s.accessToken);
  if (!token) return <Navigate to="/ping/login" replace />;
  return (
    <Layout style={{ minHeight: '100%' }}>
      <Layout.Header style={{ background: '#001529', display: 'flex', alignItems: 'center' }}>
        <Typography.Text style={{ color: '#fff' }}>墨维平台管理</Typography.Text>
      </Layout.Header>
      <Layout.Content style={{ padding: 16 }}>
        <Suspense fallback={<Spin />}>
          <Outlet />
        </Suspense>
      </Layout.Content>
    </Layout>
  );
}
