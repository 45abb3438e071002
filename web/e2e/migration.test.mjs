// The data migration page driven in headless Chromium against the real desktop program: the manual
// path exports the local tenant and shows its overview, and the one-click path refuses an address
// where no server answers without leaving its first step.
// Run: npm run e2e (NORLA_E2E_PROGRAM names the program, NORLA_E2E_ARTIFACTS the screenshot folder).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { field, open, shot, signIn, skip, withPage } from './kit.mjs';
import { api, startProgram } from './program.mjs';

describe('data migration page in the browser', { skip }, () => {
  let program;
  let token;

  before(async () => {
    program = await startProgram();
    const signed = await api(program.url, 'POST', '/auth/login', { body: { username: 'admin', password: 'admin123' } });
    token = signed.access_token;
    for (const name of ['迁移商品甲', '迁移商品乙']) {
      const made = await api(program.url, 'POST', '/products', { token, body: { product_name: name, retail_price: 3 } });
      assert.ok(made?.id, JSON.stringify(made));
    }
  });

  after(async () => {
    await program?.stop();
  });

  test('the manual path exports the local tenant and shows its overview', async () => {
    await withPage(async (page) => {
      await signIn(page, program.url);
      await open(page, program.url, '/settings/migrate', '数据迁移 — 单机版升级网络版');
      await page.getByRole('tab', { name: '手动迁移' }).click();
      await page.getByRole('button', { name: '从当前数据库导出' }).click();
      await page.getByText('导出数据概览').waitFor();
      const grid = page.locator('.tq-migrate-grid').last();
      const products = grid.locator('div', { hasText: /^商品/ }).first();
      assert.match(await products.innerText(), /商品\s*2/);
      await shot(page, 'migration-manual-overview.png');
    });
  });

  test('the one-click path shows the server refusal and stays on its first step', async () => {
    await withPage(async (page) => {
      await signIn(page, program.url);
      await open(page, program.url, '/settings/migrate', '数据迁移 — 单机版升级网络版');
      await page.getByRole('button', { name: '已有账套登录' }).click();
      const form = page.locator('.tq-content form');
      await field(form, '云端服务器地址').locator('input').fill('127.0.0.1:9');
      await field(form, '登录账号').locator('input').fill('owner');
      await field(form, '密码').locator('input').fill('secret1');
      await page.getByRole('button', { name: /登录并连接/ }).click();
      await page.locator('.ant-alert-error').waitFor();
      assert.equal(await page.getByRole('button', { name: /登录并连接/ }).count(), 1);
      await shot(page, 'migration-one-click-refused.png');
    });
  });
});
