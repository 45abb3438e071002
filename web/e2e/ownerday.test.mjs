// A shop owner's day without help, in headless Chromium against the real desktop program (both in
// TZ=Asia/Shanghai): products and partners imported from CSV files through the pages; the receipt,
// the stock list, the console's tenant and crash lists in the local time of what was just done; a
// held cart at member prices; a till-only cashier told what is missing instead of "not found"; a
// shift closed with its refund beside the expected cash; report figures with two decimals in a table
// that scrolls at 1024 px; the platform settings page; the page's own script files refused by the
// request limit and loaded once it lets them through.
// Run: TZ=Asia/Shanghai NORLA_E2E_PROGRAM=... node --test e2e/ownerday.test.mjs
import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';
import { setTimeout as delay } from 'node:timers/promises';
import { launchBrowser } from './harness.mjs';
import { confirm, modal, open, row, shot, signIn, skip, toast, WAIT, withPage } from './kit.mjs';
import { api, SERVER_SEED, startServer } from './program.mjs';
import { localText, shopSuite, utcMs } from './shop.mjs';

// The platform administrator seeded at the first start (settings seed.platform_admin_*).
const ROOT = { username: 'ruvo', password: 'ruvo907815' };
const CASHIER = { username: 'tillonly', password: 'till123' };

/** The local text of a stored UTC stamp, as every page must show it. */
const shownLocal = (utc) => localText(utcMs(utc));

async function envelope(base, method, path, { token, body } = {}) {
  const res = await fetch(`${base}/api/v1${path}`, {
    method,
    headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: `Bearer ${token}` } : {}) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return res.json();
}

async function platformSignIn(page, base, who = ROOT) {
  await page.goto(`${base}/ping/login`);
  const form = page.locator('form');
  await form.getByPlaceholder('用户名').fill(who.username);
  await form.getByPlaceholder('密码').fill(who.password);
  await form.getByRole('button', { name: /登\s*录/ }).click();
  await page.waitForURL((u) => u.pathname === '/ping/dashboard');
}

/** Switches the theme of the page (stored; the next load keeps it). */
async function setTheme(page, mode) {
  await page.evaluate((m) => localStorage.setItem('tq-theme', JSON.stringify({ state: { mode: m }, version: 0 })), mode);
  await page.reload();
  await page.waitForFunction((m) => document.documentElement.dataset.theme === m, mode);
}

describe("a shop owner's day in the browser", { skip }, () => {
  assert.equal(new Date(2026, 0, 1).getTimezoneOffset(), -480, 'run with TZ=Asia/Shanghai');
  const shop = shopSuite();
  const { call, unique, newProduct, currentShift } = shop;
  let platformToken;
  const platform = (method, path, body) => api(shop.url, method, `/platform${path}`, { token: platformToken, body });

  before(async () => {
    // The platform administrator is seeded in the background right after the start.
    const deadline = Date.now() + 60_000;
    for (;;) {
      const body = await envelope(shop.url, 'POST', '/platform/auth/login', { body: ROOT });
      if (body.code === 0) {
        platformToken = body.data.access_token;
        break;
      }
      assert.ok(Date.now() < deadline, `the platform administrator was not seeded: ${JSON.stringify(body)}`);
      await delay(500);
    }
  });

  test('products and partners imported from CSV files through the list pages', async () => {
    const products = [unique('导入酸奶'), unique('导入面包')];
    const partners = [unique('导入供应商'), unique('导入客户')];
    const productFile = `商品编码,商品名称,简称,规格,成本价,零售价\n,${products[0]},,200g,2.5,4.5\n,${products[1]},,,3,6\n`;
    const partnerFile = `名称,简称,类型,分类\n${partners[0]},,supplier,\n${partners[1]},,customer,\n`;
    await withPage(async (page) => {
      await signIn(page, shop.url);
      const content = page.locator('.tq-content');

      await open(page, shop.url, '/goods/list', '商品管理');
      await content.locator('input[type=file]').first().setInputFiles({ name: '商品.csv', mimeType: 'text/csv', buffer: Buffer.from(productFile) });
      await toast(page, '导入完成：成功 2 条，跳过 0 条，失败 0 条').waitFor();
      // The list shows them without a reload.
      for (const name of products) await row(content, name).waitFor();

      await open(page, shop.url, '/partners/list', '往来单位');
      await content.locator('input[type=file]').first().setInputFiles({ name: '往来单位.csv', mimeType: 'text/csv', buffer: Buffer.from(partnerFile) });
      await toast(page, '导入完成：成功 2 条，跳过 0 条，失败 0 条').waitFor();
      for (const name of partners) await row(content, name).waitFor();
    });
    const found = await call('GET', `/partners?page=1&page_size=20&keyword=${encodeURIComponent(partners[0])}`);
    assert.equal(found.items?.[0]?.partner_type, 'supplier');
  });

  test('the receipt, the stock list and the console show the local time of what was just done', async () => {
    const code = `66${Date.now()}`;
    const product = await newProduct(unique('时间牛奶'), code, 5, { qty: 0 });
    // A purchase receipt audited now moves the stock (the stock engine's own row and log).
    const supplier = await call('POST', '/partners', { partner_name: unique('时间供应商'), partner_type: 'supplier' });
    const doc = await call('POST', '/documents', {
      doc_type: 'CR',
      warehouse_id: String(shop.warehouse.id),
      warehouse_name: shop.warehouse.warehouse_name,
      partner_id: supplier.id,
      partner_name: supplier.partner_name,
      status: 1,
      lines: [{ product_id: product.id, product_name: product.product_name, qty: 10, price: 2, cost_price: 2 }],
    });
    await call('POST', `/documents/${doc.doc_no}/audit`, {});
    const logs = await call('GET', `/inventory/stock-log?doc_no=${doc.doc_no}&page=1&page_size=10`);
    const receiptStamp = logs.items[0].created_at;
    assert.ok(Math.abs(utcMs(receiptStamp) - Date.now()) < 10 * 60_000, `the ledger stamp ${receiptStamp} is UTC`);
    // A tenant made in the console, a crash reported by a desktop.
    const tenant = await platform('POST', '/tenants', { tenant_name: unique('时间账套'), admin_username: 'boss', admin_password: 'secret1' });
    const storedTenant = await platform('GET', `/tenants/${tenant.id}`);
    const crashMessage = unique('时间崩溃');
    await envelope(shop.url, 'POST', '/telemetry/crash', { body: { machine_id: 'time-machine-1', err_type: 'Error', message: crashMessage } });
    const crashes = await platform('GET', '/telemetry/crashes?page=1&page_size=50');
    const crash = crashes.items.find((c) => c.message === crashMessage);
    assert.ok(crash, 'the crash report is stored');

    await withPage(async (page) => {
      await signIn(page, shop.url);
      const content = page.locator('.tq-content');

      await open(page, shop.url, '/inventory/stock', '库存查询');
      const stockRow = row(content, product.product_name);
      await stockRow.getByText(shownLocal(receiptStamp)).waitFor();

      // A sale at the till: its receipt carries the sale's local time.
      await currentShift();
      await page.goto(`${shop.url}/pos/standalone`);
      await page.locator('.ant-tag', { hasText: /^班次 SFT/ }).waitFor();
      await page.getByLabel('条码').fill(code);
      await page.getByLabel('条码').press('Enter');
      await page.getByText(product.product_name).waitFor();
      const before = Date.now();
      await page.getByRole('button', { name: /收款 ¥5\.00/ }).click();
      await toast(page, '收款成功').waitFor();
      const note = page.locator('.ant-alert-success', { hasText: '上一单' });
      const saleNo = /上一单 (POS\d+)/.exec(await note.innerText())[1];
      await note.getByRole('button', { name: /打印小票/ }).click();
      const receipt = modal(page, '小票');
      const sale = await call('GET', `/pos/transactions/${saleNo}`);
      const saleLocal = shownLocal(sale.transaction.created_at);
      assert.ok(utcMs(sale.transaction.created_at) >= before - 5000, 'the stored sale is UTC');
      await receipt.getByText(saleLocal).waitFor();
      await shot(page, 'ownerday-receipt.png');
    });

    await withPage(async (page) => {
      await platformSignIn(page, shop.url);
      await page.goto(`${shop.url}/ping/tenants`);
      await row(page, tenant.tenant_name).getByText(shownLocal(storedTenant.created_at)).waitFor();
      await page.goto(`${shop.url}/ping/telemetry/crashes`);
      await page.getByRole('tab', { name: /原始记录/ }).click();
      const records = page.getByRole('tabpanel', { name: /原始记录/ });
      await row(records, crashMessage).getByText(shownLocal(crash.created_at)).waitFor();
    });
  });

  test('a cart held with a member lists what the member pays', async () => {
    const code = `64${Date.now()}`;
    const product = await newProduct(unique('暂存酸奶'), code, 3.5, { memberPrice: 3.2 });
    const mobile = `137${String(Date.now()).slice(-8)}`;
    const member = await call('POST', '/members', { member_name: unique('挂单会员'), mobile });
    await currentShift();
    await withPage(async (page) => {
      await signIn(page, shop.url);
      await page.goto(`${shop.url}/pos/standalone`);
      await page.locator('.ant-tag', { hasText: /^班次 SFT/ }).waitFor();
      const box = page.getByLabel('条码');
      for (let i = 0; i < 2; i += 1) {
        await box.fill(code);
        await box.press('Enter');
        await page.getByText(product.product_name).waitFor();
      }
      await page.getByLabel('会员手机号').fill(mobile);
      await page.getByLabel('会员手机号').press('Enter');
      await page.getByText(member.member_name).first().waitFor();
      await page.getByRole('button', { name: /收款 ¥6\.40/ }).waitFor();
      await page.getByRole('button', { name: /挂\s*单/ }).click();
      await toast(page, '已挂单').waitFor();
      await page.getByRole('button', { name: /取\s*单/ }).first().click();
      const drawer = page.locator('.ant-drawer-content', { hasText: '挂单列表' });
      await drawer.getByText(/1 种 2 件，¥6\.40/).waitFor();
      assert.ok(!(await drawer.innerText()).includes('¥7.00'), 'the held cart is not summed at retail');
    });
  });

  test('a till-only cashier is told which permission is missing, not that the product does not exist', async () => {
    const code = `63${Date.now()}`;
    const product = await newProduct(unique('权限可乐'), code, 3);
    const perms = await call('GET', '/system/permissions');
    const tillOnly = perms.filter((p) => ['PosRetail', 'PosRefund'].includes(p.perm_code)).map((p) => p.id);
    assert.equal(tillOnly.length, 2);
    const role = await call('POST', '/system/roles', { role_name: '仅收银', role_code: `till_${Date.now()}` });
    await call('PUT', `/system/roles/${role.id}/permissions`, { perm_ids: tillOnly });
    const user = await call('POST', '/system/users', { ...CASHIER, real_name: '收银甲' });
    await call('PUT', `/system/users/${user.id}/roles`, { role_ids: [role.id] });

    await withPage(async (page) => {
      await signIn(page, shop.url, CASHIER);
      await page.goto(`${shop.url}/pos/standalone`);
      // What the role lacks, said once at the top; each refused read says itself.
      await page.locator('.tq-till-missing').getByText(/查看商品.*查看库存.*查看班次.*查看会员/).waitFor();
      await page.getByText('无权限: 查看班次').waitFor();
      await page.getByText('无权限: 查看库存').first().waitFor();
      assert.equal(await page.getByText('班次未知').count(), 0);
      await page.getByLabel('条码').fill(code);
      await page.getByLabel('条码').press('Enter');
      await toast(page, `无权限: 查看商品，无法查找条码 ${code}`).waitFor();
      assert.ok(!(await page.evaluate(() => window.__toasts.join('\n'))).includes('未找到'), 'no "not found" for a refused lookup');
      assert.ok(product.id);
      await shot(page, 'ownerday-till-refused.png');
    });

    // The role editor says what the till needs beside the till permissions.
    await withPage(async (page) => {
      await signIn(page, shop.url);
      await open(page, shop.url, '/settings/roles', '角色管理');
      await row(page.locator('.tq-content'), '仅收银').getByRole('button', { name: /权限/ }).click();
      const dialog = modal(page, '分配权限 - 仅收银');
      await dialog.getByText(/收银台还需：查看商品、查看库存、查看班次、查看会员/).waitFor();
      await dialog.locator('.tq-till-gaps').getByText(/收银台还需要：查看商品/).waitFor();
    });
  });

  test('a shift closed after a cash refund shows the refund beside the expected cash', async () => {
    const bread = await newProduct(unique('交班面包'), `62${Date.now()}`, 12.4);
    const milk = await newProduct(unique('交班牛奶'), `61${Date.now()}`, 7.5);
    // No shift of the administrator is left open by the other cases.
    try {
      const open0 = await call('GET', '/pos/shift/current');
      if (open0?.id) await call('POST', `/pos/shift/end/${open0.id}`, { cash_actual: 0 });
    } catch {
      // none open
    }
    const shift = await call('POST', '/pos/shift/start', { cashier_name: 'admin' });
    const line = (p) => ({ product_id: p.id, product_code: p.product_code, product_name: p.product_name, barcode: '', spec: '', unit: '', qty: 1, sell_price: p.retail_price, cost_price: 2 });
    // Cash sales of 19.90; the milk is refunded and its 7.50 paid out of the drawer.
    const sale = await call('POST', '/pos/checkout', {
      warehouse_id: String(shop.warehouse.id),
      shift_id: shift.id,
      lines: [line(bread), line(milk)],
      payments: [{ method_name: '现金', amount: 19.9, change_amount: 0 }],
    });
    await call('POST', '/pos/refund', {
      ref_txn_no: sale.txn_no,
      warehouse_id: String(shop.warehouse.id),
      shift_id: shift.id,
      lines: [{ product_id: milk.id, qty: 1, sell_price: 7.5, cost_price: 2 }],
    });

    await withPage(async (page) => {
      await signIn(page, shop.url);
      const content = page.locator('.tq-content');
      await open(page, shop.url, '/pos/shifts', '班次管理');
      await content.locator('.tq-refund-note').waitFor();
      await row(content, shift.shift_no).getByRole('button', { name: /交\s*班/ }).click();
      const close = modal(page, '实点现金');
      await close.getByText(/退款未计入应收现金/).waitFor();
      // Float 0 here: the drawer holds the sale less the refund paid out of it.
      await close.getByLabel('实点现金').fill('12.40');
      await close.getByRole('button', { name: '确认交班' }).click();
      const result = modal(page, '交班结果');
      await result.waitFor();
      const expected = result.locator('.ant-descriptions-item-label', { hasText: '应收现金' });
      const refunds = result.locator('.ant-descriptions-item-label', { hasText: '退款额(未计入应收)' });
      await expected.waitFor();
      // The refund sits right after the expected cash, with the note under the figures.
      const labels = await result.locator('.ant-descriptions-item-label').allInnerTexts();
      assert.equal(labels[labels.indexOf('应收现金') + 1], '退款额(未计入应收)', labels.join(' | '));
      const text = await result.innerText();
      for (const want of ['¥19.90', '¥7.50', '¥12.40', '¥-7.50']) assert.ok(text.includes(want), `${want} in ${text}`);
      await result.locator('.tq-refund-note').waitFor();
      assert.ok(await refunds.isVisible());
      await shot(page, 'ownerday-shift-close.png');
      await result.getByRole('button', { name: /完\s*成/ }).click();
    });
  });

  test('report figures: two decimals, whole ids, a table that scrolls sideways at 1024 px', async () => {
    // Three sales of 0.6 + 0.6 + 0.6 units: the database's sums are binary fractions.
    const product = await newProduct(unique('称重苹果'), '', 3, { qty: 10, cost: 0.1 });
    // Enough stocked products that the period summary runs below the screen.
    for (let i = 0; i < 24; i += 1) await newProduct(unique('报表货品'), '', 2, { qty: 1 + i });
    const customer = await call('POST', '/partners', { partner_name: unique('报表客户'), partner_type: 'customer' });
    for (let i = 0; i < 3; i += 1) {
      const doc = await call('POST', '/documents', {
        doc_type: 'SC',
        warehouse_id: String(shop.warehouse.id),
        warehouse_name: shop.warehouse.warehouse_name,
        partner_id: customer.id,
        partner_name: customer.partner_name,
        status: 1,
        lines: [{ product_id: product.id, product_name: product.product_name, qty: 0.6, price: 0.1, cost_price: 0.1 }],
      });
      await call('POST', `/documents/${doc.doc_no}/audit`, {});
    }
    const browser = await launchBrowser({ viewport: { width: 1024, height: 768 } });
    try {
      await browser.context.setExtraHTTPHeaders({ 'X-Forwarded-For': `10.80.${process.pid % 250}.1` });
      const page = await browser.context.newPage();
      page.setDefaultTimeout(WAIT);
      const errors = [];
      page.on('pageerror', (e) => errors.push(e.message));
      await signIn(page, shop.url);
      await page.goto(`${shop.url}/reports/sales`);
      const table = page.locator('.tq-report-viewer .ant-table');
      const line = row(table, customer.partner_name).first();
      await line.waitFor();
      const cells = await line.locator('td').allInnerTexts();
      // 数量 0.6, 单价 0.10, 金额 0.06, 成本价 0.10.
      assert.deepEqual(cells.slice(4), ['0.6', '0.10', '0.06', '0.10'], cells.join(' | '));
      await page.goto(`${shop.url}/reports/sales-summary`);
      await page.locator('.tq-report-viewer .ant-table-row').first().waitFor();
      const sums = await page.locator('.tq-report-viewer .ant-table-row').first().locator('td').allInnerTexts();
      assert.ok(!sums.join(' ').match(/\d\.\d{3,}/), `no long fractions: ${sums.join(' | ')}`);

      // The widest report scrolls sideways, and its scrollbar is in view without scrolling the page. A
      // product of a long name and large figures makes it wider than the page whatever else the day held.
      await newProduct(unique('E2E宽表' + '很长的商品名称'.repeat(8)), '', 10, { qty: 1234567, cost: 98765.43 });
      await page.goto(`${shop.url}/reports/inventory-summary`);
      await page.locator('.tq-report-viewer .ant-table-row').first().waitFor();
      const scroll = await page.evaluate(() => {
        const holder = document.querySelector('.tq-report-viewer .ant-table-content, .tq-report-viewer .ant-table-body');
        const inView = (el) => {
          const box = el?.getBoundingClientRect();
          return !!box && box.height > 0 && box.width > 0 && box.top >= 0 && box.bottom <= window.innerHeight;
        };
        // The table runs below the screen: its scrollbar stays in view above the footer.
        const sticky = document.querySelector('.tq-report-viewer .ant-table-sticky-scroll');
        return { overflow: holder ? holder.scrollWidth - holder.clientWidth : 0, bar: inView(sticky) };
      });
      assert.ok(scroll.overflow > 0, `the table is wider than the page: ${JSON.stringify(scroll)}`);
      assert.ok(scroll.bar, `the sideways scrollbar is in view: ${JSON.stringify(scroll)}`);
      await shot(page, 'ownerday-report-1024-light.png');
      await setTheme(page, 'dark');
      await page.locator('.tq-report-viewer .ant-table-row').first().waitFor();
      await shot(page, 'ownerday-report-1024-dark.png');
      assert.deepEqual(errors, []);
    } finally {
      await browser.close();
    }

    // At 1440 px no figure of a narrow report is cut.
    await withPage(async (page) => {
      await page.setViewportSize({ width: 1440, height: 900 });
      await signIn(page, shop.url);
      await page.goto(`${shop.url}/reports/sales`);
      await row(page.locator('.tq-report-viewer'), customer.partner_name).first().waitFor();
      const cut = await page.evaluate(() =>
        [...document.querySelectorAll('.tq-report-viewer td.tq-report-cell')]
          .filter((td) => td.scrollWidth > td.clientWidth + 1)
          .map((td) => td.textContent),
      );
      assert.deepEqual(cut, [], 'cells whose text is cut');
    });
  });

  test('the till in both themes', async () => {
    await currentShift();
    await withPage(async (page) => {
      await signIn(page, shop.url);
      await page.goto(`${shop.url}/pos/standalone`);
      await page.locator('.ant-tag', { hasText: /^班次 SFT/ }).waitFor();
      // Without a printer on this machine the box says so.
      const printers = await call('GET', '/pos/print/printers');
      if (!printers?.printers?.length) await page.getByText('未发现本机打印机').waitFor();
      await shot(page, 'ownerday-till-light.png');
      await setTheme(page, 'dark');
      await page.locator('.ant-tag', { hasText: /^班次 SFT/ }).waitFor();
      await shot(page, 'ownerday-till-dark.png');
    });
  });

  test('platform settings: the administrator changes the password and resets the demo tenant', async () => {
    // The desktop program keeps one account book and has no demo tenant: the page says so.
    await withPage(async (page) => {
      await platformSignIn(page, shop.url);
      await page.locator('.ant-menu').getByRole('menuitem', { name: '平台设置' }).click();
      await page.waitForURL((u) => u.pathname === '/ping/settings');
      await page.locator('.tq-trial-standalone').getByText('单机版没有试用账套').waitFor();
    });

    // The cloud server in saas mode: a demo tenant is chosen and reset from the page.
    const server = await startServer();
    try {
      const root = { username: 'ruvo', password: SERVER_SEED.platform };
      let rootToken = '';
      const deadline = Date.now() + 60_000;
      while (!rootToken) {
        const body = await envelope(server.url, 'POST', '/platform/auth/login', { body: root });
        if (body.code === 0) rootToken = body.data.access_token;
        else {
          assert.ok(Date.now() < deadline, `the platform administrator was not seeded: ${JSON.stringify(body)}`);
          await delay(500);
        }
      }
      const demo = await api(server.url, 'POST', '/platform/tenants', {
        token: rootToken,
        body: { tenant_name: unique('试用账套'), admin_username: 'demo', admin_password: 'vusk482' },
      });
      const newPassword = 'ruvo-new-1';
      await withPage(async (page) => {
        await platformSignIn(page, server.url, root);
        await page.locator('.ant-menu').getByRole('menuitem', { name: '平台设置' }).click();
        await page.waitForURL((u) => u.pathname === '/ping/settings');
        const trial = page.locator('.tq-ping-trial');
        await trial.getByText('未设置').waitFor();

        // Choose the new tenant as the demo tenant, then reset it.
        await trial.getByRole('combobox').click();
        await trial.getByRole('combobox').fill(demo.tenant_name);
        await page.locator('.ant-select-item-option', { hasText: demo.tenant_name }).click();
        await trial.getByRole('button', { name: /保\s*存/ }).click();
        await toast(page, '已设为试用账套').waitFor();
        await trial.locator('.tq-trial-tenant', { hasText: demo.tenant_name }).waitFor();
        await trial.getByRole('button', { name: /立即重置/ }).click();
        await confirm(page, '立即重置试用账套？');
        await toast(page, '试用账套已重置').waitFor();
        await shot(page, 'ownerday-ping-settings-light.png', { fullPage: true });

        // The password: a wrong old one is refused, the right one changes it.
        const account = page.locator('.tq-ping-account');
        await account.getByLabel('原密码').fill('not-it');
        await account.getByLabel('新密码', { exact: true }).fill(newPassword);
        await account.getByLabel('确认新密码').fill(newPassword);
        await account.getByRole('button', { name: '修改密码' }).click();
        await toast(page, /原密码/).waitFor();
        await account.getByLabel('原密码').fill(root.password);
        await account.getByRole('button', { name: '修改密码' }).click();
        await toast(page, '密码已修改').waitFor();

        await setTheme(page, 'dark');
        await page.locator('.tq-ping-trial .tq-trial-tenant', { hasText: demo.tenant_name }).waitFor();
        await shot(page, 'ownerday-ping-settings-dark.png', { fullPage: true });
      });
      // The demo tenant now holds the sample data; the new password signs in, the old one no longer.
      const info = await envelope(server.url, 'GET', '/trial/info');
      assert.equal(info.data.tenant_id, demo.id);
      const seeded = await api(server.url, 'GET', `/platform/tenants/${demo.id}`, { token: rootToken });
      assert.equal(Number(seeded.product_count), 5, JSON.stringify(seeded));
      assert.equal((await envelope(server.url, 'POST', '/platform/auth/login', { body: root })).code, 30004);
      const again = await envelope(server.url, 'POST', '/platform/auth/login', { body: { ...root, password: newPassword } });
      assert.equal(again.code, 0);
    } finally {
      await server.stop();
    }
  });

  // With the service worker, which waits for refused files, and without it (a first visit before it
  // takes over, a browser that runs none), where the page's own loader does.
  for (const [worker, octet] of [['allow', 7], ['block', 8]]) {
    test(`a page whose script file the request limit refused loads by itself once the limit lets it through (service worker: ${worker})`, async () => {
      const ip = `10.81.${process.pid % 250}.${octet}`;
      const browser = await launchBrowser({ serviceWorkers: worker });
      try {
        await browser.context.setExtraHTTPHeaders({ 'X-Forwarded-For': ip });
        const page = await browser.context.newPage();
        page.setDefaultTimeout(WAIT);
        await signIn(page, shop.url);
        await page.locator('.tq-sider-menu').getByText('库存管理').click();
        // Spend the address's allowance so the next script file of a page is refused.
        for (;;) {
          const res = await fetch(`${shop.url}/health`, { headers: { 'X-Forwarded-For': ip } });
          if (res.status === 429) break;
        }
        await page.locator('.tq-sider-menu').getByText('库存流水').click();
        // The page says the system is busy (while the address is still refused), and the page arrives
        // without another click.
        await page.locator('.tq-limit-notice').waitFor();
        await shot(page, worker === 'allow' ? 'ownerday-busy.png' : 'ownerday-busy-no-worker.png');
        await page.locator('.tq-content').getByText('库存流水', { exact: true }).first().waitFor({ timeout: 120_000 });
        await page.locator('.tq-limit-notice').waitFor({ state: 'detached', timeout: 120_000 });
      } finally {
        await browser.close();
      }
    });
  }
});
