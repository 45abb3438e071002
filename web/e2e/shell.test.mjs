// The signed-in shell driven in headless Chromium against the real desktop program.
// Run: npm run e2e (NORLA_E2E_PROGRAM names the program, NORLA_E2E_ARTIFACTS the screenshot folder).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { ADMIN, shot, signIn as signInKit, skip, submitLogin, WAIT, withPage } from './kit.mjs';
import { api, startProgram } from './program.mjs';

const ALL_GROUPS = ['经营看板', '档案', '采购管理', '销售管理', '库存管理', 'POS 收银', '会员管理', '财务管理', '报表中心', '系统设置'];

const CLERK = { username: 'e2eclerk', password: 'clerk123' };

function menu(page) {
  return page.locator('.tq-sider-menu');
}

async function signIn(page, base, who = ADMIN) {
  await signInKit(page, base, who);
  await menu(page).getByRole('menuitem', { name: '经营看板' }).waitFor();
}

async function menuGroups(page) {
  const names = await menu(page).locator('.ant-menu-title-content').allInnerTexts();
  return names.map((s) => s.trim());
}

/** True once the menu search box holds the focus. */
function searchFocused(page, timeout) {
  return page
    .waitForFunction(() => document.activeElement?.getAttribute('placeholder')?.startsWith('搜索菜单'), null, { timeout })
    .then(
      () => true,
      () => false,
    );
}

/**
 * Opens a page through the menu search (Ctrl+K) and waits until it shows as the active tab. The box
 * ignores keys typed before it takes the focus, so typing starts only once it has it.
 */
async function openBySearch(page, name, path) {
  const dialog = page.locator('.tq-menu-search');
  const deadline = Date.now() + WAIT;
  // Ctrl+K toggles the dialog; press again only while it is still closed (a key can land before
  // the layout listens for it).
  for (;;) {
    if (!(await dialog.isVisible())) await page.keyboard.press('Control+k');
    if (await searchFocused(page, 5_000)) break;
    assert.ok(Date.now() < deadline, 'the menu search did not open with Ctrl+K');
  }
  await page.keyboard.type(name);
  await dialog.locator('[role="option"][aria-selected="true"] .tq-menu-search-name', { hasText: name }).waitFor();
  await page.keyboard.press('Enter');
  await dialog.waitFor({ state: 'hidden' });
  await page.waitForURL((u) => u.pathname === path);
  await page.locator('.tq-tabs-strip .tq-tab.tq-active', { hasText: name }).waitFor();
}

async function tabNames(page) {
  return (await page.locator('.tq-tabs-strip .tq-tab').allInnerTexts()).map((s) => s.trim());
}

describe('shell in the browser', { skip }, () => {
  let program;

  before(async () => {
    program = await startProgram();
    // A user whose role lacks GoodsView but can see sales.
    const login = await api(program.url, 'POST', '/auth/login', { body: { username: 'admin', password: 'admin123' } });
    const token = login.access_token;
    const perms = await api(program.url, 'GET', '/system/permissions', { token });
    const wanted = perms.filter((p) => ['SalesView', 'InventoryView'].includes(p.perm_code)).map((p) => p.id);
    assert.equal(wanted.length, 2, 'seeded permissions SalesView and InventoryView');
    const role = await api(program.url, 'POST', '/system/roles', {
      token,
      body: { role_name: '店员', role_code: 'e2e_clerk' },
    });
    await api(program.url, 'PUT', `/system/roles/${role.id}/permissions`, { token, body: { perm_ids: wanted } });
    const user = await api(program.url, 'POST', '/system/users', {
      token,
      body: { ...CLERK, real_name: '店员甲' },
    });
    await api(program.url, 'PUT', `/system/users/${user.id}/roles`, { token, body: { role_ids: [role.id] } });
  });

  after(async () => {
    await program?.stop();
  });

  test('the administrator signs in and sees every menu group', async () => {
    await withPage(async (page) => {
      await signIn(page, program.url);
      await menu(page).getByRole('menuitem', { name: '系统设置' }).waitFor();
      const shown = await menuGroups(page);
      for (const g of ALL_GROUPS) assert.ok(shown.includes(g), `menu group ${g} in ${JSON.stringify(shown)}`);
    });
  });

  test('a wrong password stays on the sign-in page with the server message', async () => {
    await withPage(async (page) => {
      await submitLogin(page, program.url, { username: 'admin', password: 'wrong-password' });
      await page.locator('.ant-message').getByText('用户名或密码错误').waitFor();
      assert.equal(new URL(page.url()).pathname, '/login');
      assert.equal(await page.locator('.tq-layout').count(), 0);
    });
  });

  test('a user without GoodsView has no archive group and is refused on its route', async () => {
    await withPage(async (page) => {
      await signIn(page, program.url, CLERK);
      await menu(page).getByRole('menuitem', { name: '销售管理' }).waitFor();
      const shown = await menuGroups(page);
      assert.ok(!shown.includes('档案'), `archive group hidden: ${JSON.stringify(shown)}`);
      assert.ok(!shown.includes('系统设置'), `settings group hidden: ${JSON.stringify(shown)}`);

      await page.goto(`${program.url}/goods/list`);
      await page.getByText('访问被拒绝').waitFor();
      await page.getByText('缺少权限：GoodsView').waitFor();
      assert.equal(new URL(page.url()).pathname, '/goods/list');
      // The refusal shows inside the signed-in frame.
      await menu(page).getByRole('menuitem', { name: '销售管理' }).waitFor();
    });
  });

  test('Ctrl+K finds a page and Enter opens it', async () => {
    await withPage(async (page) => {
      await signIn(page, program.url);
      await openBySearch(page, '库存查询', '/inventory/stock');
      await page.locator('.tq-content').getByText('库存查询').first().waitFor();
    });
  });

  test('open tabs and the current page survive a reload', async () => {
    await withPage(async (page) => {
      await signIn(page, program.url);
      await openBySearch(page, '商品列表', '/goods/list');
      await openBySearch(page, '收支流水', '/finance/cashflows');
      const before = await tabNames(page);
      for (const t of ['商品列表', '收支流水']) assert.ok(before.some((n) => n.includes(t)), `${t} in ${JSON.stringify(before)}`);

      await page.reload();
      await page.locator('.tq-tabs-strip .tq-tab.tq-active', { hasText: '收支流水' }).waitFor();
      assert.equal(new URL(page.url()).pathname, '/finance/cashflows');
      assert.deepEqual(await tabNames(page), before);
    });
  });

  test('an unknown path shows the 404 page inside the layout', async () => {
    await withPage(async (page) => {
      await signIn(page, program.url);
      await page.goto(`${program.url}/no/such/page`);
      await page.locator('.tq-content').getByText('页面走丢了').waitFor();
      await page.locator('.tq-content').getByText('404 ERROR').waitFor();
      await menu(page).getByRole('menuitem', { name: '经营看板' }).waitFor();
      assert.equal(new URL(page.url()).pathname, '/no/such/page');
    });
  });

  test('screenshots of the signed-in shell in light and dark themes', async () => {
    await withPage(async (page) => {
      await signIn(page, program.url);
      await page.locator('.tq-layout.tq-theme-light').waitFor();
      await page.locator('.tq-page-loading').waitFor({ state: 'detached' });
      // The sign-in toast would cover the header in the pictures.
      await page.locator('.ant-message-notice').waitFor({ state: 'detached' });
      await shot(page, 'shell-light.png');

      // By key rather than a click, so no hover tooltip sits over the header in the picture.
      await page.getByRole('button', { name: '切换到深色模式' }).press('Enter');
      await page.locator('.tq-layout.tq-theme-dark').waitFor();
      await page.getByRole('button', { name: '切换到亮色模式' }).waitFor();
      await shot(page, 'shell-dark.png');

      // The choice is kept: a reload comes back dark.
      await page.reload();
      await page.locator('.tq-layout.tq-theme-dark').waitFor();
    });
  });
});
