import { useCallback, useEffect, useState } from 'react';
import { App, Button, Descriptions, Modal, Select, Space, Table, Tabs, Tag, Tooltip, Typography } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import { FireOutlined } from '@ant-design/icons';
import { errorText } from '../../api/errors';
import { getCrash, listCrashes, listCrashGroups } from '../../api/platform';
import { itemsOf } from '../../components/usePagedList';
import { countColor, modeColor, shortMachineId, sourceColor, type CrashGroup, type CrashRow } from './telemetryLogic';
import { showStamp } from '../../utils/time';

const PERIODS = [
  { value: 1, label: '最近 1 天' },
  { value: 7, label: '最近 7 天' },
  { value: 30, label: '最近 30 天' },
  { value: 90, label: '最近 90 天' },
];

const sourceTag = (v: string) => <Tag color={sourceColor(v)}>{v}</Tag>;
const modeTag = (v: string) => (v ? <Tag color={modeColor(v)}>{v}</Tag> : '-');
const dash = (v: string | undefined) => v || '-';

/** Crash reports of the clients: grouped by fingerprint, and the raw records. */
export default function TelemetryCrashes() {
  const { message } = App.useApp();
  const [days, setDays] = useState(7);
  const [tab, setTab] = useState<'groups' | 'records'>('groups');
  const [groups, setGroups] = useState<CrashGroup[]>([]);
  const [rows, setRows] = useState<CrashRow[]>([]);
  const [total, setTotal] = useState(0);
  const [page, setPage] = useState(1);
  const [pageSize, setPageSize] = useState(50);
  const [loading, setLoading] = useState(false);
  const [detail, setDetail] = useState<{ open: boolean; row?: CrashRow; loading: boolean }>({
    open: false,
    loading: false,
  });

  const loadGroups = useCallback(
    async (d: number) => {
      setLoading(true);
      try {
        setGroups(itemsOf((await listCrashGroups({ days: d, limit: 100 })).data as { items: CrashGroup[] }));
      } catch (err) {
        message.error(errorText(err, '加载崩溃聚合失败'));
      } finally {
        setLoading(false);
      }
    },
    [message],
  );

  const loadRecords = useCallback(
    async (d: number, p: number, size: number) => {
      setLoading(true);
      try {
        const data = (await listCrashes({ days: d, page: p, page_size: size })).data as {
          items: CrashRow[];
          total: number;
        };
        setRows(itemsOf(data));
        setTotal(Number(data?.total ?? 0));
        setPage(p);
        setPageSize(size);
      } catch (err) {
        message.error(errorText(err, '加载崩溃记录失败'));
      } finally {
        setLoading(false);
      }
    },
    [message],
  );

  // Opening a tab or changing the period loads that tab from its first page.
  useEffect(() => {
    if (tab === 'groups') void loadGroups(days);
    else void loadRecords(days, 1, pageSize);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [tab, days]);

  const refresh = () => {
    if (tab === 'groups') void loadGroups(days);
    else void loadRecords(days, page, pageSize);
  };

  const openDetail = async (id: string) => {
    setDetail({ open: true, loading: true });
    try {
      setDetail({ open: true, loading: false, row: (await getCrash(id)).data as CrashRow });
    } catch (err) {
      message.error(errorText(err, '加载崩溃详情失败'));
      setDetail((d) => ({ ...d, loading: false }));
    }
  };

  const groupColumns: ColumnsType<CrashGroup> = [
    {
      title: '错误类型',
      dataIndex: 'err_type',
      render: (v: string, r) => (
        <Space size={4}>
          {sourceTag(r.source)}
          <Typography.Text strong>{v || '-'}</Typography.Text>
        </Space>
      ),
    },
    {
      title: '错误信息',
      dataIndex: 'message',
      ellipsis: { showTitle: false },
      render: (v: string) => (
        <Tooltip title={v}>
          <span>{dash(v)}</span>
        </Tooltip>
      ),
    },
    {
      title: 'fingerprint',
      dataIndex: 'fingerprint',
      render: (v: string) => <Typography.Text code>{(v || '').slice(0, 10)}</Typography.Text>,
    },
    {
      title: '次数',
      dataIndex: 'count',
      sorter: (a, b) => a.count - b.count,
      render: (v: number) => (
        <Tag color={countColor(v)} className="tq-crash-count">
          {v}
        </Tag>
      ),
    },
    { title: '机器数', dataIndex: 'machines' },
    {
      title: '最近时间',
      dataIndex: 'last_seen',
      render: (v: string) => <Typography.Text type="secondary">{showStamp('telemetry_crash', 'last_seen', v)}</Typography.Text>,
    },
  ];

  const recordColumns: ColumnsType<CrashRow> = [
    {
      title: '时间',
      dataIndex: 'created_at',
      render: (v: string) => <Typography.Text type="secondary">{showStamp('telemetry_crash', 'created_at', v)}</Typography.Text>,
    },
    { title: '来源', dataIndex: 'source', render: (v: string) => sourceTag(v) },
    {
      title: '模式 / 版本',
      key: 'mode',
      render: (_: unknown, r) => (
        <div>
          <div>{modeTag(r.app_mode)}</div>
          <Typography.Text type="secondary">{r.client_version}</Typography.Text>
        </div>
      ),
    },
    { title: '错误类型', dataIndex: 'err_type', render: (v: string) => dash(v) },
    {
      title: '错误信息',
      dataIndex: 'message',
      ellipsis: { showTitle: false },
      render: (v: string) => (
        <Tooltip title={v}>
          <span>{dash(v)}</span>
        </Tooltip>
      ),
    },
    { title: '机器', dataIndex: 'machine_id', render: (v: string) => (v ? shortMachineId(v) : '-') },
    {
      title: '操作',
      key: 'op',
      render: (_: unknown, r) => (
        <Button type="link" size="small" onClick={() => void openDetail(r.id)}>
          详情
        </Button>
      ),
    },
  ];

  const row = detail.row;
  return (
    <div className="tq-telemetry-crashes">
      <Typography.Title level={4}>崩溃日志</Typography.Title>
      <Typography.Paragraph type="secondary">
        匿名收集客户端运行时未捕获错误（Web 端 / 桌面 EXE）。仅保留最近 90 天数据。
      </Typography.Paragraph>
      <Space className="tq-below-m">
        <span>时间范围：</span>
        <Select className="tq-crash-period" value={days} options={PERIODS} style={{ width: 140 }} onChange={setDays} />
        <Button onClick={refresh}>刷新</Button>
      </Space>
      <Tabs
        activeKey={tab}
        onChange={(k) => setTab(k as 'groups' | 'records')}
        items={[
          {
            key: 'groups',
            label: (
              <span>
                <FireOutlined /> 错误聚合 ({groups.length})
              </span>
            ),
            children: (
              <Table<CrashGroup>
                rowKey={(r) => r.fingerprint || '(none)'}
                size="small"
                loading={loading}
                dataSource={groups}
                columns={groupColumns}
                pagination={false}
              />
            ),
          },
          {
            key: 'records',
            label: <span>原始记录 ({total})</span>,
            children: (
              <Table<CrashRow>
                rowKey="id"
                size="small"
                loading={loading}
                dataSource={rows}
                columns={recordColumns}
                pagination={{
                  current: page,
                  pageSize,
                  total,
                  pageSizeOptions: [20, 50, 100, 200],
                  showSizeChanger: true,
                  onChange: (p, size) => void loadRecords(days, p, size),
                }}
              />
            ),
          },
        ]}
      />
      <Modal
        title="崩溃详情"
        width={860}
        open={detail.open}
        footer={null}
        onCancel={() => setDetail({ open: false, loading: false })}
      >
        {detail.loading || !row ? (
          <Typography.Text type="secondary">加载中…</Typography.Text>
        ) : (
          <>
            <Descriptions bordered size="small" column={2}>
              <Descriptions.Item label="时间">{showStamp('telemetry_crash', 'created_at', row.created_at)}</Descriptions.Item>
              <Descriptions.Item label="来源">{sourceTag(row.source)}</Descriptions.Item>
              <Descriptions.Item label="模式">{modeTag(row.app_mode)}</Descriptions.Item>
              <Descriptions.Item label="客户端版本">{dash(row.client_version)}</Descriptions.Item>
              <Descriptions.Item label="操作系统">{dash(row.os)}</Descriptions.Item>
              <Descriptions.Item label="IP">{dash(row.ip)}</Descriptions.Item>
              <Descriptions.Item label="机器号" span={2}>
                {dash(row.machine_id)}
              </Descriptions.Item>
              <Descriptions.Item label="fingerprint" span={2}>
                {dash(row.fingerprint)}
              </Descriptions.Item>
              <Descriptions.Item label="URL" span={2}>
                {dash(row.url)}
              </Descriptions.Item>
              <Descriptions.Item label="UA" span={2}>
                <Typography.Text type="secondary" className="tq-small-text">
                  {dash(row.user_agent)}
                </Typography.Text>
              </Descriptions.Item>
              <Descriptions.Item label="错误类型" span={2}>
                {dash(row.err_type)}
              </Descriptions.Item>
              <Descriptions.Item label="错误信息" span={2}>
                {dash(row.message)}
              </Descriptions.Item>
            </Descriptions>
            <Typography.Title level={5} className="tq-above-l">
              调用栈
            </Typography.Title>
            <pre
              className="tq-crash-stack tq-well"
              style={{ maxHeight: 360 }}
            >
              {row.stack || '(无调用栈)'}
            </pre>
          </>
        )}
      </Modal>
    </div>
  );
}
