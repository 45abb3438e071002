// The finance pages driven in headless Chromium against the real desktop program: a till sale made
// through the API reaches the cash-flow page once the finance dispatcher has booked it, an expense
// entered in the form shows beside it, a receipt settles part of the receivable of an audited sales
// delivery, a member's recharge in cash on the member page reaches the cash book with the amount paid,
// and a daily settlement run from its page lists the day.
// Run: npm run e2e (NORLA_E2E_PROGRAM names the program, NORLA_E2E_ARTIFACTS the screenshot folder).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { setTimeout as delay } from 'node:timers/promises';
import { ADMIN, choose, field, modal, OK, open, row, shot, signIn, skip, toast, withPage } from './kit.mjs';
import { api, startProgram } from './program.mjs';

// The dispatcher books outbox events every five seconds; a busy machine may need a few rounds.
const BOOKING_WAIT = 90_000;

/** The local date of today as the program writes it (tests run in the program's zone). */
function today() {
  const d = new Date();
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

const money = (n) => new Intl.NumberFormat('zh-CN', { minimumFractionDigits: 2, maximumFractionDigits: 2 }).format(n);

describe('finance pages in the browser', { skip }, () => {
  let program;
  let token;
  let warehouse;
  let product;
  let serial = 0;
  const unique = (stem) => `${stem}${Date.now().toString(36)}${++serial}`;
  const call = (method, path, body) => api(program.url, method, path, { token, body });

  before(async () => {
    program = await startProgram();
    token = (await api(program.url, 'POST', '/auth/login', { body: ADMIN })).access_token;
    const warehouses = await call('GET', '/warehouses');
    warehouse = warehouses.find((w) => Number(w.is_default) === 1) ?? warehouses[0];
    assert.ok(warehouse, 'a seeded warehouse');
    product = await call('POST', '/products', {
      product_name: unique('财务测试品'),
      cost_price: 5,
      retail_price: 12.5,
      barcodes: [],
      init_stock: [{ warehouse_id: String(warehouse.id), qty: 50 }],
    });
    assert.ok(product?.id, 'a product to sell');
  });

  after(async () => {
    await program?.stop();
  });

  /** A sale at the till on an open shift, paid in cash; returns the transaction. */
  async function sellAtTill(qty, price) {
    let shift;
    try {
      shift = await call('GET', '/pos/shift/current');
    } catch {
      shift = await call('POST', '/pos/shift/start', {});
    }
    const amount = qty * price;
    return call('POST', '/pos/checkout', {
      warehouse_id: String(warehouse.id),
      shift_id: String(shift.id),
      lines: [{ product_id: String(product.id), product_name: product.product_name, qty, sell_price: price, cost_price: 5 }],
      payments: [{ method_name: '现金', amount, change_amount: 0 }],
    });
  }

  test('a till sale shows as sales income on the cash-flow page once booked', async () => {
    const sale = await sellAtTill(2, 12.5);
    assert.ok(sale?.txn_no, `a sale number: ${JSON.stringify(sale)}`);
    await withPage(async (page) => {
      await signIn(page, program.url);
      await open(page, program.url, '/finance/cashflows', '收支流水');
      const entry = row(page.locator('.tq-content'), sale.txn_no);
      const deadline = Date.now() + BOOKING_WAIT;
      while (!(await entry.isVisible())) {
        assert.ok(Date.now() < deadline, `the sale ${sale.txn_no} was not booked in time`);
        await delay(2_000);
        await page.reload();
        await page.locator('.tq-content').getByText('收支流水', { exact: true }).first().waitFor();
        await page.locator('.tq-content .ant-spin-spinning').waitFor({ state: 'detached' }).catch(() => undefined);
      }
      const text = await entry.innerText();
      for (const want of ['收入', '销售收入', '+25.00', '现金', today()]) assert.ok(text.includes(want), `${want} in ${text}`);

      await page.locator('.ant-message-notice').waitFor({ state: 'detached' }).catch(() => undefined);
      await shot(page, 'finance-cashflows.png', { fullPage: true });
    });
  });

  test('an expense entered in the form lists as an expense of today', async () => {
    const category = unique('房租');
    await withPage(async (page) => {
      await signIn(page, program.url);
      await open(page, program.url, '/finance/cashflows', '收支流水');
      await page.getByRole('button', { name: '登记费用' }).click();
      const dialog = modal(page, '登记费用');
      await field(dialog, '费用类别').locator('input').fill(category);
      await field(dialog, '金额').locator('input').fill('300.5');
      await dialog.getByRole('button', { name: OK }).click();
      await toast(page, '费用已登记').waitFor();
      const entry = row(page.locator('.tq-content'), category);
      await entry.waitFor();
      const text = await entry.innerText();
      for (const want of ['支出', '-300.50', '现金', today()]) assert.ok(text.includes(want), `${want} in ${text}`);
    });
    const flows = await call('GET', `/finance/cashflows?flow_type=expense&category=${encodeURIComponent(category)}`);
    assert.equal(flows.total, 1);
    assert.equal(flows.items[0].amount, 300.5);
  });

  test('a receipt settles part of the receivable of an audited sales delivery', async () => {
    const customer = unique('客户');
    const partner = await call('POST', '/partners', { partner_name: customer, partner_type: 'customer' });
    assert.ok(partner?.id, 'a customer');
    const doc = await call('POST', '/documents', {
      doc_type: 'SC',
      warehouse_id: String(warehouse.id),
      partner_id: String(partner.id),
      partner_name: customer,
      status: 1,
      lines: [{ product_id: String(product.id), qty: 2, cost_price: 5, price: 40 }],
    });
    assert.ok(doc?.doc_no, `a delivery: ${JSON.stringify(doc)}`);
    await call('POST', `/documents/${doc.doc_no}/audit`, {});
    // The audit raises the receivable before it answers.
    const receivables = await call('GET', `/finance/receivables?partner_id=${partner.id}`);
    const item = (receivables.items ?? []).find((r) => r.doc_no === doc.doc_no);
    assert.ok(item, `no receivable for ${doc.doc_no}`);
    assert.equal(item.balance, 80);

    await withPage(async (page) => {
      await signIn(page, program.url);
      await open(page, program.url, '/finance/receivables', '应收账款');
      const line = row(page.locator('.tq-content'), doc.doc_no);
      await line.getByRole('button', { name: '收款' }).click();
      const dialog = modal(page, '新建收款单');
      const amount = dialog.getByRole('spinbutton', { name: `本次收款 ${item.receivable_no}` });
      await page.waitForFunction(
        (no) => document.querySelector(`input[aria-label="本次收款 ${no}"]`)?.value === '80.00',
        item.receivable_no,
      );
      await amount.fill('30');
      await amount.blur();
      await dialog.getByText('本次收款合计：¥30.00（1 笔）').waitFor();
      await dialog.getByRole('button', { name: '确认收款' }).click();
      await toast(page, '收款单已保存').waitFor();
      await page.waitForFunction((no) => {
        const tr = [...document.querySelectorAll('.tq-content .ant-table-tbody tr')].find((r) => r.textContent.includes(no));
        return tr?.textContent.includes('部分结清') && tr.textContent.includes('50.00');
      }, doc.doc_no);

      await open(page, program.url, '/finance/receipts', '收款单');
      const receipt = row(page.locator('.tq-content'), customer);
      await receipt.waitFor();
      assert.ok((await receipt.innerText()).includes('30.00'));
    });
    const flows = await call('GET', '/finance/cashflows?category=' + encodeURIComponent('应收回款'));
    assert.ok((flows.items ?? []).some((f) => f.amount === 30 && f.partner_name === customer), JSON.stringify(flows.items));
  });

  test('a recharge in cash on the member page shows in the cash book with the amount paid', async () => {
    const name = unique('充值会员');
    const mobile = `137${String(Date.now()).slice(-8)}`;
    const member = await call('POST', '/members', { member_name: name, mobile });
    assert.ok(member?.id, 'a member');
    await withPage(async (page) => {
      await signIn(page, program.url);
      await open(page, program.url, '/members/list', '会员列表');
      const content = page.locator('.tq-content');
      const memberRow = row(content, mobile);
      await memberRow.getByRole('button', { name: /充\s*值/ }).click();
      const recharge = modal(page, '会员充值');
      await field(recharge, '充值金额').locator('input').fill('88');
      await field(recharge, '赠送金额').locator('input').fill('12');
      await choose(page, field(recharge, '支付方式').locator('.ant-select'), '现金', { exact: true });
      await recharge.getByRole('button', { name: OK }).click();
      await toast(page, '充值成功').waitFor();
      await memberRow.getByText('100.00').waitFor();

      await open(page, program.url, '/finance/cashflows', '收支流水');
      // The entry names the member in its remark.
      const entry = row(page.locator('.tq-content'), mobile);
      const deadline = Date.now() + BOOKING_WAIT;
      while (!(await entry.isVisible())) {
        assert.ok(Date.now() < deadline, `the recharge of ${mobile} was not booked in time`);
        await delay(2_000);
        await page.reload();
        await page.locator('.tq-content').getByText('收支流水', { exact: true }).first().waitFor();
        await page.locator('.tq-content .ant-spin-spinning').waitFor({ state: 'detached' }).catch(() => undefined);
      }
      const text = await entry.innerText();
      for (const want of ['收入', '会员充值', '+88.00', '现金', today()]) assert.ok(text.includes(want), `${want} in ${text}`);
      assert.ok(!text.includes('100.00'), `the bonus is not income: ${text}`);
      await shot(page, 'finance-recharge.png', { fullPage: true });
    });
    const flows = await call('GET', `/finance/cashflows?category=${encodeURIComponent('会员充值')}&page_size=100`);
    const booked = (flows.items ?? []).filter((f) => (f.remark ?? '').includes(mobile));
    assert.deepEqual(
      booked.map((f) => [f.flow_type, f.amount, f.payment_method]),
      [['income', 88, '现金']],
    );
  });

  test('a daily settlement run from its page lists today with the day’s income', async () => {
    const day = today();
    await withPage(async (page) => {
      await signIn(page, program.url);
      await open(page, program.url, '/finance/settlements', '日结/月结');
      await page.getByRole('button', { name: '执行日结' }).click();
      const dialog = modal(page, '执行日结');
      // The date picker offers today.
      await page.waitForFunction(
        (d) => [...document.querySelectorAll('.ant-modal-content input')].some((i) => i.value === d),
        day,
      );
      await dialog.getByRole('button', { name: OK }).click();
      await toast(page, `日结完成：${day}`).waitFor();
      const line = row(page.locator('.tq-content'), day);
      await line.waitFor();
      // The row shows the income booked for today at the moment of the run.
      const income = (await call('GET', `/finance/cashflows?flow_type=income&from=${day}&to=${day}&page_size=100`)).items ?? [];
      const sum = income.reduce((s, f) => s + Number(f.amount), 0);
      const text = await line.innerText();
      assert.ok(text.includes('日结') && text.includes('已结算'), text);
      assert.ok(text.includes(money(sum)), `${money(sum)} in ${text}`);
    });
    const listed = await call('GET', '/finance/settlements?period_type=daily');
    assert.ok(listed.items.some((s) => s.period_key === day && s.status === 1), JSON.stringify(listed.items));
  });
});
