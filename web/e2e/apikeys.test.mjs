// The API-key page driven in headless Chromium against the real desktop program: a key made through the
// form shows its secret once, and neither the list, the API's list answer nor a reload shows it again.
// Run: npm run e2e (NORLA_E2E_PROGRAM names the program, NORLA_E2E_ARTIFACTS the screenshot folder).
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { field, modal, open, row, shot, signIn, skip, suiteProgram, withPage } from './kit.mjs';
import { api } from './program.mjs';

describe('the API-key page in the browser', { skip }, () => {
  const program = suiteProgram();

  test('a new key shows its secret once', async () => {
    const name = `对接${Date.now().toString(36)}`;
    await withPage(async (page) => {
      await signIn(page, program.url);
      await open(page, program.url, '/settings/api-keys', 'API密钥');
      await page.getByRole('button', { name: '新建密钥' }).click();
      const form = modal(page, '新建API密钥');
      await field(form, '名称').locator('input').fill(name);
      // Every area is ticked at first: this key reads products only.
      await form.getByLabel('商品').check();
      for (const other of ['往来单位', '库存', '单据', '会员']) await form.getByLabel(other).uncheck();
      await form.getByRole('button', { name: /确\s*定|OK/ }).click();

      const shown = modal(page, 'API密钥已创建');
      const secretCell = shown.getByTestId('created-api-secret');
      await secretCell.waitFor();
      const secret = (await secretCell.innerText()).trim();
      assert.ok(secret.length >= 16, `secret "${secret}"`);
      await shot(page, 'apikey-created.png');
      await shown.getByRole('button', { name: '我已保存' }).click();
      await shown.waitFor({ state: 'hidden' });

      const listed = row(page, name);
      await listed.waitFor();
      assert.ok(!(await page.content()).includes(secret), 'the secret stays on the page after the dialog');
      await page.reload();
      await row(page, name).waitFor();
      assert.ok(!(await page.content()).includes(secret), 'the secret is shown again after a reload');
    });

    const keys = await api(program.url, 'GET', '/api-keys', { token: program.token });
    const mine = keys.find((k) => k.key_name === name);
    assert.ok(mine, 'the key is listed');
    assert.equal(mine.permissions, 'products');
    assert.ok(!JSON.stringify(keys).includes('api_secret'), 'the list carries no secret');
  });
});
