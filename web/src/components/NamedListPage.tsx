import { App, Button, Card, Form, Input, InputNumber, Modal, Popconfirm, Space, Table, Typography } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import { useCallback, useEffect, useState } from 'react';
import type { Envelope } from '../api/envelope';
import { errorText } from '../api/errors';
import { showStamp } from '../utils/time';
import { rowsOf } from './usePagedList';

interface Row {
  id: string;
  sort_order: number;
  created_at?: string;
}

export interface NamedListConfig<T extends Row> {
  title: string;
  /** The name key of the rows and bodies (brand_name, unit_name, category_name). */
  nameKey: keyof T & string;
  nameLabel: string;
  /** Which kind of stored row it is, for showing its stamps in local time. */
  stampKind: 'brand' | 'unit' | 'partner_category';
  /** What is being kept, for the buttons and modal titles: 品牌, 单位, 分类. */
  noun: string;
  requiredMessage: string;
  list: () => Promise<Envelope<T[] | null>>;
  create: (body: Record<string, unknown>) => Promise<unknown>;
  update: (id: string, body: Record<string, unknown>) => Promise<unknown>;
  remove: (id: string) => Promise<unknown>;
}

/** One unpaged table of short named rows with a sort order: brands, units, partner categories. */
export default function NamedListPage<T extends Row>({ config }: { config: NamedListConfig<T> }) {
  const { message } = App.useApp();
  const [rows, setRows] = useState<T[]>([]);
  const [loading, setLoading] = useState(false);
  const [editing, setEditing] = useState<T | null>(null);
  const [open, setOpen] = useState(false);
  const [saving, setSaving] = useState(false);
  const [form] = Form.useForm<{ name: string; sort_order: number }>();
  const { list, nameKey } = config;

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const res = await list();
      setRows(rowsOf(res.data));
    } catch (err) {
      message.error(errorText(err, '加载失败'));
    } finally {
      setLoading(false);
    }
  }, [list, message]);

  useEffect(() => {
    void load();
  }, [load]);

  const openForm = (row: T | null) => {
    setEditing(row);
    form.resetFields();
    form.setFieldsValue(
      row ? { name: String(row[nameKey] ?? ''), sort_order: Number(row.sort_order ?? 0) } : { name: '', sort_order: 0 },
    );
    setOpen(true);
  };

  const save = async () => {
    let v: { name: string; sort_order: number };
    try {
      v = await form.validateFields();
    } catch {
      return;
    }
    const body = { [nameKey]: v.name, sort_order: Number(v.sort_order ?? 0) };
    setSaving(true);
    try {
      if (editing) await config.update(editing.id, body);
      else await config.create(body);
      message.success(editing ? '更新成功' : '创建成功');
      setOpen(false);
      void load();
    } catch (err) {
      message.error(errorText(err, '保存失败'));
    } finally {
      setSaving(false);
    }
  };

  const remove = async (row: T) => {
    try {
      await config.remove(row.id);
      message.success('删除成功');
      void load();
    } catch (err) {
      message.error(errorText(err, '删除失败'));
    }
  };

  const columns: ColumnsType<T> = [
    {
      title: config.nameLabel,
      dataIndex: nameKey,
      sorter: (a, b) => String(a[nameKey] ?? '').localeCompare(String(b[nameKey] ?? ''), 'zh-CN'),
    },
    { title: '排序', dataIndex: 'sort_order', sorter: (a, b) => Number(a.sort_order) - Number(b.sort_order) },
    {
      title: '创建时间',
      dataIndex: 'created_at',
      sorter: (a, b) => String(a.created_at ?? '').localeCompare(String(b.created_at ?? '')),
      render: (v: unknown) => showStamp(config.stampKind, 'created_at', v),
    },
    {
      title: '操作',
      key: 'op',
      render: (_, row) => (
        <Space size="small">
          <Button type="link" size="small" onClick={() => openForm(row)}>
            编辑
          </Button>
          <Popconfirm title={`确认删除${config.noun}「${String(row[nameKey] ?? '')}」？`} onConfirm={() => remove(row)}>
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
          {config.title}
        </Typography.Title>
        <Button type="primary" onClick={() => openForm(null)}>
          新增{config.noun}
        </Button>
      </Space>
      <Table<T> rowKey="id" size="middle" columns={columns} dataSource={rows} loading={loading} pagination={false} />
      <Modal
        open={open}
        title={`${editing ? '编辑' : '新增'}${config.noun}`}
        onCancel={() => setOpen(false)}
        onOk={save}
        confirmLoading={saving}
        forceRender
      >
        <Form form={form} layout="vertical">
          <Form.Item label={config.nameLabel} name="name" rules={[{ required: true, message: config.requiredMessage }]}>
            <Input />
          </Form.Item>
          <Form.Item label="排序" name="sort_order">
            <InputNumber min={0} precision={0} style={{ width: '100%' }} />
          </Form.Item>
        </Form>
      </Modal>
    </Card>
  );
}
