import { useCallback, useEffect, useRef, useState } from 'react';
import { App, Button, Card, Col, Empty, Row, Statistic, Table, Tag, Typography } from 'antd';
import { CloudOutlined, DesktopOutlined, ReloadOutlined } from '@ant-design/icons';
import * as echarts from 'echarts/core';
import { LineChart } from 'echarts/charts';
import { GridComponent, TooltipComponent } from 'echarts/components';
import { CanvasRenderer } from 'echarts/renderers';
import { errorText } from '../../api/errors';
import { getTelemetryStats } from '../../api/platform';
import { dailySeries, modeColor, modeLabel, type TelemetryStats as Stats } from './telemetryLogic';
import { showStamp } from '../../utils/time';

echarts.use([LineChart, GridComponent, TooltipComponent, CanvasRenderer]);

function TrendChart({ rows }: { rows: Stats['daily_30d'] }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!ref.current) return undefined;
    const chart = echarts.init(ref.current);
    const points = dailySeries(rows);
    chart.setOption({
      grid: { left: 40, right: 20, top: 30, bottom: 30 },
      tooltip: { trigger: 'axis' },
      xAxis: { type: 'category', boundaryGap: false, data: points.map((p) => p.label) },
      yAxis: { type: 'value', minInterval: 1 },
      series: [
        {
          name: '活跃机器',
          type: 'line',
          smooth: true,
          showSymbol: false,
          lineStyle: { width: 2, color: '#1677ff' },
          itemStyle: { color: '#1677ff' },
          areaStyle: { opacity: 0.15, color: '#1677ff' },
          data: points.map((p) => p.value),
        },
      ],
    });
    const resize = () => chart.resize();
    window.addEventListener('resize', resize);
    return () => {
      window.removeEventListener('resize', resize);
      chart.dispose();
    };
  }, [rows]);
  return <div ref={ref} className="tq-telemetry-trend" style={{ height: 260 }} />;
}

/** Active-machine statistics from the desktop programs' anonymous heartbeats. */
export default function TelemetryStats() {
  const { message } = App.useApp();
  const [stats, setStats] = useState<Stats>({});
  const [loading, setLoading] = useState(false);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      setStats(((await getTelemetryStats()).data as Stats) ?? {});
    } catch (err) {
      message.error(errorText(err, '加载失败'));
    } finally {
      setLoading(false);
    }
  }, [message]);

  useEffect(() => {
    void load();
  }, [load]);

  const modeTag = (mode: string) => <Tag color={modeColor(mode)}>{modeLabel(mode)}</Tag>;

  return (
    <div className="tq-telemetry-stats">
      <Row justify="space-between" align="middle" className="tq-below-s">
        <Typography.Title level={4} className="tq-flush">
          活跃机器统计
        </Typography.Title>
        <Button icon={<ReloadOutlined />} loading={loading} onClick={() => void load()}>
          刷新
        </Button>
      </Row>
      <Typography.Paragraph type="secondary">
        数据来源：桌面客户端匿名心跳上报（每 30 分钟一次）。machine_id 为 SHA-256(MAC) 不可逆哈希，不含任何用户信息。
        {stats.generated_at ? (
          <span style={{ marginLeft: 8 }}>· 生成于 {showStamp('telemetry_stats', 'generated_at', stats.generated_at)}</span>
        ) : null}
      </Typography.Paragraph>
      <Row gutter={16}>
        <Col xs={24} md={8}>
          <Card loading={loading}>
            <Statistic title="近 24 小时活跃机器" value={stats.active_24h ?? 0} prefix={<DesktopOutlined />} />
          </Card>
        </Col>
        <Col xs={24} md={8}>
          <Card loading={loading}>
            <Statistic title="近 7 天活跃机器" value={stats.active_7d ?? 0} prefix={<DesktopOutlined />} />
          </Card>
        </Col>
        <Col xs={24} md={8}>
          <Card loading={loading}>
            <Statistic title="近 30 天活跃机器" value={stats.active_30d ?? 0} prefix={<CloudOutlined />} />
          </Card>
        </Col>
      </Row>
      <Card title="近 30 天活跃机器趋势" className="tq-above-l">
        {stats.daily_30d && stats.daily_30d.length > 0 ? <TrendChart rows={stats.daily_30d} /> : <Empty description="暂无数据" />}
      </Card>
      <Row gutter={16} className="tq-above-l">
        <Col xs={24} md={10}>
          <Card title="按版本类型分布 (近 30 天)">
            <Table
              rowKey={(r) => r.app_mode}
              size="small"
              pagination={false}
              dataSource={stats.by_mode_30d ?? []}
              locale={{ emptyText: '暂无数据' }}
              columns={[
                { title: '版本', dataIndex: 'app_mode', render: (v: string) => modeTag(v) },
                { title: '活跃机器数', dataIndex: 'count', align: 'right' },
              ]}
            />
          </Card>
        </Col>
        <Col xs={24} md={14}>
          <Card title="按客户端版本号分布 (Top 20, 近 30 天)">
            <Table
              rowKey={(r) => r.client_version}
              size="small"
              pagination={false}
              scroll={{ y: 360 }}
              dataSource={stats.by_version_30d ?? []}
              locale={{ emptyText: '暂无数据' }}
              columns={[
                {
                  title: '版本号',
                  dataIndex: 'client_version',
                  render: (v: string) => <Typography.Text code>{v || '(unknown)'}</Typography.Text>,
                },
                { title: '活跃机器数', dataIndex: 'count', align: 'right' },
              ]}
            />
          </Card>
        </Col>
      </Row>
    </div>
  );
}
