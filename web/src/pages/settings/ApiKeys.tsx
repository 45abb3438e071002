import {
  Alert,
  App,
  Button,
  Card,
  Checkbox,
  DatePicker,
  Descriptions,
  Form,
  Input,
  InputNumber,
  Modal,
  Popconfirm,
  Space,
  Table,
  Tag,
  Typography,
} from 'antd';
import type { ColumnsType } from 'antd/es/table';
import { useCallback, useEffect, useState } from 'react';
import { errorText } from '../../api/errors';
import { createApiKey, deleteApiKey, listApiKeys, type ApiKey, type CreatedApiKey } from '../../api/openapi';
import { rowsOf } from '../../components/usePagedList';
import { showStamp } from '../../utils/time';
import { keyBody, scopeNames, SCOPES, type KeyFormValues } from './openapiLogic';

export default function ApiKeys() {
  const { message } = App.useApp();
  const [rows, setRows] = useState<ApiKey[]>([]);
  const [loading, setLoading] = useState(false);
  const [open, setOpen] = useState(false);
  const [saving, setSaving] = useState(false);
  // The secret of the key just made: shown once, gone when the dialog closes.
  const [created, setCreated] = useState<CreatedApiKey | null>(null);
  const [form] = Form.useForm<KeyFormValues>();

  const load = useCallback(async () => {
    setLoading(true);
    try {
      setRows(rowsOf((await listApiKeys()).data));
    } catch (err) {
      message.error(errorText(err, '加载失败'));
    } finally {
      setLoading(false);
    }
  }, [message]);

  useEffect(() => {
    void load();
  }, [load]);

  const openForm = () => {
    form.resetFields();
    form.setFieldsValue({ key_name: '', scopes: SCOPES.map((s) => s.value), rate_limit: 100, expire_day: null });
    setOpen(true);
  };

  const save = async () => {
    let v: KeyFormValues;
    try {
      v = await form.validateFields();
    } catch {
      return;
    }
    setSaving(true);
    try {
      const res = await createApiKey(keyBody(v));
      setOpen(false);
      setCreated(res.data);
      void load();
    } catch (err) {
      message.error(errorText(err, '创建失败'));
    } finally {
      setSaving(false);
    }
  };

  const remove = async (row: ApiKey) => {
    try {
      await deleteApiKey(row.id);
      message.success('删除成功');
      void load();
    } catch (err) {
      message.error(errorText(err, '删除失败'));
    }
  };

  const columns: ColumnsType<ApiKey> = [
    { title: '名称', dataIndex: 'key_name' },
    { title: 'API Key', dataIndex: 'api_key', render: (v: string) => <Typography.Text code copyable>{v}</Typography.Text> },
    { title: '可访问', dataIndex: 'permissions', render: (v: string | null) => scopeNames(v) },
    { title: '每分钟请求数', dataIndex: 'rate_limit', width: 120 },
    {
      title: '状态',
      dataIndex: 'is_active',
      width: 80,
      render: (v: number) => (Number(v) === 1 ? <Tag color="green">启用</Tag> : <Tag>停用</Tag>),
    },
    { title: '最近使用', dataIndex: 'last_used_at', render: (v) => showStamp('api_key', 'last_used_at', v) },
    { title: '过期时间', dataIndex: 'expire_at', render: (v) => (v ? showStamp('api_key', 'expire_at', v) : '永不过期') },
    { title: '创建时间', dataIndex: 'created_at', render: (v) => showStamp('api_key', 'created_at', v) },
    {
      title: '操作',
      key: 'actions',
      width: 90,
      render: (_, row) => (
        <Popconfirm title="删除后使用此密钥的程序将无法访问, 确定删除?" onConfirm={() => void remove(row)}>
          <Button type="link" danger>
            删除
          </Button>
        </Popconfirm>
      ),
    },
  ];

  return (
    <Card
      title="API密钥"
      extra={
        <Button type="primary" onClick={openForm}>
          新建密钥
        </Button>
      }
    >
      <Typography.Paragraph type="secondary">
        外部程序用 API Key 和 API Secret 签名请求, 读取商品、往来单位、库存、单据和会员 (接口前缀 /open/v1)。
      </Typography.Paragraph>
      <Table rowKey="id" columns={columns} dataSource={rows} loading={loading} pagination={false} />

      <Modal title="新建API密钥" open={open} onOk={() => void save()} confirmLoading={saving} onCancel={() => setOpen(false)} destroyOnClose>
        <Form form={form} layout="vertical" preserve={false}>
          <Form.Item name="key_name" label="名称" rules={[{ required: true, whitespace: true, message: '请输入名称' }]}>
            <Input maxLength={64} placeholder="例如: ERP 对接" />
          </Form.Item>
          <Form.Item name="scopes" label="可访问" rules={[{ required: true, type: 'array', min: 1, message: '请至少选择一项' }]}>
            <Checkbox.Group options={SCOPES.map((s) => ({ value: s.value, label: s.label }))} />
          </Form.Item>
          <Form.Item name="rate_limit" label="每分钟请求数">
            <InputNumber min={1} max={100000} precision={0} style={{ width: '100%' }} />
          </Form.Item>
          <Form.Item name="expire_day" label="有效期至 (当天结束时过期, 不填则永不过期)">
            <DatePicker style={{ width: '100%' }} />
          </Form.Item>
        </Form>
      </Modal>

      <Modal
        title="API密钥已创建"
        open={created !== null}
        onOk={() => setCreated(null)}
        onCancel={() => setCreated(null)}
        cancelButtonProps={{ style: { display: 'none' } }}
        okText="我已保存"
        maskClosable={false}
        destroyOnClose
      >
        {created && (
          <Space direction="vertical" style={{ width: '100%' }}>
            <Alert type="warning" showIcon message={created.message || '请妥善保管 API Secret，此信息仅显示一次'} />
            <Descriptions column={1} bordered size="small">
              <Descriptions.Item label="API Key">
                <Typography.Text code copyable data-testid="created-api-key">
                  {created.api_key}
                </Typography.Text>
              </Descriptions.Item>
              <Descriptions.Item label="API Secret">
                <Typography.Text code copyable data-testid="created-api-secret">
                  {created.api_secret}
                </Typography.Text>
              </Descriptions.Item>
            </Descriptions>
          </Space>
        )}
      </Modal>
    </Card>
  );
}
