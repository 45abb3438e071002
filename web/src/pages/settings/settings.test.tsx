import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { tenantTokens } from '../../api/tokens';
import { useAuthStore } from '../../stores/auth';
import { renderApp } from '../../test/renderApp';
import { localText } from '../../utils/time';
import { servePages, signInAdmin, type Call } from '../pageTestServer';

// Each case renders the whole shell with a lazy page; a busy machine needs the room.
const SLOW = 120000;
// The first look for a lazy page waits for its module to be transformed.
const LOAD = { timeout: 60000 };
const BIG = '9007199254740993';
const page = (items: unknown[]) => ({ data: { items, total: items.length, page: 1, page_size: 20 } });
const puts = (calls: Call[], path: string) => calls.filter((c) => c.method === 'PUT' && c.path === path);

const perms = [
  { id: '1', perm_code: 'SystemUserView', perm_name: '查看用户', module: 'system', sort_order: 1 },
  { id: '2', perm_code: 'SystemUserManage', perm_name: '管理用户', module: 'system', sort_order: 2 },
  { id: '7', perm_code: 'GoodsView', perm_name: '查看商品', module: 'goods', sort_order: 7 },
  { id: BIG, perm_code: 'GoodsManage', perm_name: '管理商品', module: 'goods', sort_order: 8 },
];
const clerkRole = { id: '5', role_name: '店员', role_code: 'clerk', data_scope: 'SELF', is_system: 0, remark: null, created_at: '2026-03-01 02:00:00' };

beforeEach(() => {
  vi.stubGlobal('fetch', vi.fn(async () => new Response('{}')));
  signInAdmin();
});

afterEach(() => {
  useAuthStore.getState().logout();
  vi.unstubAllGlobals();
});

const treeNode = (text: string) => screen.getByText(text).closest('.ant-tree-treenode') as HTMLElement;
const isChecked = (text: string) => !!treeNode(text).querySelector('.ant-tree-checkbox-checked');
const isHalf = (text: string) => !!treeNode(text).querySelector('.ant-tree-checkbox-indeterminate');

describe('role permissions', () => {
  it('checks a module with all its permissions, shows partial modules, and keeps the ticks when the save fails', async () => {
    let failSave = true;
    const calls = servePages({
      'GET /system/roles': () => page([clerkRole]),
      'GET /system/permissions': () => ({ data: perms }),
      // 48 is a platform-level code the role holds but the catalogue hides.
      'GET /system/roles/5/permissions': () => ({ data: { perm_ids: ['1', '48'] } }),
      'PUT /system/roles/5/permissions': () =>
        failSave ? { status: 500, code: 10005, message: '内部错误' } : { message: '权限分配成功' },
    });
    renderApp('/settings/roles');
    fireEvent.click(await screen.findByRole('button', { name: '分配权限' }, LOAD));
    const dialog = (await screen.findByText('分配权限 - 店员')).closest('.ant-modal-content') as HTMLElement;
    await within(dialog).findByText('SystemUserView');
    expect(within(dialog).getByText(/另有 1 项平台级权限/)).toBeInTheDocument();

    expect(isChecked('SystemUserView')).toBe(true);
    expect(isHalf('系统管理')).toBe(true);
    expect(isChecked('商品档案') || isHalf('商品档案')).toBe(false);

    // A click on the module's name checks all its permissions.
    fireEvent.click(within(dialog).getByText('商品档案'));
    await waitFor(() => expect(isChecked('GoodsManage')).toBe(true));
    expect(isChecked('GoodsView')).toBe(true);
    expect(isChecked('商品档案')).toBe(true);
    // Clearing the one held system permission leaves its module clear.
    fireEvent.click(within(dialog).getByText('SystemUserView'));
    await waitFor(() => expect(isHalf('系统管理')).toBe(false));
    expect(isChecked('系统管理')).toBe(false);
    expect(within(dialog).getByText('已选 2 / 4 项')).toBeInTheDocument();

    fireEvent.click(within(dialog).getByRole('button', { name: /确\s*定|OK/ }));
    expect(await screen.findByText('内部错误')).toBeInTheDocument();
    // Still open with the same ticks: saving again sends the same list.
    expect(isChecked('GoodsManage')).toBe(true);
    failSave = false;
    fireEvent.click(within(dialog).getByRole('button', { name: /确\s*定|OK/ }));
    expect(await screen.findByText('权限分配成功')).toBeInTheDocument();
    const sent = puts(calls, '/system/roles/5/permissions').map((c) => c.body);
    expect(sent).toEqual([{ perm_ids: ['7', BIG] }, { perm_ids: ['7', BIG] }]);
  }, SLOW);

  it('never saves when the role permissions could not be read', async () => {
    const calls = servePages({
      'GET /system/roles': () => page([clerkRole]),
      'GET /system/permissions': () => ({ data: perms }),
      'GET /system/roles/5/permissions': () => ({ status: 500, code: 40201, message: '角色不存在' }),
    });
    renderApp('/settings/roles');
    fireEvent.click(await screen.findByRole('button', { name: '分配权限' }, LOAD));
    expect(await screen.findByText('权限未能读取，无法保存')).toBeInTheDocument();
    const dialog = screen.getByText('分配权限 - 店员').closest('.ant-modal-content') as HTMLElement;
    expect(within(dialog).getByRole('button', { name: /确\s*定|OK/ })).toBeDisabled();
    expect(puts(calls, '/system/roles/5/permissions')).toHaveLength(0);
  }, SLOW);
});

describe('users', () => {
  it('keeps editing a new user whose roles were refused, and a second save gives the roles', async () => {
    let rolesFail = true;
    const calls = servePages({
      'GET /system/users': () => page([]),
      'GET /system/roles': () => page([clerkRole]),
      'POST /system/users': () => ({ data: { id: '77', username: 'bob' } }),
      'PUT /system/users/77': () => ({ data: { id: '77' } }),
      'PUT /system/users/77/roles': () => (rolesFail ? { status: 500, code: 10005, message: '内部错误' } : {}),
    });
    renderApp('/settings/users');
    fireEvent.click(await screen.findByRole('button', { name: '新增用户' }, LOAD));
    const dialog = (await screen.findByText('新增用户', { selector: '.ant-modal-title' })).closest('.ant-modal-content') as HTMLElement;
    fireEvent.change(within(dialog).getByLabelText('用户名'), { target: { value: 'bob' } });
    fireEvent.change(within(dialog).getByLabelText('密码'), { target: { value: 'secret1' } });
    fireEvent.change(within(dialog).getByLabelText('姓名'), { target: { value: '鲍勃' } });
    fireEvent.mouseDown(within(dialog).getByLabelText('角色'));
    fireEvent.click(await screen.findByText('店员', { selector: '.ant-select-item-option-content' }));
    fireEvent.click(within(dialog).getByRole('button', { name: /确\s*定|OK/ }));

    expect(await screen.findByText('用户已创建，但角色分配失败：内部错误')).toBeInTheDocument();
    expect(await screen.findByText('编辑用户 - bob')).toBeInTheDocument();
    expect(within(dialog).getByLabelText('姓名')).toHaveValue('鲍勃');

    rolesFail = false;
    fireEvent.click(within(dialog).getByRole('button', { name: /确\s*定|OK/ }));
    expect(await screen.findByText('更新成功')).toBeInTheDocument();
    expect(calls.filter((c) => c.method === 'POST' && c.path === '/system/users')).toHaveLength(1);
    expect(puts(calls, '/system/users/77')[0].body).toEqual({ real_name: '鲍勃', mobile: '', email: '', status: 1 });
    expect(puts(calls, '/system/users/77/roles').map((c) => c.body)).toEqual([{ role_ids: ['5'] }, { role_ids: ['5'] }]);
  }, SLOW);
});

describe('password change', () => {
  it('shows a wrong old password and keeps the session and the typing; success signs out', async () => {
    let wrong = true;
    servePages({
      'PUT /auth/password': () =>
        wrong ? { status: 401, code: 30004, message: '原密码错误' } : { message: '密码修改成功' },
    });
    const { router } = renderApp('/settings/password');
    fireEvent.change(await screen.findByLabelText('原密码', {}, LOAD), { target: { value: 'nope' } });
    fireEvent.change(screen.getByLabelText('新密码'), { target: { value: 'newpass1' } });
    fireEvent.change(screen.getByLabelText('确认新密码'), { target: { value: 'newpass1' } });
    fireEvent.click(screen.getByRole('button', { name: '确认修改' }));

    expect(await screen.findByText('原密码错误')).toBeInTheDocument();
    expect(tenantTokens.getAccess()).toBe('tok');
    expect(router.state.location.pathname).toBe('/settings/password');
    expect(screen.getByLabelText('新密码')).toHaveValue('newpass1');

    wrong = false;
    fireEvent.change(screen.getByLabelText('原密码'), { target: { value: 'admin123' } });
    fireEvent.click(screen.getByRole('button', { name: '确认修改' }));
    await waitFor(() => expect(router.state.location.pathname).toBe('/login'));
    expect(tenantTokens.getAccess()).toBeNull();
  }, SLOW);
});

describe('account book', () => {
  it('reads the tenant and saves every field, keeping the typing when the save fails', async () => {
    let fail = true;
    const tenant = {
      id: '1',
      tenant_name: '一号店',
      tenant_code: '100001',
      contact_name: '张三',
      contact_mobile: null,
      billing_email: null,
      product_count: 3,
      user_count: 2,
      status: 1,
      is_opened: 0,
      opened_at: null,
      created_at: '2026-03-01 02:00:00',
      updated_at: '2026-03-01 02:00:00',
    };
    const calls = servePages({
      'GET /tenant/me': () => ({ data: tenant }),
      'PUT /tenant/me': (c) =>
        fail ? { status: 403, code: 30003, message: '权限不足' } : { data: { ...tenant, ...(c.body as object) } },
    });
    renderApp('/settings/tenant');
    const name = await screen.findByLabelText('账套名称', {}, LOAD);
    await waitFor(() => expect(name).toHaveValue('一号店'));
    expect(screen.getByText('100001')).toBeInTheDocument();
    // Stored in UTC, shown in the shop's local time.
    expect(screen.getAllByText(localText(Date.UTC(2026, 2, 1, 2, 0, 0))).length).toBe(2);

    fireEvent.change(name, { target: { value: '二号店' } });
    fireEvent.change(screen.getByLabelText('联系人'), { target: { value: '' } });
    fireEvent.click(screen.getByRole('button', { name: '保 存' }));
    expect(await screen.findByText('权限不足')).toBeInTheDocument();
    expect(name).toHaveValue('二号店');

    fail = false;
    fireEvent.click(screen.getByRole('button', { name: '保 存' }));
    expect(await screen.findByText('保存成功')).toBeInTheDocument();
    expect(puts(calls, '/tenant/me').map((c) => c.body)).toEqual([
      { tenant_name: '二号店', contact_name: '', contact_mobile: '', billing_email: '' },
      { tenant_name: '二号店', contact_name: '', contact_mobile: '', billing_email: '' },
    ]);
  }, SLOW);
});
