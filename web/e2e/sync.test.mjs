// Device sync against the real desktop program: the sync management page in headless Chromium, and a
// second program acting as a device of the first over loopback.
// Run: npm run e2e (NORLA_E2E_PROGRAM names the program, NORLA_E2E_ARTIFACTS the screenshot folder).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { ADMIN, modal, OK, open, row, shot, signIn, skip, suiteProgram, toast, withPage } from './kit.mjs';
import { api, startProgram } from './program.mjs';

async function login(base) {
  return (await api(base, 'POST', '/auth/login', { body: ADMIN })).access_token;
}

describe('sync management page', { skip }, () => {
  const program = suiteProgram();
  const call = (method, path, body) => api(program.url, method, path, { token: program.token, body });

  test('registers, renames and removes a device', async () => {
    await withPage(async (page) => {
      await signIn(page, program.url);
      await open(page, program.url, '/settings/sync', '设备管理');
      const devices = page.locator('.tq-sync-devices');

      await page.getByRole('button', { name: '注册设备' }).click();
      const dialog = modal(page, '注册新设备');
      await dialog.getByRole('button', { name: OK }).click();
      await toast(page, '请输入设备名称').waitFor();
      await dialog.getByPlaceholder('如：收银台1').fill('  前台收银  ');
      await dialog.getByRole('button', { name: OK }).click();
      await toast(page, '设备注册成功').waitFor();
      const registered = row(devices, '前台收银');
      await registered.waitFor();
      assert.match(await registered.innerText(), /[0-9A-Z]{6}/);
      assert.match(await registered.innerText(), /电脑/);
      assert.match(await registered.innerText(), /活跃/);

      await registered.getByRole('button', { name: '重命名' }).click();
      const rename = modal(page, '重命名设备');
      await rename.locator('input').fill('后台收银');
      await rename.getByRole('button', { name: OK }).click();
      await toast(page, '已重命名').waitFor();
      const renamed = row(devices, '后台收银');
      await renamed.waitFor();

      await renamed.getByRole('button', { name: /停\s*用/ }).click();
      await toast(page, '已停用').waitFor();
      await row(devices, '后台收银').getByText('停用', { exact: true }).first().waitFor();
      const stored = await call('GET', '/sync/devices');
      assert.equal(stored.length, 1);
      assert.equal(stored[0].device_name, '后台收银');
      assert.equal(stored[0].status, 0);
      await shot(page, 'sync-devices.png');

      await row(devices, '后台收银').getByRole('button', { name: /删\s*除/ }).click();
      await page.locator('.ant-popconfirm').getByRole('button', { name: OK }).click();
      await toast(page, '已删除').waitFor();
      await row(devices, '后台收银').waitFor({ state: 'detached' });
      assert.equal(await call('GET', '/sync/devices'), null);
    });
  });

  test('shows the conflicts an upload met', async () => {
    const device = (await call('POST', '/sync/register-device', { device_name: '平板', device_type: 'tablet' })).device_id;
    const product = await call('POST', '/products', { product_name: '冲突商品', product_code: 'SYNC-C1' });
    const result = await call('POST', '/sync/upload', {
      device_id: device,
      changes: [
        {
          table_name: 'md_product',
          record_id: product.id,
          operation: 'UPDATE',
          data_snapshot: JSON.stringify({ ...product, product_name: '设备改名' }),
          device_id: device,
        },
      ],
    });
    assert.equal(result.applied, 0);
    assert.deepEqual(result.conflicts, [{ table_name: 'md_product', record_id: product.id, resolution: 'remote_win' }]);

    await withPage(async (page) => {
      await signIn(page, program.url);
      await open(page, program.url, '/settings/sync', '冲突日志');
      const conflict = row(page.locator('.tq-sync-conflicts'), 'md_product');
      await conflict.waitFor();
      assert.match(await conflict.innerText(), new RegExp(product.id));
      assert.match(await conflict.innerText(), /云端优先/);
      assert.match(await row(page.locator('.tq-sync-devices'), '平板').innerText(), /平板/);
      await shot(page, 'sync-conflicts.png');
    });
  });
});

describe('a second program syncing as a device', { skip }, () => {
  let server;
  let device;

  before(async () => {
    // Both are kept as they start, so a failed start of one still leaves the other to be stopped.
    const started = await Promise.allSettled([startProgram(), startProgram()]);
    [server, device] = started.map((s) => (s.status === 'fulfilled' ? s.value : undefined));
    const failed = started.find((s) => s.status === 'rejected');
    if (failed) throw failed.reason;
  });

  after(async () => {
    await Promise.all([server?.stop(), device?.stop()]);
  });

  test('uploads and downloads over loopback until both hold the same rows', async () => {
    assert.notEqual(server.url, device.url);
    const serverToken = await login(server.url);
    const deviceToken = await login(device.url);
    const onServer = (method, path, body) => api(server.url, method, path, { token: serverToken, body });
    const onDevice = (method, path, body) => api(device.url, method, path, { token: deviceToken, body });

    // The device program is registered on the server; on the device, the server has a registration too,
    // whose bookmark tracks what the device has already sent up.
    const asDevice = (await onServer('POST', '/sync/register-device', { device_name: '分店电脑' })).device_id;
    const outbox = (await onDevice('POST', '/sync/register-device', { device_name: '云端' })).device_id;

    await onDevice('POST', '/products', { product_name: '分店新品', product_code: 'DEV-001', retail_price: 12.5 });
    await onDevice('POST', '/products', { product_name: '分店二号', product_code: 'DEV-002' });
    await onServer('POST', '/products', { product_name: '总部新品', product_code: 'SRV-001', retail_price: 8 });

    // Up: everything the device program logged since its last send, as changes of its registration.
    const pending = await onDevice('POST', '/sync/download', { device_id: outbox, last_version: 0 });
    assert.equal(pending.changes.length, 2);
    const up = await onServer('POST', '/sync/upload', {
      device_id: asDevice,
      changes: pending.changes.map((c) => ({ ...c, device_id: asDevice })),
    });
    assert.equal(up.applied, 2);
    assert.equal(up.conflicts, undefined);

    // Down: everything the server logged that did not come from this device.
    const incoming = await onServer('POST', '/sync/download', { device_id: asDevice, last_version: 0 });
    assert.equal(incoming.changes.length, 1);
    assert.equal(incoming.changes[0].device_id, 'SERVER');
    const down = await onDevice('POST', '/sync/upload', {
      device_id: outbox,
      changes: incoming.changes.map((c) => ({ ...c, device_id: outbox })),
    });
    assert.equal(down.applied, 1);

    // Nothing more to exchange, and both programs hold the same products.
    assert.equal((await onServer('POST', '/sync/download', { device_id: asDevice, last_version: 0 })).changes, null);
    const products = async (call) => {
      const page = await call('GET', '/products?page=1&page_size=100');
      return (page.items ?? [])
        .map((p) => ({ id: p.id, code: p.product_code, name: p.product_name, price: p.retail_price }))
        .sort((a, b) => a.code.localeCompare(b.code));
    };
    const [a, b] = await Promise.all([products(onServer), products(onDevice)]);
    assert.equal(a.length, 3);
    assert.deepEqual(a, b);
    assert.deepEqual(
      a.map((p) => p.code),
      ['DEV-001', 'DEV-002', 'SRV-001'],
    );
  });
});
