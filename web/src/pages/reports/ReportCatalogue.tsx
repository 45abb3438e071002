import {
  AccountBookOutlined,
  AppstoreOutlined,
  BarChartOutlined,
  DatabaseOutlined,
  RightOutlined,
  ShoppingCartOutlined,
  ShoppingOutlined,
  TeamOutlined,
  DesktopOutlined,
} from '@ant-design/icons';
import { Card, Empty, Input, Tabs, Tag, Typography } from 'antd';
import { useState, type ReactNode } from 'react';
import { useNavigate } from 'react-router-dom';
import { CATALOGUE, REPORT_COUNT, filterCatalogue } from './catalogue';

const ICONS: Record<string, ReactNode> = {
  sales: <ShoppingCartOutlined />,
  purchase: <ShoppingOutlined />,
  inventory: <DatabaseOutlined />,
  finance: <AccountBookOutlined />,
  pos: <DesktopOutlined />,
  member: <TeamOutlined />,
};

export default function ReportCatalogue() {
  const navigate = useNavigate();
  const [search, setSearch] = useState('');
  const [tab, setTab] = useState('all');
  const searching = search.trim() !== '';
  const groups = filterCatalogue(search, tab);

  const tabs = [
    { key: 'all', label: <span><AppstoreOutlined /> 全部 ({REPORT_COUNT})</span> },
    ...CATALOGUE.map((g) => ({
      key: g.key,
      label: (
        <span>
          {ICONS[g.key]} {g.name} ({g.reports.length})
        </span>
      ),
    })),
  ];

  return (
    <div className="tq-report-catalogue">
      <Typography.Title level={3} className="tq-above-0">
        <BarChartOutlined /> 报表中心
      </Typography.Title>
      <Typography.Paragraph type="secondary">
        按业务分类查看所有数据报表，支持自定义筛选与导出 Excel。共 {REPORT_COUNT} 张报表，分 6 大类。
      </Typography.Paragraph>
      <Input.Search
        allowClear
        placeholder="搜索报表名称或描述"
        value={search}
        onChange={(e) => setSearch(e.target.value)}
        style={{ maxWidth: 360, marginBottom: 12 }}
      />
      <Tabs activeKey={searching ? 'all' : tab} onChange={setTab} items={tabs} />
      {groups.length === 0 ? (
        <Empty description="未找到匹配的报表" />
      ) : (
        groups.map((g) => (
          <Card
            key={g.key}
            className="tq-below-l"
            title={
              <span style={{ color: g.color }}>
                {ICONS[g.key]} {g.name} <Tag color={g.color}>{g.reports.length} 张</Tag>
              </span>
            }
          >
            <div style={{ display: 'grid', gridTemplateColumns: 'repeat(auto-fill, minmax(260px, 1fr))', gap: 12 }}>
              {g.reports.map((r) => (
                <Card
                  key={r.route}
                  hoverable
                  size="small"
                  data-testid={`tq-report-card-${r.route}`}
                  onClick={() => navigate(r.route)}
                >
                  <div style={{ display: 'flex', justifyContent: 'space-between', alignItems: 'center' }}>
                    <div>
                      <Typography.Text strong>{r.name}</Typography.Text>
                      {r.hot && (
                        <Tag color="red" style={{ marginLeft: 8 }}>
                          常用
                        </Tag>
                      )}
                      <div>
                        <Typography.Text type="secondary">{r.desc}</Typography.Text>
                      </div>
                    </div>
                    <RightOutlined />
                  </div>
                </Card>
              ))}
            </div>
          </Card>
        ))
      )}
    </div>
  );
}
