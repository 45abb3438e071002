import { App, Button, Card, Form, Input, InputNumber, Modal, Popconfirm, Space, Switch, Table, Typography } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import { useCallback, useEffect, useState } from 'react';
import { errorText } from '../../api/errors';
import {
  createPaymentMethod,
  deletePaymentMethod,
  listPaymentMethods,
  updatePaymentMethod,
  type PaymentMethod,
} from '../../api/warehouse';
import { ActiveTag } from '../../components/tags';
import { rowsOf } from '../../components/usePagedList';
import { savePaymentMethod, type PaymentFormValues } from './masterLogic';

export default function PaymentMethods() {
  const { message } = App.useApp();
  const [rows, setRows] = useState<PaymentMethod[]>([]);
  const [loading, setLoading] = useState(false);
  const [editing, setEditing] = useState<PaymentMethod | null>(null);
  const [open, setOpen] = useState(false);
  const [saving, setSaving] = useState(false);
  const [form] = Form.useForm<PaymentFormValues>();

  const load = useCallback(async () => {
    setLoading(true);
    try {
      setRows(rowsOf((await listPaymentMethods()).data));
    } catch (err) {
      message.error(errorText(err, '加载失败'));
    } finally {
      setLoading(false);
    }
  }, [message]);

  useEffect(() => {
    void load();
  }, [load]);

  const openForm = (row: PaymentMethod | null) => {
    setEditing(row);
    form.resetFields();
    form.setFieldsValue(
      row
        ? {
            method_name: row.method_name,
            method_code: row.method_code,
            sort_order: Number(row.sort_order ?? 0),
            is_active: Number(row.is_active) === 1,
          }
        : { sort_order: 0, is_active: true },
    );
    setOpen(true);
  };

  const save = async () => {
    let v: PaymentFormValues;
    try {
      v = await form.validateFields();
    } catch {
      return;
    }
    setSaving(true);
    try {
      await savePaymentMethod(editing, v, { create: createPaymentMethod, update: updatePaymentMethod });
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

  const remove = async (m: PaymentMethod) => {
    try {
      await deletePaymentMethod(m.id);
      message.success('删除成功');
      void load();
    } catch (err) {
      message.error(errorText(err, '删除失败'));
    }
  };

  const columns: ColumnsType<PaymentMethod> = [
    {
      title: '支付名称',
      dataIndex: 'method_name',
      sorter: (a, b) => a.method_name.localeCompare(b.method_name, 'zh-CN'),
      // The code is data that other systems match on; the name is what the shop calls it.
      render: (name: string, m) => (
        <span>
          {name}
          {m.method_code ? (
            <Typography.Text type="secondary" style={{ fontSize: 12, marginLeft: 8 }}>
              {m.method_code}
            </Typography.Text>
          ) : null}
        </span>
      ),
    },
    { title: '排序', dataIndex: 'sort_order', sorter: (a, b) => Number(a.sort_order) - Number(b.sort_order) },
    { title: '状态', dataIndex: 'is_active', render: (v) => <ActiveTag value={v} /> },
    {
      title: '操作',
      key: 'op',
      render: (_, m) => (
        <Space size="small">
          <Button type="link" size="small" onClick={() => openForm(m)}>
            编辑
          </Button>
          <Popconfirm title={`确认删除「${m.method_name}」？`} onConfirm={() => remove(m)}>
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
          支付方式管理
        </Typography.Title>
        <Button type="primary" onClick={() => openForm(null)}>
          新增
        </Button>
      </Space>
      <Table<PaymentMethod>
        rowKey="id"
        size="middle"
        columns={columns}
        dataSource={rows}
        loading={loading}
        pagination={false}
      />
      <Modal
        open={open}
        title={editing ? '编辑支付方式' : '新增支付方式'}
        onCancel={() => setOpen(false)}
        onOk={save}
        confirmLoading={saving}
        forceRender
      >
        <Form form={form} layout="vertical">
          <Form.Item label="支付名称" name="method_name" rules={[{ required: true, message: '请输入' }]}>
            <Input />
          </Form.Item>
          <Form.Item label="编码" name="method_code" rules={editing ? [] : [{ required: true, message: '请输入' }]}>
            <Input disabled={!!editing} placeholder="如: cash, wechat, alipay" />
          </Form.Item>
          <Form.Item label="排序" name="sort_order">
            <InputNumber precision={0} style={{ width: '100%' }} />
          </Form.Item>
          <Form.Item label="启用" name="is_active" valuePropName="checked">
            <Switch />
          </Form.Item>
        </Form>
      </Modal>
    </Card>
  );
}
