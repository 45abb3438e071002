// The sign-in page of the cloud server (saas mode) in a browser that has kept nothing of an earlier
// sign-in. Run: node --test e2e/cloudlogin.test.mjs (NORLA_E2E_SERVER names the server program).
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { withPage } from './kit.mjs';
import { SERVER_PATH, SERVER_SEED, startServer } from './program.mjs';

const skip = !existsSync(SERVER_PATH) && `the server is not built at ${SERVER_PATH}`;

describe('cloud sign-in', { skip }, () => {
  let server;
  before(async () => {
    server = await startServer();
  });
  after(async () => {
    await server?.stop();
  });

  test('a fresh browser opens the network sign-in with the 账套号 field and signs in through it', async () => {
    await withPage(async (page) => {
      await page.goto(`${server.url}/login`);
      const form = page.locator('form');
      await form.getByPlaceholder('6 位账套号（选填）').waitFor();
      assert.equal(await form.getByPlaceholder('服务器地址').inputValue(), server.url);
      await form.getByPlaceholder('6 位账套号（选填）').fill('100001');
      await form.getByPlaceholder('用户名 / 手机号').fill('admin');
      await form.getByPlaceholder('密码').fill(SERVER_SEED.admin);
      await form.getByRole('button', { name: /登\s*录/ }).click();
      await page.waitForURL((u) => u.pathname === '/dashboard');
      assert.equal(await page.evaluate(() => localStorage.getItem('tq-login-mode')), 'network');
    });
  });
});
