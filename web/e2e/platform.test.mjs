// The platform console under /ping driven in headless Chromium against the real desktop program.
// Run: npm run e2e (NORLA_E2E_PROGRAM names the program, NORLA_E2E_ARTIFACTS the screenshot folder).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { ADMIN, confirm, modal, OK, row, shot, skip, toast, withPage } from './kit.mjs';
import { api, startProgram } from './program.mjs';

// The administrator seeded at the first start (settings seed.platform_admin_*).
const ROOT = { username: 'ruvo', password: 'ruvo907815' };

/** A tenant sign-in straight against the API, answering the envelope whatever its code. */
async function tenantLogin(base, username, password) {
  const res = await fetch(`${base}/api/v1/auth/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username, password }),
  });
  return res.json();
}

async function platformSignIn(page, base) {
  await page.goto(`${base}/ping/login`);
  const form = page.locator('form');
  await form.getByPlaceholder('用户名').fill(ROOT.username);
  await form.getByPlaceholder('密码').fill(ROOT.password);
  await form.getByRole('button', { name: /登\s*录/ }).click();
  await page.waitForURL((u) => u.pathname === '/ping/dashboard');
  await page.getByText('账套总数').waitFor();
}

describe('platform console in the browser', { skip }, () => {
  let program;

  before(async () => {
    program = await startProgram();
    // The seed is written in the background right after the start; wait until it signs in.
    const deadline = Date.now() + 60_000;
    for (;;) {
      const res = await fetch(`${program.url}/api/v1/platform/auth/login`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(ROOT),
      });
      const body = await res.json();
      if (body.code === 0) break;
      assert.ok(Date.now() < deadline, `the platform administrator was not seeded: ${JSON.stringify(body)}`);
      await new Promise((r) => setTimeout(r, 500));
    }
  });

  after(async () => {
    await program?.stop();
  });

  test('a visitor is sent to the console sign-in', async () => {
    await withPage(async (page) => {
      await page.goto(`${program.url}/ping/tenants`);
      await page.waitForURL((u) => u.pathname === '/ping/login');
    });
  });

  test('creates a tenant, opens it and resets its administrator password', async () => {
    await withPage(async (page) => {
      await platformSignIn(page, program.url);
      await page.locator('.ant-menu').getByRole('menuitem', { name: '账套管理' }).click();
      await page.waitForURL((u) => u.pathname === '/ping/tenants');
      await page.getByRole('button', { name: '新建账套' }).click();
      const dialog = modal(page, '新建账套');
      await dialog.getByLabel('账套名称').fill('浏览器测试店');
      await dialog.getByLabel('联系人').fill('吴');
      await dialog.getByLabel('管理员用户名').fill('boss');
      await dialog.getByLabel('管理员密码').fill('secret1');
      await dialog.getByRole('button', { name: /创\s*建$/ }).click();

      await page.waitForURL((u) => /^\/ping\/tenants\/\d+$/.test(u.pathname));
      await page.getByText('账套详情：浏览器测试店').waitFor();
      const users = row(page, 'boss');
      await users.waitFor();
      assert.match(await page.locator('.ant-descriptions').innerText(), /\d{6}/);
      await shot(page, 'platform-tenant-detail.png');

      await users.getByRole('button', { name: '重置密码' }).click();
      const reset = modal(page, '重置密码');
      await reset.getByLabel('新密码').fill('fresh-pass');
      await reset.getByRole('button', { name: OK }).click();
      await toast(page, '密码已重置').waitFor();

      // The new tenant is in the list with its code.
      await page.goto(`${program.url}/ping/tenants`);
      await row(page, '浏览器测试店').waitFor();
    });
  });

  test('resets a tenant user password and lifts a login lock-out', async () => {
    // Five wrong passwords lock the shop administrator's sign-in.
    for (let i = 0; i < 5; i += 1) {
      const r = await tenantLogin(program.url, ADMIN.username, 'wrong-pass');
      assert.equal(r.code, 30004);
    }
    assert.equal((await tenantLogin(program.url, ADMIN.username, ADMIN.password)).code, 30005);

    await withPage(async (page) => {
      await platformSignIn(page, program.url);
      // The shop's own administrator (tenant 1) gets a new password from the console.
      await page.goto(`${program.url}/ping/tenants/1`);
      const admin = row(page, ADMIN.username);
      await admin.waitFor();
      await admin.getByRole('button', { name: '重置密码' }).click();
      const reset = modal(page, '重置密码');
      await reset.getByLabel('新密码').fill('admin-new-1');
      await reset.getByRole('button', { name: OK }).click();
      await toast(page, '密码已重置').waitFor();

      await page.locator('.ant-menu').getByRole('menuitem', { name: '锁定账号' }).click();
      await page.waitForURL((u) => u.pathname === '/ping/locked-users');
      const locked = row(page.locator('.ant-card').filter({ hasText: '失败次数' }), ADMIN.username);
      await locked.waitFor();
      assert.match(await locked.innerText(), /5/);
      await locked.getByRole('button', { name: /解\s*锁/ }).click();
      await confirm(page, '解除该账号的锁定？');
      await toast(page, '已解锁').waitFor();
      await locked.waitFor({ state: 'detached' });
    });

    // Unlocked, and only the new password works.
    assert.equal((await tenantLogin(program.url, ADMIN.username, ADMIN.password)).code, 30004);
    const ok = await tenantLogin(program.url, ADMIN.username, 'admin-new-1');
    assert.equal(ok.code, 0, JSON.stringify(ok));
    // The console's writes are in the audit log as the platform's.
    const login = await api(program.url, 'POST', '/platform/auth/login', { body: ROOT });
    const logs = await api(program.url, 'GET', '/platform/audit-logs?keyword=platform&page_size=50', {
      token: login.access_token,
    });
    const actions = logs.items.map((l) => `${l.username} ${l.action} ${l.target_type ?? ''}`);
    assert.ok(actions.includes('platform:ruvo UPDATE user'), actions.join('\n'));
    assert.ok(actions.includes('platform:ruvo CREATE login_lock'), actions.join('\n'));
  });
});
