// Figures that must follow what happened, driven in headless Chromium against the real desktop
// program: a purchase typed at its own price values the stock at that price, a shift opened in one
// browser and closed in another counts its float once, and the document list of an area exports
// exactly the documents it lists.
// Run: npm run e2e (NORLA_E2E_PROGRAM names the program, NORLA_E2E_ARTIFACTS the screenshot folder).
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { describe, test } from 'node:test';
import { inflateRawSync } from 'node:zlib';
import { modal, open, row, signIn, skip, startDocument, toast, withPage } from './kit.mjs';
import { shopSuite } from './shop.mjs';

/** One file of a zip archive (a workbook), stored or deflated, as text. */
function zipEntry(bytes, name) {
  // The central directory lists every entry with its sizes and where its local header starts.
  const end = bytes.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
  assert.ok(end >= 0, 'a zip archive');
  let at = bytes.readUInt32LE(end + 16);
  for (let i = bytes.readUInt16LE(end + 10); i > 0; i--) {
    const method = bytes.readUInt16LE(at + 10);
    const size = bytes.readUInt32LE(at + 20);
    const nameLength = bytes.readUInt16LE(at + 28);
    const skipped = nameLength + bytes.readUInt16LE(at + 30) + bytes.readUInt16LE(at + 32);
    const local = bytes.readUInt32LE(at + 42);
    if (bytes.toString('utf8', at + 46, at + 46 + nameLength) === name) {
      const start = local + 30 + bytes.readUInt16LE(local + 26) + bytes.readUInt16LE(local + 28);
      const data = bytes.subarray(start, start + size);
      return (method === 8 ? inflateRawSync(data) : data).toString('utf8');
    }
    at += 46 + skipped;
  }
  assert.fail(`${name} in the archive`);
}

describe('figures that follow what happened, in the browser', { skip }, () => {
  const shop = shopSuite();
  const { call, unique } = shop;

  test('a purchase typed at its own price values the stock at that price, not at the card cost', async () => {
    const productName = unique('E2E矿泉水');
    const supplier = unique('E2E水厂');
    const product = await shop.newProduct(productName, '', 25, { cost: 19.88, qty: 0 });
    await call('POST', '/partners', { partner_name: supplier, partner_type: 'supplier' });

    await withPage(async (page) => {
      const { form, line } = await startDocument(page, shop.url, 'CR', {
        partner: supplier,
        warehouse: shop.warehouse.warehouse_name,
        product: productName,
      });
      // The line starts at the card's cost; the price paid is typed over it.
      await form.locator('.tq-paper-totals').getByText('¥19.88').waitFor();
      const [qty, price] = [line.locator('input').nth(1), line.locator('input').nth(2)];
      await qty.fill('12');
      await price.fill('5');
      await price.press('Tab');
      await form.locator('.tq-paper-totals').getByText('¥60.00').waitFor();
      await form.getByRole('button', { name: '提交单据' }).click();
      await toast(page, '提交并审核成功').waitFor();
      await form.waitFor({ state: 'hidden' });

      await open(page, shop.url, '/inventory/stock', '库存查询');
      const stock = row(page, productName);
      await stock.waitFor();
      // 数量, 库存金额, 平均成本
      assert.equal((await stock.locator('td').nth(2).innerText()).trim(), '12');
      assert.equal((await stock.locator('td').nth(3).innerText()).trim(), '60.00');
      assert.equal((await stock.locator('td').nth(4).innerText()).trim(), '5.00');
    });

    const page = await call('GET', `/inventory/stock?warehouse_id=${shop.warehouse.id}&product_id=${product.id}&page=1&page_size=20`);
    assert.equal(page.items?.length, 1);
    assert.equal(page.items[0].cost_amount, 60);
    assert.equal(page.items[0].avg_cost, 5);
  });

  test('a shift opened in one browser and closed in another leaves its float out of the takings', async () => {
    const code = `67${Date.now()}`;
    const product = await shop.newProduct(unique('E2E班次商品'), code, 10, { qty: 20 });
    let shiftNo = '';

    // The till's browser: opens the shift with 50.00 in the drawer and sells one for 10.00 cash.
    await withPage(async (page) => {
      await signIn(page, shop.url);
      await page.goto(`${shop.url}/pos/standalone`);
      const dialog = modal(page, '备用金');
      await dialog.waitFor();
      await dialog.getByRole('spinbutton').fill('50');
      await dialog.getByRole('button', { name: /开\s*班/ }).click();
      const shiftTag = page.locator('.ant-tag', { hasText: /^班次 SFT/ });
      await shiftTag.waitFor();
      shiftNo = (await shiftTag.innerText()).replace(/^班次\s*/, '').trim();
      const box = page.getByLabel('条码');
      await box.fill(code);
      await box.press('Enter');
      await page.getByText(product.product_name).waitFor();
      await page.getByLabel('支付金额 1').fill('10');
      await page.getByRole('button', { name: /收款/ }).click();
      await toast(page, '收款成功').waitFor();
    });

    // Another browser, which never saw the float, closes it: the drawer holds 50 + 10 and is exact.
    await withPage(async (page) => {
      await signIn(page, shop.url);
      await open(page, shop.url, '/pos/shifts', '班次管理');
      const content = page.locator('.tq-content');
      const shiftRow = row(content, shiftNo);
      await shiftRow.waitFor();
      await shiftRow.getByRole('button', { name: /交\s*班/ }).click();
      const close = modal(page, '实点现金');
      await close.getByText('备用金 ¥50.00').waitFor();
      await close.getByLabel('实点现金').fill('60');
      await close.getByRole('button', { name: '确认交班' }).click();
      const result = modal(page, '交班结果');
      await result.waitFor();
      const figures = await result.innerText();
      assert.match(figures, /备用金\s*¥50\.00/);
      assert.match(figures, /差额\s*¥0\.00/);
    });

    const shifts = await call('GET', '/pos/shifts?page=1&page_size=20');
    const ended = (shifts.items ?? []).find((s) => s.shift_no === shiftNo);
    assert.ok(ended, `shift ${shiftNo} listed`);
    assert.equal(ended.status, 1);
    assert.equal(ended.opening_float, 50);
    assert.equal(ended.cash_actual, 10);
    assert.equal(ended.cash_expected, 10);
    assert.equal(ended.cash_diff, 0);
  });

  test('the sales list exports exactly the sales documents it lists', async () => {
    const product = await shop.newProduct(unique('E2E导出商品'), '', 10);
    const customer = (await call('POST', '/partners', { partner_name: unique('E2E导出客户'), partner_type: 'customer' })).id;
    const supplier = (await call('POST', '/partners', { partner_name: unique('E2E导出供应商'), partner_type: 'supplier' })).id;
    const doc = (type, partner) =>
      call('POST', '/documents', {
        doc_type: type,
        partner_id: partner,
        warehouse_id: shop.warehouse.id,
        status: 1,
        lines: [{ product_id: product.id, qty: 1, price: 7 }],
      });
    for (const [type, partner] of [['SC', customer], ['ST', customer], ['SD', customer], ['CR', supplier], ['CT', supplier]]) {
      assert.ok((await doc(type, partner))?.doc_no, `a ${type} document`);
    }
    const listed = await call('GET', '/documents?doc_types=SD,SC,ST&page=1&page_size=100');
    const others = await call('GET', '/documents?doc_types=CD,CR,CT&page=1&page_size=100');
    assert.ok(listed.total >= 3 && others.total >= 2, 'documents of both areas');

    await withPage(async (page) => {
      await signIn(page, shop.url);
      await open(page, shop.url, '/sales/list', '销售单列表');
      const content = page.locator('.tq-content');
      await content.getByText(`共 ${listed.total} 条`).waitFor();
      const [download, answer] = await Promise.all([
        page.waitForEvent('download'),
        page.waitForResponse((r) => new URL(r.url()).pathname.endsWith('/documents/export')),
        content.getByRole('button', { name: /导\s*出/ }).click(),
      ]);
      assert.equal(answer.status(), 200);
      await toast(page, '导出成功').waitFor();
      const texts = zipEntry(await readFile(await download.path()), 'xl/sharedStrings.xml');
      assert.ok(texts.includes(`单据列表 (导出 ${listed.total} 条)`), texts.slice(0, 300));
      for (const title of ['销售出库单', '销售退货单', '销售订货单']) assert.ok(texts.includes(title), title);
      for (const title of ['采购入库单', '采购退货单', '采购订货单']) assert.ok(!texts.includes(title), title);
    });
  });
});
