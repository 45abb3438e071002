import { useCallback, useEffect, useState } from 'react';
import { Link, useParams } from 'react-router-dom';
import { App, Button, Card, Descriptions, Form, Input, Modal, Select, Space, Table, Tag } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import { errorText } from '../../api/errors';
import {
  getTenant,
  listTenantUsers,
  resetTenantUserPassword,
  setTenantStatus,
  updateTenant,
  updateTenantUser,
} from '../../api/platform';
import type { PageData } from '../../api/product';
import SearchBox from '../../components/SearchBox';
import { ActiveTag, orDash } from '../../components/tags';
import { usePagedList } from '../../components/usePagedList';
import { showStamp, stampCell } from '../../utils/time';
import { TENANT_STATUS, tenantStatusOf, type Tenant, type TenantUser } from './platformLogic';
import { accountActions, usePasswordReset } from './PasswordReset';

interface EditForm {
  tenant_name?: string;
  contact_name?: string;
  contact_mobile?: string;
  billing_email?: string;
}

/** One tenant: its data and status, and its users with their passwords and status. */
export default function TenantDetail() {
  const { id = '' } = useParams();
  const { message } = App.useApp();
  const [tenant, setTenant] = useState<Tenant | null>(null);
  const [loading, setLoading] = useState(true);
  const [editOpen, setEditOpen] = useState(false);
  const [saving, setSaving] = useState(false);
  const [editForm] = Form.useForm<EditForm>();
  const reset = usePasswordReset<TenantUser>((u, password) => resetTenantUserPassword(id, u.id, password));

  const users = usePagedList<TenantUser>(
    (q) => listTenantUsers(id, { ...q }) as Promise<{ data: PageData<TenantUser> | null }>,
    '加载用户失败',
    [id],
  );

  const load = useCallback(async () => {
    setLoading(true);
    try {
      setTenant((await getTenant(id)).data as Tenant);
    } catch (err) {
      setTenant(null);
      message.error(errorText(err, '加载账套失败'));
    } finally {
      setLoading(false);
    }
  }, [id, message]);

  useEffect(() => {
    void load();
  }, [load]);

  const saveEdit = async () => {
    const v = await editForm.validateFields().catch(() => null);
    if (!v) return;
    setSaving(true);
    try {
      const res = await updateTenant(id, v);
      setTenant(res.data as Tenant);
      message.success('更新成功');
      setEditOpen(false);
    } catch (err) {
      message.error(errorText(err, '保存失败'));
    } finally {
      setSaving(false);
    }
  };

  const changeStatus = async (status: number) => {
    try {
      await setTenantStatus(id, status);
      message.success('状态已更新');
      void load();
    } catch (err) {
      message.error(errorText(err, '操作失败'));
    }
  };

  const toggleUser = async (u: TenantUser) => {
    try {
      await updateTenantUser(id, u.id, { status: Number(u.status) === 1 ? 0 : 1 });
      message.success('状态已更新');
      void users.reload();
    } catch (err) {
      message.error(errorText(err, '操作失败'));
    }
  };

  const columns: ColumnsType<TenantUser> = [
    { title: '用户名', dataIndex: 'username' },
    { title: '姓名', dataIndex: 'real_name', render: orDash },
    { title: '手机号', dataIndex: 'mobile', render: orDash },
    { title: '状态', dataIndex: 'status', width: 80, render: (v: number) => <ActiveTag value={v} /> },
    { title: '最近登录', dataIndex: 'last_login', width: 170, render: stampCell('user', 'last_login') },
    {
      title: '操作',
      key: 'op',
      width: 180,
      render: (_: unknown, u) => (
        <Space>
          {accountActions(u, { noun: '用户', onReset: reset.start, onToggle: toggleUser })}
        </Space>
      ),
    },
  ];

  const status = tenant ? tenantStatusOf(tenant.status) : null;
  return (
    <Space direction="vertical" className="tq-stack" size={16}>
      <Card
        title={tenant ? `账套详情：${tenant.tenant_name}` : '账套详情'}
        loading={loading}
        extra={
          <Space>
            <Link to="/ping/tenants">返回列表</Link>
            {tenant && (
              <>
                <Select
                  aria-label="账套状态"
                  style={{ width: 120 }}
                  value={Number(tenant.status)}
                  options={TENANT_STATUS.map((s) => ({ value: s.value, label: s.label }))}
                  onChange={(v) => void changeStatus(v)}
                />
                <Button
                  onClick={() => {
                    editForm.setFieldsValue({
                      tenant_name: tenant.tenant_name,
                      contact_name: tenant.contact_name ?? '',
                      contact_mobile: tenant.contact_mobile ?? '',
                      billing_email: tenant.billing_email ?? '',
                    });
                    setEditOpen(true);
                  }}
                >
                  编辑
                </Button>
              </>
            )}
          </Space>
        }
      >
        {tenant && status && (
          <Descriptions column={3} size="small">
            <Descriptions.Item label="账套编码">{tenant.tenant_code}</Descriptions.Item>
            <Descriptions.Item label="账套名称">{tenant.tenant_name}</Descriptions.Item>
            <Descriptions.Item label="状态">
              <Tag color={status.color}>{status.label}</Tag>
            </Descriptions.Item>
            <Descriptions.Item label="联系人">{orDash(tenant.contact_name)}</Descriptions.Item>
            <Descriptions.Item label="联系电话">{orDash(tenant.contact_mobile)}</Descriptions.Item>
            <Descriptions.Item label="账单邮箱">{orDash(tenant.billing_email)}</Descriptions.Item>
            <Descriptions.Item label="启用用户数">{Number(tenant.user_count)}</Descriptions.Item>
            <Descriptions.Item label="商品数">{Number(tenant.product_count)}</Descriptions.Item>
            <Descriptions.Item label="开账">
              {Number(tenant.is_opened) === 1 ? `已开账 ${showStamp('tenant', 'opened_at', tenant.opened_at)}` : '未开账'}
            </Descriptions.Item>
            <Descriptions.Item label="创建时间">{showStamp('tenant', 'created_at', tenant.created_at)}</Descriptions.Item>
          </Descriptions>
        )}
      </Card>
      <Card title="账套用户" extra={<SearchBox placeholder="用户名/姓名/手机号" onSearch={users.setKeyword} />}>
        <Table<TenantUser> rowKey="id" size="middle" loading={users.loading} dataSource={users.items} columns={columns} pagination={users.pagination} />
      </Card>
      <Modal title="编辑账套" open={editOpen} onOk={saveEdit} onCancel={() => setEditOpen(false)} confirmLoading={saving}>
        <Form form={editForm} layout="vertical">
          <Form.Item name="tenant_name" label="账套名称" extra="留空的项保持原值">
            <Input maxLength={100} />
          </Form.Item>
          <Form.Item name="contact_name" label="联系人">
            <Input maxLength={50} />
          </Form.Item>
          <Form.Item name="contact_mobile" label="联系电话">
            <Input maxLength={20} />
          </Form.Item>
          <Form.Item name="billing_email" label="账单邮箱" rules={[{ type: 'email', message: '邮箱格式不正确' }]}>
            <Input maxLength={100} />
          </Form.Item>
        </Form>
      </Modal>
      {reset.dialog}
    </Space>
  );
}
