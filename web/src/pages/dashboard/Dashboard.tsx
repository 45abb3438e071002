import {
  AppstoreOutlined,
  BarChartOutlined,
  CloseOutlined,
  ContainerOutlined,
  DatabaseOutlined,
  DesktopOutlined,
  DollarOutlined,
  ExportOutlined,
  FileOutlined,
  ImportOutlined,
  PlusOutlined,
  SettingOutlined,
  ShoppingCartOutlined,
  SwapOutlined,
  TeamOutlined,
  UserOutlined,
} from '@ant-design/icons';
import { App, Card, Col, Form, Input, Modal, Row, Select, Spin, Tooltip, Typography } from 'antd';
import { useEffect, useState, type ReactNode } from 'react';
import { useNavigate } from 'react-router-dom';
import { posLauncher } from '../../desktop/runtime';
import UpgradeBanner from '../../desktop/UpgradeBanner';
import { formatMoney } from '../../utils/format';
import { getDashboard, type DashboardData } from '../reports/reportApi';
import {
  COLORS,
  ICON_KEYS,
  PAGE_CHOICES,
  barWidth,
  dateLine,
  greeting,
  loadShortcuts,
  saveShortcuts,
  type Shortcut,
} from './shortcuts';
import { TONE } from '../../utils/tones';

const ICONS: Record<string, ReactNode> = {
  import: <ImportOutlined />,
  export: <ExportOutlined />,
  cart: <ShoppingCartOutlined />,
  dollar: <DollarOutlined />,
  bar: <BarChartOutlined />,
  app: <AppstoreOutlined />,
  container: <ContainerOutlined />,
  team: <TeamOutlined />,
  database: <DatabaseOutlined />,
  desktop: <DesktopOutlined />,
  user: <UserOutlined />,
  file: <FileOutlined />,
  setting: <SettingOutlined />,
  swap: <SwapOutlined />,
};
const iconOf = (key: string) => ICONS[key] ?? ICONS.app;
const RANK_COLORS = ['#1677ff', '#2f9e44', '#e8852e'];

function Figure({ label, value, unit, color }: { label: string; value: ReactNode; unit: string; color?: string }) {
  return (
    <Card size="small">
      <Typography.Text type="secondary">{label}</Typography.Text>
      <div className="tq-dashboard-figure" data-label={label} style={{ fontSize: 26, fontWeight: 600, color }}>
        {value} <span style={{ fontSize: 14, fontWeight: 400 }}>{unit}</span>
      </div>
    </Card>
  );
}

interface Draft {
  label: string;
  path?: string;
  icon: string;
  color: string;
}
const EMPTY_DRAFT: Draft = { label: '', path: undefined, icon: 'app', color: '#1677ff' };

export default function Dashboard() {
  const { message } = App.useApp();
  const navigate = useNavigate();
  const [data, setData] = useState<DashboardData | null>(null);
  const [loading, setLoading] = useState(true);
  const [shortcuts, setShortcuts] = useState<Shortcut[]>(() => loadShortcuts());
  const [editing, setEditing] = useState(false);
  const [adding, setAdding] = useState(false);
  const [draft, setDraft] = useState<Draft>(EMPTY_DRAFT);

  useEffect(() => {
    let alive = true;
    getDashboard()
      .then((r) => alive && setData(r.data))
      .catch(() => {
        if (alive) message.error('看板数据加载失败');
      })
      .finally(() => alive && setLoading(false));
    return () => {
      alive = false;
    };
  }, [message]);

  const update = (list: Shortcut[]) => {
    setShortcuts(list);
    saveShortcuts(list);
  };

  const open = (s: Shortcut) => {
    if (editing) return;
    if (s.path === '/pos/cashier') void posLauncher(navigate);
    else navigate(s.path);
  };

  const confirmAdd = () => {
    const label = draft.label.trim();
    if (!label) return void message.warning('请填写名称');
    if (!draft.path) return void message.warning('请选择功能页面');
    update([...shortcuts, { label, path: draft.path, icon: draft.icon, color: draft.color }]);
    setDraft(EMPTY_DRAFT);
    setAdding(false);
  };

  if (loading) {
    return (
      <div style={{ display: 'flex', justifyContent: 'center', padding: 80 }}>
        <Spin size="large" />
      </div>
    );
  }

  const now = new Date();
  const trend = data?.sales_trend;
  const trendLabels = (trend?.labels ?? []).slice(0, 7);
  const trendSeries = trend?.series ?? [];
  const topLabels = (data?.top_products?.labels ?? []).slice(0, 5);
  const topValues = data?.top_products?.series?.[0]?.data ?? [];
  const warnings = data?.stock_warnings ?? 0;

  return (
    <div className="tq-dashboard">
      <UpgradeBanner />
      <Typography.Title level={3} className="tq-above-0">
        {greeting(now.getHours())}
      </Typography.Title>
      <Typography.Paragraph type="secondary">{dateLine(now)}</Typography.Paragraph>

      <Row gutter={[16, 16]}>
        <Col xs={12} md={6}>
          <Figure label="今日销售额" value={formatMoney(data?.today_sales ?? 0)} unit="元" />
        </Col>
        <Col xs={12} md={6}>
          <Figure label="今日订单" value={data?.today_orders ?? 0} unit="单" />
        </Col>
        <Col xs={12} md={6}>
          <Figure label="客单价" value={formatMoney(data?.today_avg_ticket ?? 0)} unit="元" />
        </Col>
        <Col xs={12} md={6}>
          <Figure label="库存预警" value={warnings} unit="件" color={warnings > 0 ? TONE.warning : 'var(--tq-faint)'} />
        </Col>
      </Row>

      <Card
        title="快捷操作"
        className="tq-above-l"
        extra={
          <Typography.Link onClick={() => setEditing((e) => !e)}>{editing ? '完成' : '编辑'}</Typography.Link>
        }
      >
        <div style={{ display: 'flex', flexWrap: 'wrap', gap: 12 }}>
          {shortcuts.map((s, i) => (
            <div
              key={`${s.path}-${i}`}
              className="tq-shortcut"
              role="button"
              onClick={() => open(s)}
              style={{ width: 96, textAlign: 'center', cursor: editing ? 'default' : 'pointer', position: 'relative' }}
            >
              <div style={{ fontSize: 28, color: s.color }}>{iconOf(s.icon)}</div>
              <div>{s.label}</div>
              {editing && (
                <Tooltip title="移除">
                  <CloseOutlined
                    aria-label="移除"
                    style={{ position: 'absolute', top: 0, right: 8, color: TONE.price }}
                    onClick={(e) => {
                      e.stopPropagation();
                      update(shortcuts.filter((_, k) => k !== i));
                    }}
                  />
                </Tooltip>
              )}
            </div>
          ))}
          <div
            className="tq-shortcut"
            role="button"
            onClick={() => setAdding(true)}
            style={{ width: 96, textAlign: 'center', cursor: 'pointer' }}
          >
            <div style={{ fontSize: 28, color: 'var(--tq-faint)' }}>
              <PlusOutlined />
            </div>
            <div>添加</div>
          </div>
        </div>
      </Card>

      <Row gutter={[16, 16]} className="tq-above-l">
        <Col xs={24} md={14}>
          <Card title="销售趋势">
            {trendLabels.length === 0 ? (
              <Typography.Text type="secondary">暂无销售数据</Typography.Text>
            ) : (
              <table className="tq-trend-table" style={{ width: '100%' }}>
                <thead>
                  <tr>
                    <th style={{ textAlign: 'left' }}>日期</th>
                    {trendSeries.map((s) => (
                      <th key={s.name} style={{ textAlign: 'right' }}>
                        {s.name}
                      </th>
                    ))}
                  </tr>
                </thead>
                <tbody>
                  {trendLabels.map((label, i) => (
                    <tr key={label}>
                      <td>{label}</td>
                      {trendSeries.map((s) => (
                        <td key={s.name} style={{ textAlign: 'right' }}>
                          {formatMoney(s.data?.[i] ?? 0)}
                        </td>
                      ))}
                    </tr>
                  ))}
                </tbody>
              </table>
            )}
          </Card>
        </Col>
        <Col xs={24} md={10}>
          <Card title="热销商品 TOP5">
            {topLabels.length === 0 ? (
              <Typography.Text type="secondary">暂无数据</Typography.Text>
            ) : (
              topLabels.map((name, i) => (
                <div key={`${name}-${i}`} className="tq-top-product tq-below-s">
                  <div style={{ display: 'flex', justifyContent: 'space-between' }}>
                    <span>
                      <span
                        style={{
                          display: 'inline-block',
                          width: 20,
                          textAlign: 'center',
                          borderRadius: 4,
                          marginRight: 8,
                          color: 'var(--tq-on-dark)',
                          background: RANK_COLORS[i] ?? '#bbb',
                        }}
                      >
                        {i + 1}
                      </span>
                      {name}
                    </span>
                    <span>{formatMoney(topValues[i] ?? 0)}</span>
                  </div>
                  <div style={{ background: 'var(--tq-track)', height: 6, borderRadius: 3 }}>
                    <div
                      style={{
                        width: `${barWidth(topValues[i] ?? 0, topValues[0] ?? 0)}%`,
                        background: RANK_COLORS[i] ?? '#bbb',
                        height: 6,
                        borderRadius: 3,
                      }}
                    />
                  </div>
                </div>
              ))
            )}
          </Card>
        </Col>
      </Row>

      <Modal title="添加快捷功能" open={adding} onOk={confirmAdd} onCancel={() => setAdding(false)} destroyOnClose>
        <Form layout="vertical">
          <Form.Item label="名称">
            <Input
              placeholder="如: 盘点管理"
              value={draft.label}
              onChange={(e) => setDraft({ ...draft, label: e.target.value })}
            />
          </Form.Item>
          <Form.Item label="功能">
            <Select
              showSearch
              optionFilterProp="label"
              placeholder="选择功能页面"
              value={draft.path}
              options={PAGE_CHOICES.map((p) => ({ value: p.path, label: p.label }))}
              onChange={(path) => {
                const page = PAGE_CHOICES.find((p) => p.path === path);
                setDraft((d) => ({
                  ...d,
                  path,
                  icon: page?.icon ?? d.icon,
                  label: d.label ? d.label : (page?.label ?? ''),
                }));
              }}
            />
          </Form.Item>
          <Form.Item label="图标">
            <Select
              value={draft.icon}
              onChange={(icon) => setDraft({ ...draft, icon })}
              options={ICON_KEYS.map((k) => ({ value: k, label: <span>{iconOf(k)} {k}</span> }))}
            />
          </Form.Item>
          <Form.Item label="颜色">
            <Select
              value={draft.color}
              onChange={(color) => setDraft({ ...draft, color })}
              options={COLORS.map((c) => ({ value: c, label: <span style={{ color: c }}>■ {c}</span> }))}
            />
          </Form.Item>
          <div style={{ textAlign: 'center' }}>
            <div style={{ fontSize: 28, color: draft.color }}>{iconOf(draft.icon)}</div>
            <div>{draft.label || '预览'}</div>
          </div>
        </Form>
      </Modal>
    </div>
  );
}
