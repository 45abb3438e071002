import { Alert, Checkbox, DatePicker, Descriptions, Form, Input, InputNumber, Modal, Space, Tag, Typography } from 'antd';
import { useMemo, useState } from 'react';
import { createApiKey, deleteApiKey, listApiKeys, type ApiKey, type CreatedApiKey } from '../../api/openapi';
import ListFormPage, { type ListFormConfig } from '../../components/ListFormPage';
import { showStamp } from '../../utils/time';
import { keyBody, scopeNames, SCOPES, type KeyFormValues } from './openapiLogic';

function apiKeysConfig(showCreated: (key: CreatedApiKey) => void): ListFormConfig<ApiKey, KeyFormValues> {
  return {
    title: 'API密钥',
    heading: 'card',
    addText: '新建密钥',
    intro: (
      <Typography.Paragraph type="secondary">
        外部程序用 API Key 和 API Secret 签名请求, 读取商品、往来单位、库存、单据和会员 (接口前缀 /open/v1)。
      </Typography.Paragraph>
    ),
    columns: [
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
    ],
    // A key is made and deleted, never edited.
    actions: { edit: false, size: 'plain', width: 90, confirm: () => '删除后使用此密钥的程序将无法访问, 确定删除?' },
    list: listApiKeys,
    save: (_, v) => createApiKey(keyBody(v)),
    remove: deleteApiKey,
    // The made key's secret is the answer: the page shows it once instead of a toast.
    savedText: null,
    saved: (answer) => showCreated((answer as { data: CreatedApiKey }).data),
    saveFailText: '创建失败',
    destroyForm: true,
    formValues: () => ({ key_name: '', scopes: SCOPES.map((s) => s.value), rate_limit: 100, expire_day: null }),
    dialogTitle: () => '新建API密钥',
    fields: () => (
      <>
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
      </>
    ),
  };
}

export default function ApiKeys() {
  // The secret of the key just made: shown once, gone when the dialog closes.
  const [created, setCreated] = useState<CreatedApiKey | null>(null);
  const config = useMemo(() => apiKeysConfig(setCreated), []);
  return (
    <ListFormPage config={config}>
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
          <Space direction="vertical" className="tq-stack">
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
    </ListFormPage>
  );
}
