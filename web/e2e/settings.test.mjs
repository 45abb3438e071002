// Users, roles and their permissions, the password change, the audit log and the own account book,
// driven in headless Chromium against the real desktop program. Each case sets up what it is not
// about through the API, with names of its own, so the cases do not lean on one another.
// Run: npm run e2e (NORLA_E2E_PROGRAM names the program, NORLA_E2E_ARTIFACTS the screenshot folder).
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { field, modal, OK, open, row, shot, signIn, skip, submitLogin, suiteProgram, toast, withPage } from './kit.mjs';
import { api } from './program.mjs';

const menu = (page) => page.locator('.tq-sider-menu');

async function menuGroups(page) {
  const names = await menu(page)
    .locator('.ant-menu-root > li > .ant-menu-submenu-title .ant-menu-title-content, .ant-menu-root > li.ant-menu-item .ant-menu-title-content')
    .allInnerTexts();
  return names.map((s) => s.trim());
}

/** Picks an option of an antd select in its open dropdown. */
async function choose(page, select, text) {
  await select.click();
  await page
    .locator('.ant-select-dropdown:not(.ant-select-dropdown-hidden) .ant-select-item-option')
    .filter({ hasText: text })
    .first()
    .click();
}

/** A UTC stamp "YYYY-MM-DD HH:MM:SS" as the shop's local time in Shanghai (eight hours ahead). */
function shanghaiText(utc) {
  const t = Date.parse(`${utc.replace(' ', 'T')}Z`) + 8 * 3600_000;
  return new Date(t).toISOString().slice(0, 19).replace('T', ' ');
}

describe('settings pages in the browser', { skip }, () => {
  const program = suiteProgram();
  let serial = 0;

  /** A name no other case uses. */
  const unique = (stem) => `${stem}${Date.now().toString(36)}${++serial}`;
  const call = (method, path, body) => api(program.url, method, path, { token: program.token, body });

  test('a role made with the permission tree gives a new user exactly its menu', async () => {
    const roleName = unique('采购员');
    const roleCode = unique('e2e_buyer_');
    const buyer = { username: unique('buyer'), password: 'buyer123' };

    await withPage(async (page) => {
      await signIn(page, program.url);
      await open(page, program.url, '/settings/roles', '角色管理');

      await page.getByRole('button', { name: '新增角色' }).click();
      const roleForm = modal(page, '新增角色');
      await field(roleForm, '角色名称').locator('input').fill(roleName);
      await field(roleForm, '角色编码').locator('input').fill(roleCode);
      await roleForm.getByRole('button', { name: OK }).click();
      await toast(page, '创建成功').waitFor();
      await roleForm.waitFor({ state: 'hidden' });

      // A code in use is refused with the server's word for it, and the form keeps what was typed.
      await page.getByRole('button', { name: '新增角色' }).click();
      await field(roleForm, '角色名称').locator('input').fill(`${roleName}二`);
      await field(roleForm, '角色编码').locator('input').fill(roleCode);
      await roleForm.getByRole('button', { name: OK }).click();
      await toast(page, '角色编码已存在').waitFor();
      assert.equal(await field(roleForm, '角色名称').locator('input').inputValue(), `${roleName}二`);
      await roleForm.getByRole('button', { name: /取\s*消|Cancel/ }).click();
      await roleForm.waitFor({ state: 'hidden' });

      await row(page, roleCode).getByRole('button', { name: '分配权限' }).click();
      const permDialog = modal(page, `分配权限 - ${roleName}`);
      await permDialog.locator('.ant-tree').waitFor();
      // The module checks all of its permissions; one report permission is picked alone.
      await permDialog.locator('.ant-tree-title', { hasText: /^采购管理$/ }).click();
      await permDialog.locator('.ant-tree-title', { hasText: 'ReportView' }).click();
      const purchaseNode = permDialog.locator('.ant-tree-treenode', { hasText: 'PurchaseVoid' });
      await purchaseNode.locator('.ant-tree-checkbox-checked').waitFor();
      await permDialog
        .locator('.ant-tree-treenode', { has: page.locator('.ant-tree-title', { hasText: /^报表中心$/ }) })
        .locator('.ant-tree-checkbox-indeterminate')
        .waitFor();
      await permDialog.getByText(/已选 6 \/ \d+ 项/).waitFor();
      await shot(page, 'settings-role-permissions.png');
      await permDialog.getByRole('button', { name: OK }).click();
      await toast(page, '权限分配成功').waitFor();
      await permDialog.waitFor({ state: 'hidden' });

      await open(page, program.url, '/settings/users', '用户管理');
      await page.getByRole('button', { name: '新增用户' }).click();
      const userForm = modal(page, '新增用户');
      await field(userForm, '用户名').locator('input').fill(buyer.username);
      await field(userForm, '密码').locator('input').fill(buyer.password);
      await field(userForm, '姓名').locator('input').fill('采购小王');
      await choose(page, field(userForm, '角色').locator('.ant-select'), roleName);
      await userForm.locator('.ant-modal-title').click();
      await userForm.getByRole('button', { name: OK }).click();
      await toast(page, '创建成功').waitFor();
      await row(page, buyer.username).getByText(roleName).waitFor();
    });

    // What the page sent is what the server keeps.
    const roles = await call('GET', `/system/roles?keyword=${encodeURIComponent(roleCode)}`);
    const perms = await call('GET', `/system/roles/${roles.items[0].id}/permissions`);
    const catalogue = await call('GET', '/system/permissions');
    const codes = catalogue.filter((p) => perms.perm_ids.includes(p.id)).map((p) => p.perm_code);
    assert.deepEqual(codes.sort(), ['PurchaseAudit', 'PurchaseCreate', 'PurchaseEdit', 'PurchaseView', 'PurchaseVoid', 'ReportView']);

    await withPage(async (page) => {
      await signIn(page, program.url, buyer);
      await menu(page).getByRole('menuitem', { name: '采购管理' }).waitFor();
      assert.deepEqual(await menuGroups(page), ['经营看板', '采购管理', '报表中心']);
      // Pages outside the role are refused even by address.
      await page.goto(`${program.url}/settings/users`);
      await page.getByText('缺少权限：SystemUserView').waitFor();
    });
  });

  test('the password change refuses a wrong old password and then takes the new one', async () => {
    const who = { username: unique('pw'), password: 'first123' };
    await call('POST', '/system/users', { ...who, real_name: '改密用户' });

    await withPage(async (page) => {
      await signIn(page, program.url, who);
      await open(page, program.url, '/settings/password', '修改密码');
      const form = page.locator('.tq-content form');
      await field(form, '原密码').locator('input').fill('not-my-password');
      await field(form, /^新密码$/).locator('input').fill('second123');
      await field(form, '确认新密码').locator('input').fill('second123');
      await form.getByRole('button', { name: '确认修改' }).click();
      await page.locator('.tq-content .ant-alert-error').getByText('原密码错误').waitFor();
      // Still signed in, still on the page, with the new password still typed.
      assert.equal(new URL(page.url()).pathname, '/settings/password');
      assert.equal(await field(form, /^新密码$/).locator('input').inputValue(), 'second123');
      await menu(page).getByRole('menuitem', { name: '经营看板' }).waitFor();

      await field(form, '原密码').locator('input').fill(who.password);
      await form.getByRole('button', { name: '确认修改' }).click();
      await page.waitForURL((u) => u.pathname === '/login');
      await toast(page, '密码修改成功，请使用新密码重新登录').waitFor();
    });

    await withPage(async (page) => {
      await submitLogin(page, program.url, who);
      await toast(page, '用户名或密码错误').waitFor();
      assert.equal(new URL(page.url()).pathname, '/login');
      await signIn(page, program.url, { ...who, password: 'second123' });
    });
  });

  test('the audit log lists the writes in local time and filters them', async () => {
    const code = unique('e2e_gone_');
    const made = await call('POST', '/system/roles', { role_name: '临时角色', role_code: code });
    await call('DELETE', `/system/roles/${made.id}`);
    const logged = await call('GET', '/system/audit-logs?page_size=5');
    const newest = logged.items[0];
    assert.equal(newest.action, 'DELETE');

    await withPage(async (page) => {
      await signIn(page, program.url);
      await open(page, program.url, '/settings/audit-logs', '操作日志');
      const table = page.locator('.tq-content .ant-table');
      const first = table.locator('.ant-table-tbody tr.ant-table-row').first();
      await first.getByText('删除').waitFor();
      await first.getByText(shanghaiText(newest.created_at)).waitFor();
      await first.getByText([newest.target_type, newest.target_id].filter(Boolean).join(' ')).waitFor();

      // The shown word of an action finds the stored one.
      await page.getByPlaceholder('操作人/动作/模块').fill('删除');
      await page.getByPlaceholder('操作人/动作/模块').press('Enter');
      await table.locator('.ant-table-tbody tr.ant-table-row').filter({ hasText: '新增' }).first().waitFor({ state: 'detached' });
      const actions = await table.locator('.ant-table-tbody tr.ant-table-row td:nth-child(4)').allInnerTexts();
      assert.ok(actions.length > 0, 'rows after the filter');
      assert.ok(actions.every((a) => a.trim() === '删除'), `only deletions: ${JSON.stringify(actions)}`);

      await page.getByPlaceholder('操作人/动作/模块').fill('no-such-writer');
      await page.getByPlaceholder('操作人/动作/模块').press('Enter');
      await table.locator('.ant-empty').waitFor();
    });
  });

  test('the account book page reads and saves the own tenant', async () => {
    const before = await call('GET', '/tenant/me');
    const name = unique('E2E 账套');

    await withPage(async (page) => {
      await signIn(page, program.url);
      await open(page, program.url, '/settings/tenant', '账套设置');
      const form = page.locator('.tq-content form');
      const nameInput = field(form, '账套名称').locator('input');
      await page.waitForFunction(
        (want) => document.querySelector('.tq-content form input')?.value === want,
        before.tenant_name,
      );
      if (before.tenant_code) await page.locator('.tq-content').getByText(before.tenant_code).first().waitFor();

      await nameInput.fill(name);
      await field(form, '联系人').locator('input').fill('王店长');
      await field(form, '账单邮箱').locator('input').fill('not-an-email');
      await form.getByRole('button', { name: /保\s*存/ }).click();
      await form.getByText('邮箱格式不正确').waitFor();
      await field(form, '账单邮箱').locator('input').fill('boss@example.com');
      await form.getByRole('button', { name: /保\s*存/ }).click();
      await toast(page, '保存成功').waitFor();
      // The menu header follows the new name.
      await page.locator('.tq-tenant-name', { hasText: name }).waitFor();

      await page.reload();
      await page.waitForFunction((want) => document.querySelector('.tq-content form input')?.value === want, name);
      assert.equal(await field(form, '联系人').locator('input').inputValue(), '王店长');
    });

    const after = await call('GET', '/tenant/me');
    assert.equal(after.tenant_name, name);
    assert.equal(after.contact_name, '王店长');
    assert.equal(after.billing_email, 'boss@example.com');
    assert.equal(after.contact_mobile, null);
    await call('PUT', '/tenant/me', { tenant_name: before.tenant_name, contact_name: '', contact_mobile: '', billing_email: '' });
  });
});
