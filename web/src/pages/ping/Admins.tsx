import { useState } from 'react';
import { App, Button, Card, Form, Input, Modal, Space, Table } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import { errorText } from '../../api/errors';
import { createAdmin, listAdmins, resetAdminPassword, setAdminStatus, updateAdmin } from '../../api/platform';
import type { PageData } from '../../api/product';
import SearchBox from '../../components/SearchBox';
import { ActiveTag, orDash } from '../../components/tags';
import { usePagedList } from '../../components/usePagedList';
import { usePlatformAuthStore } from '../../stores/platformAuth';
import { passwordRules, type PlatformAdminRow } from './platformLogic';
import { accountActions, usePasswordReset } from './PasswordReset';
import { stampCell } from '../../utils/time';

interface AdminForm {
  username?: string;
  password?: string;
  real_name?: string;
  mobile?: string;
  email?: string;
}

/** The platform administrators: create, edit, enable or disable, reset passwords. */
export default function Admins() {
  const { message } = App.useApp();
  const me = usePlatformAuthStore((s) => s.admin);
  const list = usePagedList<PlatformAdminRow>(
    (q) => listAdmins({ ...q }) as Promise<{ data: PageData<PlatformAdminRow> | null }>,
    '加载管理员失败',
  );
  const [editing, setEditing] = useState<PlatformAdminRow | 'new' | null>(null);
  const [saving, setSaving] = useState(false);
  const [form] = Form.useForm<AdminForm>();
  const reset = usePasswordReset<PlatformAdminRow>((a, password) => resetAdminPassword(a.id, password));

  const save = async () => {
    const v = await form.validateFields().catch(() => null);
    if (!v || !editing) return;
    setSaving(true);
    try {
      const profile = { real_name: v.real_name?.trim() ?? '', mobile: v.mobile?.trim() ?? '', email: v.email?.trim() ?? '' };
      if (editing === 'new') await createAdmin({ ...profile, username: v.username?.trim(), password: v.password });
      else await updateAdmin(editing.id, profile);
      message.success(editing === 'new' ? '创建成功' : '更新成功');
      setEditing(null);
      void list.reload();
    } catch (err) {
      message.error(errorText(err, '保存失败'));
    } finally {
      setSaving(false);
    }
  };

  const toggle = async (a: PlatformAdminRow) => {
    try {
      await setAdminStatus(a.id, Number(a.status) === 1 ? 0 : 1);
      message.success('状态已更新');
      void list.reload();
    } catch (err) {
      message.error(errorText(err, '操作失败'));
    }
  };

  const columns: ColumnsType<PlatformAdminRow> = [
    { title: '用户名', dataIndex: 'username' },
    { title: '姓名', dataIndex: 'real_name', render: orDash },
    { title: '手机号', dataIndex: 'mobile', render: orDash },
    { title: '邮箱', dataIndex: 'email', render: orDash },
    { title: '状态', dataIndex: 'status', width: 80, render: (v: number) => <ActiveTag value={v} /> },
    { title: '最近登录', dataIndex: 'last_login_at', width: 170, render: stampCell('platform_admin', 'last_login_at') },
    {
      title: '操作',
      key: 'op',
      width: 220,
      render: (_: unknown, a) => (
        <Space>
          <Button
            type="link"
            size="small"
            onClick={() => {
              form.setFieldsValue({ real_name: a.real_name ?? '', mobile: a.mobile ?? '', email: a.email ?? '' });
              setEditing(a);
            }}
          >
            编辑
          </Button>
          {accountActions(a, { noun: '管理员', onReset: reset.start, onToggle: toggle, canToggle: a.id !== me?.id })}
        </Space>
      ),
    },
  ];

  return (
    <Card
      title="平台管理员"
      extra={
        <Space>
          <SearchBox placeholder="用户名/姓名/手机号/邮箱" onSearch={list.setKeyword} />
          <Button
            type="primary"
            onClick={() => {
              form.resetFields();
              setEditing('new');
            }}
          >
            新建管理员
          </Button>
        </Space>
      }
    >
      <Table<PlatformAdminRow> rowKey="id" size="middle" loading={list.loading} dataSource={list.items} columns={columns} pagination={list.pagination} />
      <Modal
        title={editing === 'new' ? '新建管理员' : '编辑管理员'}
        open={!!editing}
        onOk={save}
        onCancel={() => setEditing(null)}
        confirmLoading={saving}
      >
        <Form form={form} layout="vertical">
          {editing === 'new' && (
            <>
              <Form.Item name="username" label="用户名" rules={[{ required: true, whitespace: true, message: '请输入用户名' }]}>
                <Input maxLength={50} autoComplete="off" />
              </Form.Item>
              <Form.Item name="password" label="密码" rules={passwordRules}>
                <Input.Password autoComplete="new-password" />
              </Form.Item>
            </>
          )}
          <Form.Item name="real_name" label="姓名" extra={editing === 'new' ? undefined : '留空即清除'}>
            <Input maxLength={50} />
          </Form.Item>
          <Form.Item name="mobile" label="手机号">
            <Input maxLength={20} />
          </Form.Item>
          <Form.Item name="email" label="邮箱" rules={[{ type: 'email', message: '邮箱格式不正确' }]}>
            <Input maxLength={100} />
          </Form.Item>
        </Form>
      </Modal>
      {reset.dialog}
    </Card>
  );
}
