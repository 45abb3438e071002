import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { App, Button, Card, Col, Row, Statistic } from 'antd';
import { errorText } from '../../api/errors';
import { getPlatformStats } from '../../api/platform';

interface Stats {
  total_tenants: number;
  active_tenants: number;
}

/** The tenant summary of the platform. */
export default function PlatformDashboard() {
  const { message } = App.useApp();
  const navigate = useNavigate();
  const [stats, setStats] = useState<Stats | null>(null);
  const [loading, setLoading] = useState(true);

  useEffect(() => {
    let live = true;
    getPlatformStats()
      .then((res) => live && setStats((res.data as Stats) ?? null))
      .catch((err) => live && message.error(errorText(err, '加载失败')))
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [message]);

  const total = Number(stats?.total_tenants ?? 0);
  const active = Number(stats?.active_tenants ?? 0);
  return (
    <Card title="平台概览" loading={loading} extra={<Button onClick={() => navigate('/ping/tenants')}>账套管理</Button>}>
      <Row gutter={16}>
        <Col span={8}>
          <Statistic title="账套总数" value={total} />
        </Col>
        <Col span={8}>
          <Statistic title="正常账套" value={active} />
        </Col>
        <Col span={8}>
          <Statistic title="待审核/已停用" value={Math.max(0, total - active)} />
        </Col>
      </Row>
    </Card>
  );
}
