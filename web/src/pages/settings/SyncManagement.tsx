import { CloudSyncOutlined, SyncOutlined, WarningOutlined } from '@ant-design/icons';
import { App, Button, Card, Input, Modal, Popconfirm, Select, Space, Table, Tag, Typography } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import { useCallback, useEffect, useState } from 'react';
import { errorText } from '../../api/errors';
import {
  deleteDevice,
  listConflicts,
  listDevices,
  registerDevice,
  triggerSync,
  updateDevice,
  type SyncConflict,
  type SyncDevice,
} from '../../api/sync';
import { rowsOf } from '../../components/usePagedList';
import { stampCell } from '../../utils/time';

const TYPE_NAMES: Record<string, string> = { pc: '电脑', tablet: '平板', mobile: '手机', h5: 'H5' };

const RESOLUTIONS: Record<string, { color: string; text: string }> = {
  remote_win: { color: 'blue', text: '云端优先' },
  local_win: { color: 'green', text: '本地优先' },
  merged: { color: 'orange', text: '合并' },
};

export default function SyncManagement() {
  const { message } = App.useApp();
  const [devices, setDevices] = useState<SyncDevice[]>([]);
  const [conflicts, setConflicts] = useState<SyncConflict[]>([]);
  const [loading, setLoading] = useState(false);
  const [triggering, setTriggering] = useState(false);
  const [registerOpen, setRegisterOpen] = useState(false);
  const [name, setName] = useState('');
  const [type, setType] = useState('pc');
  const [renaming, setRenaming] = useState<SyncDevice | null>(null);
  const [newName, setNewName] = useState('');

  const loadDevices = useCallback(async () => {
    setLoading(true);
    try {
      setDevices(rowsOf((await listDevices()).data));
    } catch (err) {
      console.warn('load sync devices failed', err);
      message.warning('获取设备列表失败');
    } finally {
      setLoading(false);
    }
  }, [message]);

  const loadConflicts = useCallback(async () => {
    try {
      setConflicts(rowsOf((await listConflicts()).data?.items));
    } catch {
      message.warning('获取冲突列表失败');
    }
  }, [message]);

  useEffect(() => {
    void loadDevices();
    void loadConflicts();
  }, [loadDevices, loadConflicts]);

  const trigger = async () => {
    setTriggering(true);
    try {
      await triggerSync();
      message.success('同步已触发');
      setTimeout(() => void loadDevices(), 2000);
    } catch (err) {
      message.error(errorText(err, '触发失败'));
    } finally {
      setTriggering(false);
    }
  };

  const register = async () => {
    const trimmed = name.trim();
    if (!trimmed) {
      message.warning('请输入设备名称');
      return;
    }
    try {
      await registerDevice({ device_name: trimmed, device_type: type });
      message.success('设备注册成功');
      setRegisterOpen(false);
      setName('');
      void loadDevices();
    } catch (err) {
      message.error(errorText(err, '注册失败'));
    }
  };

  const toggle = async (d: SyncDevice) => {
    const enable = d.status !== 1;
    try {
      await updateDevice(d.id, { device_name: d.device_name, device_type: d.device_type, status: enable ? 1 : 0 });
      message.success(enable ? '已启用' : '已停用');
      void loadDevices();
    } catch (err) {
      message.error(errorText(err, '操作失败'));
    }
  };

  const rename = async () => {
    if (!renaming) return;
    const trimmed = newName.trim();
    if (!trimmed) {
      message.warning('请输入设备名称');
      return;
    }
    try {
      await updateDevice(renaming.id, {
        device_name: trimmed,
        device_type: renaming.device_type,
        status: renaming.status,
      });
      message.success('已重命名');
      setRenaming(null);
      void loadDevices();
    } catch (err) {
      message.error(errorText(err, '操作失败'));
    }
  };

  const remove = async (d: SyncDevice) => {
    try {
      await deleteDevice(d.id);
      message.success('已删除');
      void loadDevices();
    } catch (err) {
      message.error(errorText(err, '删除失败'));
    }
  };

  const deviceColumns: ColumnsType<SyncDevice> = [
    { title: '设备ID', dataIndex: 'device_id', render: (v: string) => <Typography.Text code>{v}</Typography.Text> },
    {
      title: '设备名称',
      dataIndex: 'device_name',
      sorter: (a, b) => (a.device_name ?? '').localeCompare(b.device_name ?? ''),
    },
    { title: '类型', dataIndex: 'device_type', render: (v: string) => TYPE_NAMES[v] ?? v },
    {
      title: '状态',
      dataIndex: 'status',
      render: (v: number) => (v === 1 ? <Tag color="green">活跃</Tag> : <Tag>停用</Tag>),
    },
    {
      title: '上次同步',
      dataIndex: 'last_sync_at',
      render: stampCell('sync_device', 'last_sync_at'),
      sorter: (a, b) => (a.last_sync_at ?? '').localeCompare(b.last_sync_at ?? ''),
    },
    { title: '已同步版本', dataIndex: 'last_version' },
    {
      title: '操作',
      key: 'op',
      render: (_, d) => (
        <Space size="small">
          <Button
            size="small"
            onClick={() => {
              setRenaming(d);
              setNewName(d.device_name ?? '');
            }}
          >
            重命名
          </Button>
          <Button size="small" onClick={() => void toggle(d)}>
            {d.status === 1 ? '停用' : '启用'}
          </Button>
          <Popconfirm title="确定删除该设备？" onConfirm={() => remove(d)}>
            <Button size="small" danger>
              删除
            </Button>
          </Popconfirm>
        </Space>
      ),
    },
  ];

  const conflictColumns: ColumnsType<SyncConflict> = [
    { title: '表名', dataIndex: 'table_name', sorter: (a, b) => a.table_name.localeCompare(b.table_name) },
    { title: '记录ID', dataIndex: 'record_id' },
    {
      title: '解决策略',
      dataIndex: 'resolution',
      render: (v: string) => {
        const r = RESOLUTIONS[v];
        return r ? <Tag color={r.color}>{r.text}</Tag> : <Tag>{v}</Tag>;
      },
    },
    { title: '解决时间', dataIndex: 'resolved_at', render: stampCell('sync_conflict', 'resolved_at') },
    {
      title: '发生时间',
      dataIndex: 'created_at',
      sorter: (a, b) => (a.created_at ?? '').localeCompare(b.created_at ?? ''),
      render: stampCell('sync_conflict', 'created_at'),
    },
  ];

  return (
    <Space direction="vertical" className="tq-stack" size="middle">
      <Card
        title={
          <Space>
            <CloudSyncOutlined />
            设备管理
          </Space>
        }
        extra={
          <Space>
            <Button icon={<SyncOutlined spin={triggering} />} onClick={() => void trigger()}>
              触发同步
            </Button>
            <Button type="primary" onClick={() => setRegisterOpen(true)}>
              注册设备
            </Button>
          </Space>
        }
      >
        <Table<SyncDevice>
          className="tq-sync-devices"
          rowKey="id"
          size="small"
          columns={deviceColumns}
          dataSource={devices}
          loading={loading}
          pagination={false}
        />
      </Card>
      <Card
        title={
          <Space>
            <WarningOutlined />
            冲突日志
          </Space>
        }
      >
        <Table<SyncConflict>
          className="tq-sync-conflicts"
          rowKey="id"
          size="small"
          columns={conflictColumns}
          dataSource={conflicts}
          pagination={{ pageSize: 10 }}
        />
      </Card>
      <Modal title="注册新设备" open={registerOpen} onOk={() => void register()} onCancel={() => setRegisterOpen(false)}>
        <Space direction="vertical" className="tq-stack">
          <span>设备名称</span>
          <Input placeholder="如：收银台1" value={name} onChange={(e) => setName(e.target.value)} />
          <span>设备类型</span>
          <Select
            style={{ width: '100%' }}
            value={type}
            onChange={setType}
            options={[
              { value: 'pc', label: '电脑' },
              { value: 'tablet', label: '平板' },
              { value: 'mobile', label: '手机' },
            ]}
          />
        </Space>
      </Modal>
      <Modal title="重命名设备" open={renaming !== null} onOk={() => void rename()} onCancel={() => setRenaming(null)}>
        <Input placeholder="设备名称" value={newName} onChange={(e) => setNewName(e.target.value)} />
      </Modal>
    </Space>
  );
}
