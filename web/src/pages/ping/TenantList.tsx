import { useState } from 'react';
import { Link, useNavigate } from 'react-router-dom';
import { App, Button, Card, Divider, Form, Input, Modal, Space, Table, Tag } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import { errorText } from '../../api/errors';
import { createTenant, listTenants } from '../../api/platform';
import type { PageData } from '../../api/product';
import SearchBox from '../../components/SearchBox';
import { orDash } from '../../components/tags';
import { usePagedList } from '../../components/usePagedList';
import { newTenantBody, passwordRules, tenantStatusOf, type NewTenantForm, type Tenant } from './platformLogic';
import { stampCell } from '../../utils/time';

/** Every tenant of the platform, with the creation of new ones. */
export default function TenantList() {
  const { message } = App.useApp();
  const navigate = useNavigate();
  const list = usePagedList<Tenant>(
    (q) => listTenants({ ...q }) as Promise<{ data: PageData<Tenant> | null }>,
    '加载账套失败',
  );
  const [open, setOpen] = useState(false);
  const [saving, setSaving] = useState(false);
  const [form] = Form.useForm<NewTenantForm>();

  const save = async () => {
    let v: NewTenantForm;
    try {
      v = await form.validateFields();
    } catch {
      return;
    }
    setSaving(true);
    try {
      const res = await createTenant(newTenantBody(v));
      const created = res.data as Tenant;
      message.success(`账套已创建，编码 ${created.tenant_code}`);
      setOpen(false);
      form.resetFields();
      navigate(`/ping/tenants/${created.id}`);
    } catch (err) {
      message.error(errorText(err, '创建失败'));
    } finally {
      setSaving(false);
    }
  };

  const columns: ColumnsType<Tenant> = [
    { title: '账套编码', dataIndex: 'tenant_code', width: 110 },
    {
      title: '账套名称',
      dataIndex: 'tenant_name',
      render: (v: string, r) => <Link to={`/ping/tenants/${r.id}`}>{v}</Link>,
    },
    { title: '联系人', dataIndex: 'contact_name', render: orDash },
    { title: '联系电话', dataIndex: 'contact_mobile', render: orDash },
    {
      title: '状态',
      dataIndex: 'status',
      width: 90,
      render: (v: number) => {
        const s = tenantStatusOf(v);
        return <Tag color={s.color}>{s.label}</Tag>;
      },
    },
    { title: '开账', dataIndex: 'is_opened', width: 80, render: (v: number) => (Number(v) === 1 ? '已开账' : '未开账') },
    { title: '创建时间', dataIndex: 'created_at', width: 170, render: stampCell('tenant', 'created_at') },
    {
      title: '操作',
      key: 'op',
      width: 80,
      render: (_: unknown, r) => <Link to={`/ping/tenants/${r.id}`}>详情</Link>,
    },
  ];

  return (
    <Card
      title="账套管理"
      extra={
        <Space>
          <SearchBox placeholder="账套名称/联系人" onSearch={list.setKeyword} />
          <Button
            type="primary"
            onClick={() => {
              form.resetFields();
              setOpen(true);
            }}
          >
            新建账套
          </Button>
        </Space>
      }
    >
      <Table<Tenant> rowKey="id" size="middle" loading={list.loading} dataSource={list.items} columns={columns} pagination={list.pagination} />
      <Modal title="新建账套" open={open} onOk={save} onCancel={() => setOpen(false)} confirmLoading={saving} okText="创建">
        <Form form={form} layout="vertical">
          <Form.Item name="tenant_name" label="账套名称" rules={[{ required: true, whitespace: true, message: '请输入账套名称' }]}>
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
          <Divider plain>首个管理员</Divider>
          <Form.Item name="admin_username" label="管理员用户名" rules={[{ required: true, whitespace: true, message: '请输入用户名' }]}>
            <Input maxLength={50} autoComplete="off" />
          </Form.Item>
          <Form.Item name="admin_password" label="管理员密码" rules={passwordRules}>
            <Input.Password autoComplete="new-password" />
          </Form.Item>
          <Form.Item name="admin_real_name" label="管理员姓名">
            <Input maxLength={50} />
          </Form.Item>
        </Form>
      </Modal>
    </Card>
  );
}
