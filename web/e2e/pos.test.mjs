// The till and member pages driven in headless Chromium against the real desktop program: a shift
// opened at the till, two products sold by barcode for cash with change, the sale found in the
// transaction list and one line refunded, the shift closed with its figures; a member created,
// recharged and then paying with stored value at the till, the sale refunded back onto the card.
// Run: npm run e2e (NORLA_E2E_PROGRAM names the program, NORLA_E2E_ARTIFACTS the screenshot folder).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { setTimeout as delay } from 'node:timers/promises';
import { ADMIN, field, modal, OK, open, row, shot, signIn, skip, toast, WAIT, withPage } from './kit.mjs';
import { api, startProgram } from './program.mjs';

/** Opens the till; when the cashier has no open shift it opens one with the given float. */
async function openTill(page, base, float = 100) {
  await page.goto(`${base}/pos/standalone`);
  const shiftTag = page.locator('.ant-tag', { hasText: /^班次 SFT/ });
  const dialog = modal(page, '备用金');
  await shiftTag.or(dialog).first().waitFor();
  if (await dialog.isVisible()) {
    await dialog.getByRole('spinbutton').fill(String(float));
    await dialog.getByRole('button', { name: /开\s*班/ }).click();
    await shiftTag.waitFor();
  }
  return (await shiftTag.innerText()).replace(/^班次\s*/, '').trim();
}

async function scan(page, code) {
  const box = page.getByLabel('条码');
  await box.fill(code);
  await box.press('Enter');
}

/** The number of the sale just rung up, read from the note the till leaves. */
async function lastSaleNo(page) {
  const note = page.locator('.ant-alert-success', { hasText: '上一单' });
  await note.waitFor();
  const m = /上一单 (POS\d+)/.exec(await note.innerText());
  assert.ok(m, 'the till names the sale');
  return m[1];
}

async function waitUntil(check, what) {
  const deadline = Date.now() + WAIT;
  while (!(await check())) {
    assert.ok(Date.now() < deadline, what);
    await delay(200);
  }
}

const money = (n) => new Intl.NumberFormat('zh-CN', { minimumFractionDigits: 2, maximumFractionDigits: 2 }).format(n);

describe('till and member pages in the browser', { skip }, () => {
  let program;
  let token;
  let warehouse;
  let serial = 0;
  const unique = (stem) => `${stem}${Date.now().toString(36)}${++serial}`;
  const call = (method, path, body) => api(program.url, method, path, { token, body });

  async function newProduct(name, barcode, retail) {
    const made = await call('POST', '/products', {
      product_name: name,
      cost_price: 2,
      retail_price: retail,
      barcodes: [barcode],
      init_stock: [{ warehouse_id: String(warehouse.id), qty: 50 }],
    });
    assert.ok(made?.id, `product ${name} created: ${JSON.stringify(made)}`);
    return made;
  }

  before(async () => {
    program = await startProgram();
    token = (await api(program.url, 'POST', '/auth/login', { body: ADMIN })).access_token;
    const warehouses = await call('GET', '/warehouses');
    warehouse = warehouses.find((w) => Number(w.is_default) === 1) ?? warehouses[0];
    assert.ok(warehouse, 'a seeded warehouse');
  });

  after(async () => {
    await program?.stop();
  });

  test('a shift sells two products by barcode, refunds one line and ends with its figures', async () => {
    const codeA = `69${Date.now()}1`;
    const codeB = `69${Date.now()}2`;
    const a = await newProduct(unique('收银可乐'), codeA, 3.5);
    const b = await newProduct(unique('收银薯片'), codeB, 6.8);

    await withPage(async (page) => {
      await signIn(page, program.url);
      const shiftNo = await openTill(page, program.url, 100);

      await scan(page, codeA);
      await page.getByText(a.product_name).waitFor();
      await scan(page, codeB);
      await page.getByText(b.product_name).waitFor();
      await scan(page, codeA);
      await waitUntil(async () => (await page.getByLabel(`数量 ${a.product_name}`).inputValue()) === '2', 'a second scan raises the quantity');

      // 2 × 3.50 + 6.80 = 13.80, paid with 50 in cash.
      await page.getByLabel('支付金额 1').fill('50');
      const change = page.locator('.ant-statistic', { hasText: '找零' });
      await change.getByText('36').waitFor();
      assert.match(await change.innerText(), /36\.20/);
      await shot(page, 'pos-till.png', { fullPage: true });

      await page.getByRole('button', { name: /收款/ }).click();
      await toast(page, '收款成功，找零 ¥36.20').waitFor();
      const saleNo = await lastSaleNo(page);
      await page.getByText('购物车为空，请扫码加入商品').waitFor();

      const sale = await call('GET', `/pos/transactions/${saleNo}`);
      // The server adds line amounts without rounding the sum again.
      assert.ok(Math.abs(sale.transaction.total_amount - 13.8) < 1e-9, `total ${sale.transaction.total_amount}`);
      assert.ok(Math.abs(sale.transaction.paid_amount - 13.8) < 1e-9, `paid ${sale.transaction.paid_amount}`);
      assert.deepEqual(
        sale.payments.map((p) => [p.method_name, p.amount, p.change_amount]),
        [['现金', 50, 36.2]],
      );

      // Back to the shell, find the sale and refund the chips.
      await page.getByRole('button', { name: /返回后台/ }).click();
      await page.waitForURL((u) => u.pathname === '/dashboard');
      await open(page, program.url, '/pos/transactions', '交易记录');
      const content = page.locator('.tq-content');
      await content.getByPlaceholder('按单号查询').fill(saleNo);
      await content.getByPlaceholder('按单号查询').press('Enter');
      const saleRow = row(content, saleNo);
      await saleRow.waitFor();
      await saleRow.getByRole('button', { name: /详\s*情/ }).click();
      const drawer = page.locator('.ant-drawer-content', { hasText: '交易详情' });
      await drawer.getByText('支付明细').waitFor();
      await drawer.getByText(b.product_name).waitFor();
      await drawer.getByRole('button', { name: /退\s*货/ }).click();
      const dialog = modal(page, '确认退货');
      await dialog.getByLabel(`退货数量 ${b.product_name}`).fill('1');
      await dialog.getByText('退款金额：¥6.80').waitFor();
      await dialog.getByRole('button', { name: '确认退货' }).click();
      await toast(page, '退货成功，退款 ¥6.80').waitFor();
      const refunds = await call('GET', '/pos/transactions?txn_type=refund&page=1&page_size=100');
      const refund = (refunds.items ?? []).find((t) => t.ref_txn_no === saleNo);
      assert.ok(refund, 'a refund naming the sale');
      assert.ok(Math.abs(refund.total_amount - 6.8) < 1e-9, `refund ${refund.total_amount}`);

      // End the shift from the shift page: the drawer holds the float and the cash taken.
      await open(page, program.url, '/pos/shifts', '班次管理');
      const shiftRow = row(content, shiftNo);
      await shiftRow.waitFor();
      await shiftRow.getByRole('button', { name: /交\s*班/ }).click();
      const close = modal(page, '实点现金');
      await close.getByLabel('实点现金').fill(String(100 + 13.8 - 2));
      await close.getByRole('button', { name: '确认交班' }).click();
      const result = modal(page, '交班结果');
      await result.waitFor();
      const figures = await result.innerText();
      for (const want of [`¥${money(13.8)}`, `¥${money(6.8)}`, '¥100.00', `¥${money(-2)}`]) {
        assert.ok(figures.includes(want), `${want} in ${figures}`);
      }
      await result.getByRole('button', { name: /完\s*成/ }).click();
      const ended = row(content, shiftNo);
      await ended.getByText('已交班').waitFor();
    });
  });

  test('a member created and recharged on the member page pays with stored value at the till', async () => {
    const mobile = `139${String(Date.now()).slice(-8)}`;
    const name = unique('会员');
    const code = `68${Date.now()}`;
    const product = await newProduct(unique('储值商品'), code, 30);

    await withPage(async (page) => {
      await signIn(page, program.url);
      await open(page, program.url, '/members/list', '会员列表');
      const content = page.locator('.tq-content');
      await content.getByRole('button', { name: '新增会员' }).click();
      const form = modal(page, '新增会员');
      await field(form, '姓名').locator('input').fill(name);
      await field(form, '手机号').locator('input').fill(mobile);
      await form.getByRole('button', { name: OK }).click();
      await toast(page, '创建成功').waitFor();
      const memberRow = row(content, mobile);
      await memberRow.waitFor();

      await memberRow.getByRole('button', { name: /充\s*值/ }).click();
      const recharge = modal(page, '会员充值');
      await field(recharge, '充值金额').locator('input').fill('100');
      await field(recharge, '赠送金额').locator('input').fill('20');
      await recharge.getByRole('button', { name: OK }).click();
      await toast(page, '充值成功').waitFor();
      await memberRow.getByText('120.00').waitFor();

      await openTill(page, program.url);
      await scan(page, code);
      await page.getByText(product.product_name).waitFor();
      await page.getByLabel('会员手机号').fill(mobile);
      await page.getByLabel('会员手机号').press('Enter');
      await page.getByText(name, { exact: true }).waitFor();
      await page.getByRole('button', { name: '储值卡支付' }).click();
      await page.getByRole('button', { name: /收款 ¥30\.00/ }).click();
      await toast(page, '收款成功').waitFor();
      const saleNo = await lastSaleNo(page);

      const sale = await call('GET', `/pos/transactions/${saleNo}`);
      assert.deepEqual(
        sale.payments.map((p) => [p.method_name, p.amount]),
        [['储值卡', 30]],
      );
      const member = await call('GET', `/members/by-mobile/${mobile}`);
      assert.equal(member.stored_balance, 90);
      assert.equal(member.total_count, 1);
      assert.equal(member.points_balance, 30);

      // Refunded, the sale's money goes back onto the card it came from, and the cashier hands out none.
      await page.getByRole('button', { name: /返回后台/ }).click();
      await page.waitForURL((u) => u.pathname === '/dashboard');
      await open(page, program.url, '/pos/transactions', '交易记录');
      const list = page.locator('.tq-content');
      await list.getByPlaceholder('按单号查询').fill(saleNo);
      await list.getByPlaceholder('按单号查询').press('Enter');
      const saleRow = row(list, saleNo);
      await saleRow.getByRole('button', { name: /详\s*情/ }).click();
      const drawer = page.locator('.ant-drawer-content', { hasText: '交易详情' });
      await drawer.getByText(product.product_name).waitFor();
      await drawer.getByRole('button', { name: /退\s*货/ }).click();
      const dialog = modal(page, '确认退货');
      await dialog.getByLabel(`退货数量 ${product.product_name}`).fill('1');
      await dialog.getByText('退款金额：¥30.00').waitFor();
      await dialog.getByRole('button', { name: '确认退货' }).click();
      await toast(page, '退货成功，退款 ¥30.00：¥30.00 退回会员储值，应退 ¥0.00').waitFor();
      const back = await call('GET', `/members/by-mobile/${mobile}`);
      assert.equal(back.stored_balance, 120);
      assert.equal(back.points_balance, 0);
    });
  });
});
