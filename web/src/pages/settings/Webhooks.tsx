import { Button, Form, Input, Modal, Switch, Table, Tag, Typography } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import { useMemo, useState } from 'react';
import {
  createWebhook,
  deleteWebhook,
  listWebhookLogs,
  listWebhooks,
  updateWebhook,
  type Webhook,
  type WebhookLog,
} from '../../api/openapi';
import ListFormPage, { type ListFormConfig } from '../../components/ListFormPage';
import { usePagedList } from '../../components/usePagedList';
import { showStamp } from '../../utils/time';

interface WebhookForm {
  webhook_name: string;
  url: string;
  secret: string;
  events: string;
  is_active: boolean;
}

/** The delivery log of one webhook. */
function WebhookLogs({ hook }: { hook: Webhook }) {
  const list = usePagedList<WebhookLog>((q) => listWebhookLogs(hook.id, { page: q.page, page_size: q.page_size }), '加载日志失败', [hook.id], 10);
  const columns: ColumnsType<WebhookLog> = [
    { title: '事件', dataIndex: 'event_type' },
    { title: '响应状态', dataIndex: 'response_status', width: 100 },
    { title: '结果', dataIndex: 'success', width: 80, render: (v: number) => (Number(v) === 1 ? <Tag color="green">成功</Tag> : <Tag color="red">失败</Tag>) },
    { title: '时间', dataIndex: 'created_at', render: (v) => showStamp('webhook_log', 'created_at', v) },
  ];
  return <Table rowKey="id" size="small" columns={columns} dataSource={list.items} loading={list.loading} pagination={list.pagination} locale={list.locale} />;
}

/** The request body of the form; an empty secret keeps the stored one on an update. */
function webhookBody(editing: Webhook | null, v: WebhookForm): Record<string, unknown> {
  const events = v.events
    .split(/[,，\s]+/)
    .map((e) => e.trim())
    .filter(Boolean)
    .join(',');
  const body: Record<string, unknown> = { webhook_name: v.webhook_name.trim(), url: v.url.trim(), events };
  if (v.secret) body.secret = v.secret;
  if (editing) body.is_active = v.is_active ? 1 : 0;
  return body;
}

function webhooksConfig(showLogs: (row: Webhook) => void): ListFormConfig<Webhook, WebhookForm> {
  return {
    title: 'Webhook',
    heading: 'card',
    addText: '新建Webhook',
    columns: [
      { title: '名称', dataIndex: 'webhook_name', render: (v: string) => v || '-' },
      { title: '回调地址', dataIndex: 'url', ellipsis: true },
      { title: '事件', dataIndex: 'events', render: (v: string) => v.split(',').filter(Boolean).map((e) => <Tag key={e}>{e}</Tag>) },
      { title: '状态', dataIndex: 'is_active', width: 80, render: (v: number) => (Number(v) === 1 ? <Tag color="green">启用</Tag> : <Tag>停用</Tag>) },
      { title: '创建时间', dataIndex: 'created_at', render: (v) => showStamp('webhook', 'created_at', v) },
    ],
    actions: {
      size: 'plain',
      width: 200,
      confirm: () => '确定删除此Webhook?',
      extra: (row) => (
        <Button type="link" onClick={() => showLogs(row)}>
          日志
        </Button>
      ),
    },
    list: listWebhooks,
    save: (editing, v) => (editing ? updateWebhook(editing.id, webhookBody(editing, v)) : createWebhook(webhookBody(null, v))),
    remove: deleteWebhook,
    saveFailText: '保存失败, 请检查回调地址 (不能指向内网地址)',
    destroyForm: true,
    formValues: (row) =>
      row
        ? { webhook_name: row.webhook_name, url: row.url, secret: '', events: row.events, is_active: Number(row.is_active) === 1 }
        : { webhook_name: '', url: '', secret: '', events: '', is_active: true },
    dialogTitle: (editing) => (editing ? '编辑Webhook' : '新建Webhook'),
    fields: (editing) => (
      <>
        <Form.Item name="webhook_name" label="名称">
          <Input maxLength={64} />
        </Form.Item>
        <Form.Item
          name="url"
          label="回调地址"
          rules={[
            { required: true, whitespace: true, message: '请输入回调地址' },
            { pattern: /^https?:\/\/\S+$/i, message: '请输入 http:// 或 https:// 开头的地址' },
          ]}
        >
          <Input placeholder="https://example.com/webhook" />
        </Form.Item>
        <Form.Item name="events" label="事件 (多个用逗号分隔)" rules={[{ required: true, whitespace: true, message: '请输入事件' }]}>
          <Input placeholder="order.created,member.created" />
        </Form.Item>
        <Form.Item name="secret" label={editing ? '签名密钥 (不填则保持不变)' : '签名密钥'}>
          <Input.Password autoComplete="new-password" />
        </Form.Item>
        {editing && (
          <Form.Item name="is_active" label="启用" valuePropName="checked">
            <Switch />
          </Form.Item>
        )}
      </>
    ),
  };
}

export default function Webhooks() {
  const [logsOf, setLogsOf] = useState<Webhook | null>(null);
  const config = useMemo(() => webhooksConfig(setLogsOf), []);
  return (
    <ListFormPage config={config}>
      <Modal title={`调用日志 - ${logsOf?.webhook_name || logsOf?.url || ''}`} open={logsOf !== null} onCancel={() => setLogsOf(null)} footer={null} width={760} destroyOnClose>
        {logsOf && <WebhookLogs hook={logsOf} />}
        <Typography.Text type="secondary">系统目前只登记 Webhook, 尚不发送回调。</Typography.Text>
      </Modal>
    </ListFormPage>
  );
}
