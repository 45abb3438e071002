import { App, Button, Card, Form, Input, Modal, Popconfirm, Space, Switch, Table, Tag, Typography } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import { useCallback, useEffect, useState } from 'react';
import { errorText } from '../../api/errors';
import { createWarehouse, deleteWarehouse, listWarehouses, updateWarehouse, type Warehouse } from '../../api/warehouse';
import { ActiveTag, orDash } from '../../components/tags';
import { rowsOf } from '../../components/usePagedList';
import { saveWarehouse, type WarehouseFormValues } from './masterLogic';

export default function Warehouses() {
  const { message } = App.useApp();
  const [rows, setRows] = useState<Warehouse[]>([]);
  const [loading, setLoading] = useState(false);
  const [editing, setEditing] = useState<Warehouse | null>(null);
  const [open, setOpen] = useState(false);
  const [saving, setSaving] = useState(false);
  const [form] = Form.useForm<WarehouseFormValues>();

  const load = useCallback(async () => {
    setLoading(true);
    try {
      setRows(rowsOf((await listWarehouses()).data));
    } catch (err) {
      message.error(errorText(err, '加载失败'));
    } finally {
      setLoading(false);
    }
  }, [message]);

  useEffect(() => {
    void load();
  }, [load]);

  const openForm = (row: Warehouse | null) => {
    setEditing(row);
    form.resetFields();
    form.setFieldsValue(
      row
        ? {
            warehouse_code: row.warehouse_code,
            warehouse_name: row.warehouse_name,
            address: row.address ?? '',
            is_default: Number(row.is_default) === 1,
            is_active: Number(row.is_active) === 1,
          }
        : { is_default: false, is_active: true },
    );
    setOpen(true);
  };

  const save = async () => {
    let v: WarehouseFormValues;
    try {
      v = await form.validateFields();
    } catch {
      return;
    }
    setSaving(true);
    try {
      await saveWarehouse(editing, v, { create: createWarehouse, update: updateWarehouse });
      message.success(editing ? '更新成功' : '创建成功');
      setOpen(false);
      void load();
    } catch (err) {
      message.error(errorText(err, '保存失败'));
      void load();
    } finally {
      setSaving(false);
    }
  };

  const remove = async (w: Warehouse) => {
    try {
      await deleteWarehouse(w.id);
      message.success('删除成功');
      void load();
    } catch (err) {
      message.error(errorText(err, '删除失败'));
    }
  };

  const columns: ColumnsType<Warehouse> = [
    { title: '仓库编码', dataIndex: 'warehouse_code' },
    {
      title: '仓库名称',
      dataIndex: 'warehouse_name',
      sorter: (a, b) => a.warehouse_name.localeCompare(b.warehouse_name, 'zh-CN'),
    },
    { title: '地址', dataIndex: 'address', render: orDash },
    { title: '默认', dataIndex: 'is_default', render: (v) => (Number(v) === 1 ? <Tag color="blue">默认</Tag> : '-') },
    { title: '状态', dataIndex: 'is_active', render: (v) => <ActiveTag value={v} /> },
    {
      title: '操作',
      key: 'op',
      render: (_, w) => (
        <Space size="small">
          <Button type="link" size="small" onClick={() => openForm(w)}>
            编辑
          </Button>
          <Popconfirm title={`确认删除仓库「${w.warehouse_name}」？`} onConfirm={() => remove(w)}>
            <Button type="link" size="small" danger>
              删除
            </Button>
          </Popconfirm>
        </Space>
      ),
    },
  ];

  return (
    <Card>
      <Space style={{ marginBottom: 16, width: '100%', justifyContent: 'space-between' }}>
        <Typography.Title level={4} style={{ margin: 0 }}>
          仓库管理
        </Typography.Title>
        <Button type="primary" onClick={() => openForm(null)}>
          新增仓库
        </Button>
      </Space>
      <Table<Warehouse> rowKey="id" size="middle" columns={columns} dataSource={rows} loading={loading} pagination={false} />
      <Modal
        open={open}
        title={editing ? '编辑仓库' : '新增仓库'}
        onCancel={() => setOpen(false)}
        onOk={save}
        confirmLoading={saving}
        forceRender
      >
        <Form form={form} layout="vertical">
          <Form.Item label="仓库编码" name="warehouse_code">
            <Input disabled={!!editing} placeholder="留空自动生成" />
          </Form.Item>
          <Form.Item label="仓库名称" name="warehouse_name" rules={[{ required: true, message: '请输入' }]}>
            <Input />
          </Form.Item>
          <Form.Item label="地址" name="address">
            <Input />
          </Form.Item>
          <Space size="large">
            <Form.Item label="默认仓库" name="is_default" valuePropName="checked">
              <Switch />
            </Form.Item>
            <Form.Item label="启用" name="is_active" valuePropName="checked">
              <Switch />
            </Form.Item>
          </Space>
        </Form>
      </Modal>
    </Card>
  );
}
