import { Alert, App, Button, Card, Form, Input, Modal, Popconfirm, Select, Space, Switch, Table, Tag, Typography } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import { useCallback, useEffect, useState } from 'react';
import { errorText } from '../../api/errors';
import {
  assignUserRoles,
  createUser,
  deleteUser,
  listAllRoles,
  listUsers,
  updateUser,
  type Role,
  type UserRow,
} from '../../api/identity';
import SearchBox from '../../components/SearchBox';
import { orDash } from '../../components/tags';
import { usePagedList } from '../../components/usePagedList';
import { canAccess, useAuthStore } from '../../stores/auth';
import { stampCell } from '../../utils/time';
import { charCount, createdRow, RolesNotAssigned, saveUser, userFormValues, type UserFormValues } from './identityLogic';

export default function Users() {
  const { message } = App.useApp();
  const me = useAuthStore((s) => s.user);
  const permissions = useAuthStore((s) => s.permissions);
  const canManage = canAccess(me, permissions, 'SystemUserManage');
  // Choosing roles reads the role list, which needs the role permission.
  const canPickRoles = canAccess(me, permissions, 'SystemRoleManage');
  const list = usePagedList<UserRow>((q) => listUsers(q), '加载用户失败');
  const [roles, setRoles] = useState<Role[] | null>(null);
  const [rolesError, setRolesError] = useState('');
  const [editing, setEditing] = useState<UserRow | null>(null);
  const [open, setOpen] = useState(false);
  const [saving, setSaving] = useState(false);
  const [form] = Form.useForm<UserFormValues>();

  const loadRoles = useCallback(async () => {
    if (!canPickRoles) return;
    try {
      setRoles(await listAllRoles());
      setRolesError('');
    } catch (err) {
      setRoles(null);
      setRolesError(errorText(err, '加载角色失败'));
    }
  }, [canPickRoles]);

  useEffect(() => {
    void loadRoles();
  }, [loadRoles]);

  // Roles are only sent once the list to choose from was read, so a failed read never clears them.
  const rolesEditable = canPickRoles && roles !== null;

  const openForm = (row: UserRow | null) => {
    setEditing(row);
    form.resetFields();
    form.setFieldsValue(userFormValues(row));
    setOpen(true);
    if (canPickRoles && roles === null) void loadRoles();
  };

  const save = async () => {
    let v: UserFormValues;
    try {
      v = await form.validateFields();
    } catch {
      return;
    }
    setSaving(true);
    try {
      await saveUser(editing, v, { create: createUser, update: updateUser, assignRoles: assignUserRoles }, { rolesEditable });
      message.success(editing ? '更新成功' : '创建成功');
      setOpen(false);
      void list.reload();
      // The signed-in user may have changed their own roles: their menu follows at once.
      if (editing && editing.id === me?.id) void useAuthStore.getState().fetchProfile();
    } catch (err) {
      if (err instanceof RolesNotAssigned) {
        // The user exists now: the form goes on as an edit of it, with the chosen roles kept.
        setEditing(createdRow(err.userId, v));
        form.setFieldsValue({ enabled: true });
        message.error(`用户已创建，但角色分配失败：${err.message}`);
        void list.reload();
      } else {
        message.error(errorText(err, '保存失败'));
      }
    } finally {
      setSaving(false);
    }
  };

  const remove = async (u: UserRow) => {
    try {
      await deleteUser(u.id);
      message.success('删除成功');
      void list.reload();
    } catch (err) {
      message.error(errorText(err, '删除失败'));
    }
  };

  const columns: ColumnsType<UserRow> = [
    { title: '用户名', dataIndex: 'username' },
    { title: '姓名', dataIndex: 'real_name', render: orDash },
    { title: '手机号', dataIndex: 'phone', render: orDash },
    { title: '邮箱', dataIndex: 'email', render: orDash },
    {
      title: '角色',
      dataIndex: 'roles',
      render: (rs: UserRow['roles']) =>
        rs && rs.length > 0 ? (
          rs.map((r) => (
            <Tag key={r.id} color="blue">
              {r.role_name}
            </Tag>
          ))
        ) : (
          <Typography.Text type="secondary">无角色</Typography.Text>
        ),
    },
    {
      title: '状态',
      dataIndex: 'status',
      render: (v) => (Number(v) === 1 ? <Tag color="green">启用</Tag> : <Tag color="red">禁用</Tag>),
    },
    { title: '最近登录', dataIndex: 'last_login', width: 170, render: stampCell('user', 'last_login') },
    { title: '创建时间', dataIndex: 'created_at', width: 170, render: stampCell('user', 'created_at') },
  ];
  if (canManage) {
    columns.push({
      title: '操作',
      key: 'op',
      render: (_, u) => (
        <Space size="small">
          <Button type="link" size="small" onClick={() => openForm(u)}>
            编辑
          </Button>
          <Popconfirm
            title={u.id === me?.id ? '这是当前登录的账号，删除后将无法再登录。确认删除？' : `确认删除用户「${u.username}」？`}
            onConfirm={() => remove(u)}
          >
            <Button type="link" size="small" danger>
              删除
            </Button>
          </Popconfirm>
        </Space>
      ),
    });
  }

  const roleOptions = (roles ?? []).map((r) => ({ value: String(r.id), label: r.role_name }));
  const heldRoles = editing?.roles ?? [];

  return (
    <Card>
      <Space className="tq-page-head">
        <Typography.Title level={4}>
          用户管理
        </Typography.Title>
        <Space>
          <SearchBox placeholder="用户名/姓名/手机号" onSearch={list.setKeyword} />
          {canManage ? (
            <Button type="primary" onClick={() => openForm(null)}>
              新增用户
            </Button>
          ) : null}
        </Space>
      </Space>
      <Table<UserRow>
        rowKey="id"
        size="middle"
        columns={columns}
        dataSource={list.items}
        loading={list.loading}
        pagination={list.pagination}
        locale={list.locale}
      />
      <Modal
        open={open}
        title={editing ? `编辑用户 - ${editing.username}` : '新增用户'}
        onCancel={() => setOpen(false)}
        onOk={save}
        confirmLoading={saving}
        forceRender
      >
        <Form form={form} layout="vertical">
          <Form.Item label="用户名" name="username" rules={editing ? [] : [{ required: true, whitespace: true, message: '请输入用户名' }]}>
            <Input disabled={!!editing} maxLength={50} autoComplete="off" />
          </Form.Item>
          {editing ? null : (
            <Form.Item
              label="密码"
              name="password"
              rules={[
                { required: true, message: '请输入密码' },
                {
                  validator: (_, v: string) =>
                    !v || charCount(v) >= 6 ? Promise.resolve() : Promise.reject(new Error('密码至少6位')),
                },
              ]}
            >
              <Input.Password autoComplete="new-password" />
            </Form.Item>
          )}
          <Form.Item label="姓名" name="real_name">
            <Input maxLength={50} />
          </Form.Item>
          <Form.Item label="手机号" name="mobile">
            <Input maxLength={20} />
          </Form.Item>
          <Form.Item label="邮箱" name="email" rules={[{ type: 'email', message: '邮箱格式不正确' }]}>
            <Input maxLength={100} />
          </Form.Item>
          {editing ? (
            <Form.Item label="启用" name="enabled" valuePropName="checked" extra="禁用后该用户的登录会立即失效">
              <Switch disabled={editing.id === me?.id} />
            </Form.Item>
          ) : null}
          {rolesEditable ? (
            <Form.Item label="角色" name="role_ids" extra="不选角色的用户登录后看不到任何受权限控制的菜单">
              <Select mode="multiple" allowClear options={roleOptions} placeholder="选择角色" optionFilterProp="label" />
            </Form.Item>
          ) : (
            <Form.Item label="角色">
              {rolesError ? <Alert type="warning" showIcon message={`角色列表未能读取，角色保持不变：${rolesError}`} /> : null}
              {!canPickRoles ? <Typography.Text type="secondary">没有角色管理权限，无法分配角色。</Typography.Text> : null}
              <div>
                {heldRoles.map((r) => (
                  <Tag key={r.id}>{r.role_name}</Tag>
                ))}
              </div>
            </Form.Item>
          )}
        </Form>
      </Modal>
    </Card>
  );
}
