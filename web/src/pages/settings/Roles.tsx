import { Alert, App, Button, Card, Form, Input, Modal, Popconfirm, Select, Space, Spin, Table, Tag, Tooltip, Typography } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import { useCallback, useMemo, useRef, useState } from 'react';
import { errorText } from '../../api/errors';
import {
  assignRolePerms,
  createRole,
  deleteRole,
  getRolePerms,
  listPermissions,
  listRoles,
  updateRole,
  type Permission,
  type Role,
} from '../../api/identity';
import SearchBox from '../../components/SearchBox';
import { orDash } from '../../components/tags';
import { usePagedList } from '../../components/usePagedList';
import { useAuthStore } from '../../stores/auth';
import { stampCell } from '../../utils/time';
import {
  buildPermTree,
  DATA_SCOPES,
  dataScopeLabel,
  hiddenHeld,
  moduleKey,
  permIdsToSave,
  roleBody,
  roleFormValues,
  type RoleFormValues,
} from './identityLogic';
import PermissionTree from './PermissionTree';
import { missingTillNeeds, needsText, TILL_NEEDS } from '../pos/tillNeeds';

/** Beside the till permissions: what else the till page reads with. */
const TILL_NOTE = { [moduleKey('pos')]: `收银台还需：${TILL_NEEDS.map((n) => n.name).join('、')}` };

const BUILT_IN = '系统内置角色不可修改';

interface PermEditor {
  role: Role;
  loading: boolean;
  /** Set once the role's permissions were read: before that a save would wipe them. */
  loaded: boolean;
  held: string[];
  checked: Set<string>;
}

export default function Roles() {
  const { message } = App.useApp();
  const list = usePagedList<Role>((q) => listRoles(q), '加载角色失败');
  const [editing, setEditing] = useState<Role | null>(null);
  const [open, setOpen] = useState(false);
  const [saving, setSaving] = useState(false);
  const [form] = Form.useForm<RoleFormValues>();
  const [perms, setPerms] = useState<Permission[]>([]);
  const [editor, setEditor] = useState<PermEditor | null>(null);
  const [savingPerms, setSavingPerms] = useState(false);
  const permsRead = useRef(false);
  const tree = useMemo(() => buildPermTree(perms), [perms]);

  const openForm = (row: Role | null) => {
    setEditing(row);
    form.resetFields();
    form.setFieldsValue(roleFormValues(row));
    setOpen(true);
  };

  const save = async () => {
    let v: RoleFormValues;
    try {
      v = await form.validateFields();
    } catch {
      return;
    }
    setSaving(true);
    try {
      if (editing) await updateRole(editing.id, roleBody(v, false));
      else await createRole(roleBody(v, true));
      message.success(editing ? '更新成功' : '创建成功');
      setOpen(false);
      void list.reload();
    } catch (err) {
      // The form stays open with what was typed.
      message.error(errorText(err, '保存失败'));
    } finally {
      setSaving(false);
    }
  };

  const remove = async (r: Role) => {
    try {
      await deleteRole(r.id);
      message.success('删除成功');
      void list.reload();
    } catch (err) {
      message.error(errorText(err, '删除失败'));
    }
  };

  const loadPerms = useCallback(
    async (role: Role) => {
      setEditor({ role, loading: true, loaded: false, held: [], checked: new Set() });
      try {
        const [catalogue, mine] = await Promise.all([
          permsRead.current ? Promise.resolve(null) : listPermissions(),
          getRolePerms(role.id),
        ]);
        if (catalogue) {
          setPerms(Array.isArray(catalogue.data) ? catalogue.data : []);
          permsRead.current = true;
        }
        const held = (Array.isArray(mine.data?.perm_ids) ? mine.data.perm_ids : []).map(String);
        setEditor((e) => (e && e.role.id === role.id ? { role, loading: false, loaded: true, held, checked: new Set(held) } : e));
      } catch (err) {
        message.error(errorText(err, '加载权限失败'));
        setEditor((e) => (e && e.role.id === role.id ? { ...e, loading: false } : e));
      }
    },
    [message],
  );

  const savePerms = async () => {
    if (!editor?.loaded) return;
    setSavingPerms(true);
    try {
      await assignRolePerms(editor.role.id, permIdsToSave(perms, editor.checked));
      message.success('权限分配成功');
      setEditor(null);
      // The signed-in user may hold this role: their menu follows at once.
      void useAuthStore.getState().fetchProfile();
    } catch (err) {
      // The selection stays as it was ticked, ready to be saved again.
      message.error(errorText(err, '权限保存失败'));
    } finally {
      setSavingPerms(false);
    }
  };

  const hidden = editor?.loaded ? hiddenHeld(perms, editor.held) : [];
  // The till page reads goods, stock, shifts and members too: say so beside the till permissions, and
  // name what a role that may use the till still lacks.
  const checkedCodes = useMemo(
    () => new Set(tree.flatMap((g) => g.children.filter((c) => editor?.checked.has(c.key)).map((c) => c.code))),
    [tree, editor?.checked],
  );
  const tillGaps = checkedCodes.has('PosRetail') ? missingTillNeeds((code) => checkedCodes.has(code)) : [];

  const columns: ColumnsType<Role> = [
    { title: '角色名称', dataIndex: 'role_name' },
    { title: '角色编码', dataIndex: 'role_code' },
    { title: '数据范围', dataIndex: 'data_scope', render: dataScopeLabel },
    {
      title: '类型',
      dataIndex: 'is_system',
      render: (v) => (Number(v) === 1 ? <Tag color="blue">内置</Tag> : <Tag>自定义</Tag>),
    },
    { title: '备注', dataIndex: 'remark', render: orDash },
    { title: '创建时间', dataIndex: 'created_at', width: 170, render: stampCell('role', 'created_at') },
    {
      title: '操作',
      key: 'op',
      render: (_, r) => {
        const builtIn = Number(r.is_system) === 1;
        return (
          <Space size="small">
            <Button type="link" size="small" onClick={() => void loadPerms(r)}>
              分配权限
            </Button>
            <Tooltip title={builtIn ? BUILT_IN : undefined}>
              <Button type="link" size="small" disabled={builtIn} onClick={() => openForm(r)}>
                编辑
              </Button>
            </Tooltip>
            {builtIn ? (
              <Tooltip title={BUILT_IN}>
                <Button type="link" size="small" danger disabled>
                  删除
                </Button>
              </Tooltip>
            ) : (
              <Popconfirm title={`确认删除角色「${r.role_name}」？`} onConfirm={() => remove(r)}>
                <Button type="link" size="small" danger>
                  删除
                </Button>
              </Popconfirm>
            )}
          </Space>
        );
      },
    },
  ];

  return (
    <Card>
      <Space className="tq-page-head">
        <Typography.Title level={4}>
          角色管理
        </Typography.Title>
        <Space>
          <SearchBox placeholder="角色名称/编码" onSearch={list.setKeyword} />
          <Button type="primary" onClick={() => openForm(null)}>
            新增角色
          </Button>
        </Space>
      </Space>
      <Table<Role>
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
        title={editing ? '编辑角色' : '新增角色'}
        onCancel={() => setOpen(false)}
        onOk={save}
        confirmLoading={saving}
        forceRender
      >
        <Form form={form} layout="vertical">
          <Form.Item label="角色名称" name="role_name" rules={[{ required: true, whitespace: true, message: '请输入角色名称' }]}>
            <Input maxLength={50} />
          </Form.Item>
          <Form.Item
            label="角色编码"
            name="role_code"
            rules={editing ? [] : [{ required: true, whitespace: true, message: '请输入角色编码' }]}
            extra={editing ? '角色编码创建后不可修改' : '租户内唯一，如 cashier_a'}
          >
            <Input disabled={!!editing} maxLength={50} />
          </Form.Item>
          <Form.Item label="数据范围" name="data_scope">
            <Select options={DATA_SCOPES} />
          </Form.Item>
          <Form.Item label="备注" name="remark">
            <Input.TextArea rows={2} maxLength={200} />
          </Form.Item>
        </Form>
      </Modal>
      <Modal
        open={!!editor}
        title={editor ? `分配权限 - ${editor.role.role_name}` : ''}
        width={640}
        onCancel={() => setEditor(null)}
        onOk={savePerms}
        okButtonProps={{ disabled: !editor?.loaded }}
        confirmLoading={savingPerms}
        destroyOnHidden
      >
        <Spin spinning={!!editor?.loading}>
          {editor && !editor.loading && !editor.loaded ? (
            <Alert
              type="error"
              showIcon
              message="权限未能读取，无法保存"
              action={
                <Button size="small" onClick={() => void loadPerms(editor.role)}>
                  重试
                </Button>
              }
            />
          ) : null}
          {hidden.length > 0 ? (
            <Alert
              type="warning"
              showIcon
              className="tq-below-s"
              message={`该角色另有 ${hidden.length} 项平台级权限，租户不可分配，保存后将被移除。`}
            />
          ) : null}
          {tillGaps.length > 0 ? (
            <Alert
              className="tq-till-gaps tq-below-s"
              type="warning"
              showIcon
              message={`收银台还需要：${needsText(tillGaps)}`}
              description="只勾选 POS 权限时，收银台读不到商品、仓库、班次或会员，无法正常收银。"
            />
          ) : null}
          {editor?.loaded ? (
            <PermissionTree
              tree={tree}
              groupNotes={TILL_NOTE}
              checked={editor.checked}
              disabled={savingPerms}
              onChange={(checked) => setEditor((e) => (e ? { ...e, checked } : e))}
            />
          ) : (
            <div style={{ minHeight: 120 }} />
          )}
        </Spin>
      </Modal>
    </Card>
  );
}
