import { useCallback, useEffect, useMemo, useState } from 'react';
import { App, Button, Card, Form, Input, Modal, Space, Table, Tag, Tooltip, Typography } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import { errorText } from '../../api/errors';
import { blockMachine, listBlocklist, listRecentMachines, unblockMachine } from '../../api/platform';
import { itemsOf } from '../../components/usePagedList';
import {
  modeColor,
  shortMachineId,
  type BlockedMachine,
  type RecentMachine,
} from './telemetryLogic';
import { stampCell } from '../../utils/time';

function MachineId({ id }: { id: string }) {
  if (!id) return null;
  return (
    <Tooltip title={id}>
      <Typography.Text copyable={{ text: id }} className="tq-machine-id">
        {shortMachineId(id)}
      </Typography.Text>
    </Tooltip>
  );
}

interface BlockForm {
  machine_id: string;
  reason?: string;
}

/** Blocked machines and the recently active ones they are picked from. */
export default function TelemetryBlocklist() {
  const { message, modal } = App.useApp();
  const [recent, setRecent] = useState<RecentMachine[]>([]);
  const [blocked, setBlocked] = useState<BlockedMachine[]>([]);
  const [loadingRecent, setLoadingRecent] = useState(false);
  const [loadingBlocked, setLoadingBlocked] = useState(false);
  const [dialog, setDialog] = useState<{ open: boolean; locked: boolean; machineId?: string }>({
    open: false,
    locked: false,
  });
  const [saving, setSaving] = useState(false);
  const [form] = Form.useForm<BlockForm>();

  const loadRecent = useCallback(async () => {
    setLoadingRecent(true);
    try {
      setRecent(itemsOf((await listRecentMachines({ days: 7, limit: 200 })).data as { items: RecentMachine[] }));
    } catch (err) {
      message.error(errorText(err, '加载近期机器失败'));
    } finally {
      setLoadingRecent(false);
    }
  }, [message]);

  const loadBlocked = useCallback(async () => {
    setLoadingBlocked(true);
    try {
      setBlocked(itemsOf((await listBlocklist({ page: 1, page_size: 200 })).data as { items: BlockedMachine[] }));
    } catch (err) {
      message.error(errorText(err, '加载黑名单失败'));
    } finally {
      setLoadingBlocked(false);
    }
  }, [message]);

  useEffect(() => {
    void loadRecent();
    void loadBlocked();
  }, [loadRecent, loadBlocked]);

  const blockedSet = useMemo(() => new Set(blocked.map((b) => b.machine_id)), [blocked]);

  const openBlock = (machineId?: string) => {
    setDialog({ open: true, locked: Boolean(machineId), machineId });
  };

  const submitBlock = async () => {
    const values = await form.validateFields();
    setSaving(true);
    try {
      await blockMachine(values.machine_id.trim(), values.reason ?? '');
      message.success('已拉黑');
      setDialog({ open: false, locked: false });
      void loadRecent();
      void loadBlocked();
    } catch (err) {
      message.error(errorText(err, '拉黑失败'));
    } finally {
      setSaving(false);
    }
  };

  const confirmUnblock = (id: string) => {
    modal.confirm({
      title: '解除拉黑',
      content: `确认要解除 ${shortMachineId(id)} 的拉黑吗？解除后该机器的下次心跳将重新计入统计。`,
      okText: '解除',
      okButtonProps: { danger: true },
      onOk: async () => {
        try {
          await unblockMachine(id);
          message.success('已解除');
          void loadBlocked();
        } catch (err) {
          message.error(errorText(err, '解除失败'));
        }
      },
    });
  };

  const recentColumns: ColumnsType<RecentMachine> = [
    { title: 'Machine ID', dataIndex: 'machine_id', render: (v: string) => <MachineId id={v} /> },
    {
      title: '版本类型',
      dataIndex: 'app_mode',
      render: (v: string) => (v ? <Tag color={modeColor(v)}>{v}</Tag> : '-'),
    },
    {
      title: '客户端版本',
      dataIndex: 'client_version',
      render: (v: string) => (v ? <Typography.Text code>{v}</Typography.Text> : '-'),
    },
    { title: 'OS', dataIndex: 'os', render: (v: string) => v || '-' },
    { title: 'IP', dataIndex: 'ip', render: (v: string) => v || '-' },
    { title: '心跳数', dataIndex: 'heartbeat_n', align: 'right' },
    { title: '最近活跃', dataIndex: 'last_seen', render: stampCell('telemetry_machine', 'last_seen') },
    {
      title: '操作',
      key: 'op',
      render: (_: unknown, r) =>
        blockedSet.has(r.machine_id) ? (
          <Tag color="red">已拉黑</Tag>
        ) : (
          <Button danger size="small" onClick={() => openBlock(r.machine_id)}>
            拉黑
          </Button>
        ),
    },
  ];

  const blockedColumns: ColumnsType<BlockedMachine> = [
    { title: 'Machine ID', dataIndex: 'machine_id', render: (v: string) => <MachineId id={v} /> },
    {
      title: '原因',
      dataIndex: 'reason',
      ellipsis: true,
      render: (v: string) => (v ? v : <Typography.Text type="secondary">—</Typography.Text>),
    },
    { title: '操作人 ID', dataIndex: 'created_by', align: 'right' },
    { title: '拉黑时间', dataIndex: 'created_at', render: stampCell('telemetry_blocklist', 'created_at') },
    {
      title: '操作',
      key: 'op',
      render: (_: unknown, r) => (
        <Button size="small" onClick={() => confirmUnblock(r.machine_id)}>
          解除
        </Button>
      ),
    },
  ];

  return (
    <div className="tq-telemetry-blocklist">
      <Typography.Title level={4}>机器黑名单</Typography.Title>
      <Typography.Paragraph type="secondary">
        拉黑后该 machine_id 的所有历史心跳会被立刻删除（自动从统计中剔除），后续心跳静默丢弃。
        客户端无任何感知，可用于排除内部测试机或盗版机器。
      </Typography.Paragraph>
      <Card title="近 7 天活跃机器" extra={<Button onClick={() => void loadRecent()}>刷新</Button>}>
        <Table<RecentMachine>
          rowKey="machine_id"
          size="small"
          loading={loadingRecent}
          dataSource={recent}
          columns={recentColumns}
          pagination={{ pageSize: 20, showSizeChanger: false }}
        />
      </Card>
      <Card
        title="黑名单"
        className="tq-above-l"
        extra={
          <Space>
            <Button onClick={() => void loadBlocked()}>刷新</Button>
            <Button type="primary" onClick={() => openBlock()}>
              手动拉黑
            </Button>
          </Space>
        }
      >
        <Table<BlockedMachine>
          rowKey="machine_id"
          size="small"
          loading={loadingBlocked}
          dataSource={blocked}
          columns={blockedColumns}
          pagination={{ pageSize: 20, showSizeChanger: false }}
        />
      </Card>
      <Modal
        title={dialog.locked ? '拉黑机器' : '手动拉黑'}
        open={dialog.open}
        okText="拉黑"
        okButtonProps={{ danger: true }}
        confirmLoading={saving}
        onOk={() => void submitBlock()}
        onCancel={() => setDialog({ open: false, locked: false })}
        destroyOnClose
      >
        <Form form={form} layout="vertical" preserve={false} initialValues={{ machine_id: dialog.machineId ?? '' }}>
          <Form.Item name="machine_id" label="Machine ID" rules={[{ required: true, message: '必填' }]}>
            <Input placeholder="sha256(MAC) 哈希值" disabled={dialog.locked} />
          </Form.Item>
          <Form.Item name="reason" label="原因">
            <Input.TextArea rows={3} maxLength={255} showCount placeholder="可选，便于以后审计" />
          </Form.Item>
        </Form>
      </Modal>
    </div>
  );
}
