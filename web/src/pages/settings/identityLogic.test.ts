import { describe, expect, it, vi } from 'vitest';
import type { Permission, UserRow } from '../../api/identity';
import {
  auditKeyword,
  buildPermTree,
  groupState,
  hiddenHeld,
  permIdsToSave,
  roleBody,
  RolesNotAssigned,
  saveUser,
  tenantBody,
  toggleNode,
  treeCheckedKeys,
  updateUserBody,
} from './identityLogic';

// Identifiers beyond 2^53 stay exact only as strings.
const BIG = '9007199254740993';
const perms: Permission[] = [
  { id: '1', perm_code: 'SystemUserView', perm_name: '查看用户', module: 'system', sort_order: 1 },
  { id: '2', perm_code: 'SystemUserManage', perm_name: '管理用户', module: 'system', sort_order: 2 },
  { id: '7', perm_code: 'GoodsView', perm_name: '查看商品', module: 'goods', sort_order: 7 },
  { id: BIG, perm_code: 'GoodsManage', perm_name: '管理商品', module: 'goods', sort_order: 8 },
  { id: '45', perm_code: 'PromotionView', perm_name: '查看促销', module: 'promo-x', sort_order: 45 },
];
const tree = buildPermTree(perms);
const sys = tree[0];
const goods = tree[1];

describe('permission tree', () => {
  it('groups the catalogue by module in catalogue order, unknown modules under their own code', () => {
    expect(tree.map((g) => [g.key, g.title, g.children.map((c) => c.key)])).toEqual([
      ['module:system', '系统管理', ['1', '2']],
      ['module:goods', '商品档案', ['7', BIG]],
      ['module:promo-x', 'promo-x', ['45']],
    ]);
  });

  it.each([
    ['checking a module checks all its permissions', [], goods.key, true, ['7', BIG]],
    ['checking a half-checked module completes it', ['7'], goods.key, true, ['7', BIG]],
    ['clearing a module clears only its own permissions', ['1', '7', BIG], goods.key, false, ['1']],
    ['a permission toggles alone', ['1'], '2', true, ['1', '2']],
    ['a permission clears alone', ['1', '2'], '1', false, ['2']],
    ['a key outside the tree changes nothing', ['1'], 'module:nope', true, ['1']],
    ['an unknown permission key never enters the set', [], '999', true, []],
  ])('%s', (_name, before, key, on, after) => {
    const next = toggleNode(tree, new Set(before), key, on);
    expect([...next].sort()).toEqual([...after].sort());
  });

  it('shows a module checked, half checked or clear by its permissions', () => {
    const checked = new Set(['1', '2', '7']);
    expect(groupState(sys, checked)).toBe('all');
    expect(groupState(goods, checked)).toBe('some');
    expect(groupState(tree[2], checked)).toBe('none');
    expect(treeCheckedKeys(tree, checked)).toEqual({
      checked: ['module:system', '1', '2', '7'],
      halfChecked: ['module:goods'],
    });
  });

  it('saves the checked permissions in catalogue order, never module keys nor hidden ones', () => {
    // 48 is held by the role but hidden from the tenant's catalogue (a platform-level code).
    const checked = new Set([BIG, '48', '1', 'module:goods']);
    expect(permIdsToSave(perms, checked)).toEqual(['1', BIG]);
    expect(hiddenHeld(perms, ['1', '48'])).toEqual(['48']);
    expect(permIdsToSave(perms, new Set())).toEqual([]);
  });
});

describe('role and tenant bodies', () => {
  it('sends the code only on creation and always the remark, so an emptied remark clears it', () => {
    expect(roleBody({ role_name: ' 店员 ', role_code: ' clerk ', remark: '' }, true)).toEqual({
      role_name: '店员',
      role_code: 'clerk',
      data_scope: 'SELF',
      remark: '',
    });
    expect(roleBody({ role_name: '店员', role_code: 'clerk', data_scope: 'STORE', remark: '夜班' }, false)).toEqual({
      role_name: '店员',
      data_scope: 'STORE',
      remark: '夜班',
    });
  });

  it('always sends the three contact fields of the tenant', () => {
    expect(tenantBody({ tenant_name: ' 一号店 ', contact_name: '', contact_mobile: ' 138 ', billing_email: '' })).toEqual({
      tenant_name: '一号店',
      contact_name: '',
      contact_mobile: '138',
      billing_email: '',
    });
  });

  it.each([
    ['新增', 'CREATE'],
    ['修改', 'UPDATE'],
    [' 删除 ', 'DELETE'],
    ['admin', 'admin'],
    ['system', 'system'],
  ])('searches the audit log for %s as %s', (input, keyword) => {
    expect(auditKeyword(input)).toBe(keyword);
  });
});

describe('saving a user', () => {
  const row: UserRow = {
    id: '42',
    username: 'clerk',
    real_name: '甲',
    phone: '138',
    email: '',
    status: 1,
    last_login: '',
    created_at: '',
    roles: [{ id: '5', role_name: '店员', role_code: 'clerk' }],
  };
  const calls = () => ({
    create: vi.fn(async () => ({ data: { id: '77' } })),
    update: vi.fn(async () => undefined),
    assignRoles: vi.fn(async () => undefined),
  });

  it('creates the user, then gives the chosen roles', async () => {
    const c = calls();
    const id = await saveUser(null, { username: ' bob ', password: 'secret1', role_ids: ['5', '6'] }, c);
    expect(id).toBe('77');
    expect(c.create).toHaveBeenCalledWith({ username: 'bob', password: 'secret1', real_name: '', mobile: '', email: '' });
    expect(c.assignRoles).toHaveBeenCalledWith('77', ['5', '6']);
  });

  it('reports a stored user whose roles failed, with its id, so the page can go on editing it', async () => {
    const c = calls();
    c.assignRoles.mockRejectedValueOnce(new Error('内部错误'));
    const err = await saveUser(null, { username: 'bob', password: 'secret1', role_ids: ['5'] }, c).catch((e) => e);
    expect(err).toBeInstanceOf(RolesNotAssigned);
    expect(err.userId).toBe('77');
    expect(err.message).toBe('内部错误');
  });

  it('on edit sends all contact fields and the status, and the roles only when they changed', async () => {
    const c = calls();
    await saveUser(row, { real_name: '甲', mobile: '138', email: '', enabled: false, role_ids: ['5'] }, c);
    expect(c.update).toHaveBeenCalledWith('42', { real_name: '甲', mobile: '138', email: '', status: 0 });
    expect(c.assignRoles).not.toHaveBeenCalled();

    await saveUser(row, { real_name: '', enabled: true, role_ids: [] }, c);
    expect(c.update).toHaveBeenLastCalledWith('42', { real_name: '', mobile: '', email: '', status: 1 });
    expect(c.assignRoles).toHaveBeenCalledWith('42', []);
  });

  it('never sends roles it could not offer (the role list was not read)', async () => {
    const c = calls();
    await saveUser(row, { real_name: '甲', role_ids: [] }, c, { rolesEditable: false });
    await saveUser(null, { username: 'x', password: 'secret1', role_ids: ['5'] }, c, { rolesEditable: false });
    expect(c.assignRoles).not.toHaveBeenCalled();
  });

  it('treats a missing enabled switch as enabled', () => {
    expect(updateUserBody({}).status).toBe(1);
  });
});
