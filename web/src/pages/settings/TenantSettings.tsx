import { Alert, App, Button, Card, Descriptions, Form, Input, Popconfirm, Space, Spin, Tag, Typography } from 'antd';
import { useCallback, useEffect, useState } from 'react';
import { errorText } from '../../api/errors';
import { getMyTenant, openBooks, updateMyTenant, type MyTenant } from '../../api/identity';
import { LoadFailed } from '../../shell/StatusPages';
import { canAccess, useAuthStore } from '../../stores/auth';
import { showStamp } from '../../utils/time';
import { tenantBody, tenantFormValues, tenantStatus, type TenantFormValues } from './identityLogic';

/** The signed-in user's own account book: its facts, its name and contact data, and opening the books. */
export default function TenantSettings() {
  const { message } = App.useApp();
  const me = useAuthStore((s) => s.user);
  const permissions = useAuthStore((s) => s.permissions);
  const canEdit = canAccess(me, permissions, 'SystemConfigManage');
  const [tenant, setTenant] = useState<MyTenant | null>(null);
  const [loading, setLoading] = useState(false);
  const [loadError, setLoadError] = useState('');
  const [saving, setSaving] = useState(false);
  const [opening, setOpening] = useState(false);
  const [dirty, setDirty] = useState(false);
  const [form] = Form.useForm<TenantFormValues>();

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const res = await getMyTenant();
      setTenant(res.data);
      form.setFieldsValue(tenantFormValues(res.data));
      setDirty(false);
      setLoadError('');
    } catch (err) {
      setLoadError(errorText(err, '加载账套失败'));
      message.error(errorText(err, '加载账套失败'));
    } finally {
      setLoading(false);
    }
  }, [form, message]);

  useEffect(() => {
    void load();
  }, [load]);

  const save = async (v: TenantFormValues) => {
    setSaving(true);
    try {
      const res = await updateMyTenant(tenantBody(v));
      // The answer carries what was stored; the live counts are kept from the last read.
      setTenant((t) => (t && res.data ? { ...t, ...res.data, user_count: t.user_count, product_count: t.product_count } : t));
      form.setFieldsValue(tenantFormValues(res.data ?? null));
      setDirty(false);
      message.success('保存成功');
      // The menu header and the footer show the account book's name.
      void useAuthStore.getState().fetchProfile();
    } catch (err) {
      // The form keeps what was typed.
      message.error(errorText(err, '保存失败'));
    } finally {
      setSaving(false);
    }
  };

  const open = async () => {
    setOpening(true);
    try {
      await openBooks();
      message.success('开账成功');
      await load();
    } catch (err) {
      message.error(errorText(err, '开账失败'));
    } finally {
      setOpening(false);
    }
  };

  if (loadError && !tenant) {
    return (
      <Card title="账套设置">
        <LoadFailed text={`${loadError}，账套信息未能读取。`} onRetry={() => void load()} />
      </Card>
    );
  }

  const status = tenant ? tenantStatus(tenant.status) : null;
  const opened = Number(tenant?.is_opened) === 1;

  return (
    <Spin spinning={loading}>
      <Space direction="vertical" size="middle" className="tq-stack">
        <Card title="账套设置">
          <Descriptions column={2} size="small" bordered>
            <Descriptions.Item label="账套号">
              {tenant?.tenant_code ? <Typography.Text copyable>{tenant.tenant_code}</Typography.Text> : '-'}
            </Descriptions.Item>
            <Descriptions.Item label="状态">{status ? <Tag color={status.color}>{status.label}</Tag> : '-'}</Descriptions.Item>
            <Descriptions.Item label="启用用户数">{tenant ? tenant.user_count : '-'}</Descriptions.Item>
            <Descriptions.Item label="在售商品数">{tenant ? tenant.product_count : '-'}</Descriptions.Item>
            <Descriptions.Item label="创建时间">{showStamp('tenant', 'created_at', tenant?.created_at)}</Descriptions.Item>
            <Descriptions.Item label="更新时间">{showStamp('tenant', 'updated_at', tenant?.updated_at)}</Descriptions.Item>
          </Descriptions>
        </Card>
        <Card title="基本信息">
          {canEdit ? null : (
            <Alert type="info" showIcon className="tq-below-l" message="修改账套信息需要「系统设置」权限。" />
          )}
          <Form
            form={form}
            layout="vertical"
            style={{ maxWidth: 480 }}
            disabled={!canEdit}
            onFinish={save}
            onValuesChange={() => setDirty(true)}
          >
            <Form.Item label="账套名称" name="tenant_name" rules={[{ required: true, whitespace: true, message: '请输入账套名称' }]}>
              <Input maxLength={100} />
            </Form.Item>
            <Form.Item label="联系人" name="contact_name">
              <Input maxLength={50} />
            </Form.Item>
            <Form.Item label="联系电话" name="contact_mobile">
              <Input maxLength={20} />
            </Form.Item>
            <Form.Item label="账单邮箱" name="billing_email" rules={[{ type: 'email', message: '邮箱格式不正确' }]}>
              <Input maxLength={100} />
            </Form.Item>
            {canEdit ? (
              <Space>
                <Button type="primary" htmlType="submit" loading={saving} disabled={!dirty}>
                  保存
                </Button>
                <Button disabled={saving || !dirty} onClick={() => {
                    form.setFieldsValue(tenantFormValues(tenant));
                    setDirty(false);
                  }}>
                  还原
                </Button>
              </Space>
            ) : null}
          </Form>
        </Card>
        <Card title="开账">
          {opened ? (
            <Space>
              <Tag color="green">已开账</Tag>
              <Typography.Text>开账时间：{showStamp('tenant', 'opened_at', tenant?.opened_at)}</Typography.Text>
            </Space>
          ) : (
            <Space direction="vertical">
              <Typography.Text type="secondary">
                开账后库存只能通过单据变动。开账不可撤销。
              </Typography.Text>
              <Popconfirm title="确认开账？开账后不可撤销。" onConfirm={open} disabled={!tenant}>
                <Button danger loading={opening} disabled={!tenant}>
                  开账
                </Button>
              </Popconfirm>
            </Space>
          )}
        </Card>
      </Space>
    </Spin>
  );
}
