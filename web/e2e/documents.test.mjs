// Master data, documents, stock, stocktakes and sales settings driven in headless Chromium against
// the real desktop program. Each case sets up what it is not about through the API, with names of its
// own, so the cases do not lean on one another.
// Run: npm run e2e (NORLA_E2E_PROGRAM names the program, NORLA_E2E_ARTIFACTS the screenshot folder).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { ADMIN, choose, confirm, modal, OK, open, row, shot, signIn, skip, startDocument, toast, withPage } from './kit.mjs';
import { api, startProgram } from './program.mjs';

/** Waits until every toast has gone, so none covers a screenshot. */
async function noToasts(page) {
  await page.waitForFunction(() => !document.querySelector('.ant-message-notice'));
}

describe('documents, stock and settings in the browser', { skip }, () => {
  let program;
  let token;
  let mainWarehouse;
  let serial = 0;

  /** A name no other case uses. */
  const unique = (stem) => `${stem}${Date.now().toString(36)}${++serial}`;
  const call = (method, path, body) => api(program.url, method, path, { token, body });

  async function newProduct(name, { qty = 0, warehouseId = mainWarehouse.id, cost = 5, retail = 9 } = {}) {
    const body = { product_name: name, cost_price: cost, retail_price: retail, barcodes: [] };
    if (qty > 0) body.init_stock = [{ warehouse_id: String(warehouseId), qty }];
    const made = await call('POST', '/products', body);
    assert.ok(made?.id, `product ${name} created: ${JSON.stringify(made)}`);
    return made;
  }

  async function stockOf(productId, warehouseId = mainWarehouse.id) {
    const page = await call('GET', `/inventory/stock?warehouse_id=${warehouseId}&product_id=${productId}&page=1&page_size=20`);
    const items = page?.items ?? [];
    return items.length ? Number(items[0].qty) : 0;
  }

  async function documentsOf(docType, partnerName) {
    const page = await call('GET', `/documents?doc_type=${docType}&page=1&page_size=100`);
    return (page?.items ?? []).filter((d) => d.partner_name === partnerName);
  }

  before(async () => {
    program = await startProgram();
    const login = await api(program.url, 'POST', '/auth/login', { body: ADMIN });
    token = login.access_token;
    const warehouses = await call('GET', '/warehouses');
    mainWarehouse = warehouses.find((w) => Number(w.is_default) === 1) ?? warehouses[0];
    assert.ok(mainWarehouse, 'a seeded warehouse');
  });

  after(async () => {
    await program?.stop();
  });

  test('a product made on the product page keeps its barcode and opening stock', async () => {
    const name = unique('E2E牛奶');
    const barcode = `69${Date.now()}`.slice(0, 13);
    await withPage(async (page) => {
      await signIn(page, program.url);
      await open(page, program.url, '/goods/list', '商品管理');
      await page.getByRole('button', { name: '新增商品' }).click();
      const form = modal(page, '新增商品');
      await form.locator('#product_name').fill(name);
      await form.locator('#cost_price').fill('4.5');
      await form.locator('#retail_price').fill('7.8');
      await form.getByRole('button', { name: /添\s*加$/ }).click();
      await form.locator('#barcodes_0').fill(barcode);
      await form.getByRole('button', { name: '添加仓库' }).click();
      await choose(page, form.locator('.ant-select', { has: page.locator('#init_stock_0_warehouse_id') }), mainWarehouse.warehouse_name);
      await form.locator('#init_stock_0_qty').fill('12');
      await form.getByRole('button', { name: OK }).click();
      await toast(page, '创建成功').waitFor();
      await form.waitFor({ state: 'hidden' });

      const shown = row(page, name);
      await shown.waitFor();
      assert.match(await shown.innerText(), /4\.50[\s\S]*7\.80/);
      await noToasts(page);
      await shot(page, 'product-list.png');
    });

    const found = await call('GET', `/products?page=1&page_size=20&keyword=${encodeURIComponent(name)}`);
    assert.equal(found.items?.length, 1, `one product named ${name}`);
    const product = await call('GET', `/products/${found.items[0].id}`);
    const codes = (product.barcodes ?? []).map((b) => b.barcode);
    assert.deepEqual(codes, [barcode]);
    assert.equal(await stockOf(product.id ?? found.items[0].id), 12);
  });

  test('a supplier made on the partner page is listed as a supplier', async () => {
    const name = unique('E2E供货商');
    await withPage(async (page) => {
      await signIn(page, program.url);
      await open(page, program.url, '/partners/list', '往来单位');
      await page.getByRole('button', { name: /新\s*增/ }).click();
      const form = modal(page, '新增往来单位');
      await form.locator('#partner_name').fill(name);
      await choose(page, form.locator('.ant-select', { has: page.locator('#partner_type') }), '供应商', { exact: true });
      await form.getByRole('button', { name: OK }).click();
      await toast(page, '创建成功').waitFor();
      const shown = row(page, name);
      await shown.waitFor();
      await shown.locator('td').nth(1).getByText('供应商', { exact: true }).waitFor();
    });
    const found = await call('GET', `/partners?page=1&page_size=20&keyword=${encodeURIComponent(name)}`);
    assert.equal(found.items?.length, 1);
    assert.equal(found.items[0].partner_type, 'supplier');
  });

  test('a purchase receipt submitted from the form is audited and raises the stock', async () => {
    const productName = unique('E2E面包');
    const supplier = unique('E2E面包厂');
    const product = await newProduct(productName, { qty: 3 });
    await call('POST', '/partners', { partner_name: supplier, partner_type: 'supplier' });

    await withPage(async (page) => {
      const { form, line } = await startDocument(page, program.url, 'CR', {
        partner: supplier,
        warehouse: mainWarehouse.warehouse_name,
        product: productName,
      });
      const [qty, price] = [line.locator('input').nth(1), line.locator('input').nth(2)];
      await qty.fill('5');
      await price.fill('6.4');
      await price.press('Tab');
      await form.locator('.tq-paper-totals').getByText('¥32.00').waitFor();
      await shot(page, 'document-form.png');

      await form.getByRole('button', { name: '提交单据' }).click();
      await toast(page, '提交并审核成功').waitFor();
      await form.waitFor({ state: 'hidden' });
      const listed = row(page, supplier);
      await listed.getByText('已审核').waitFor();

      await open(page, program.url, '/inventory/stock', '库存查询');
      const stock = row(page, productName);
      await stock.waitFor();
      const qtyCell = stock.locator('td').nth(2);
      assert.equal((await qtyCell.innerText()).trim(), '8');
    });

    const docs = await documentsOf('CR', supplier);
    assert.equal(docs.length, 1);
    assert.equal(Number(docs[0].status), 2);
    assert.equal(await stockOf(product.id), 8);
  });

  test('a sales delivery beyond the stock is saved but its audit is refused', async () => {
    const productName = unique('E2E饼干');
    const customer = unique('E2E客户');
    const product = await newProduct(productName, { qty: 2 });
    await call('POST', '/partners', { partner_name: customer, partner_type: 'customer' });
    const settings = await call('GET', '/settings/sales');
    await call('PUT', '/settings/sales', { ...settings, disallow_negative_stock_sale: true });
    try {
      await withPage(async (page) => {
        const { form, line } = await startDocument(page, program.url, 'SC', {
          partner: customer,
          warehouse: mainWarehouse.warehouse_name,
          product: productName,
        });
        // The sales price comes from the product's retail price.
        await form.locator('.tq-paper-totals').getByText('¥9.00').waitFor();
        await line.locator('input').nth(1).fill('5');
        await line.locator('input').nth(1).press('Tab');
        await form.locator('.tq-paper-totals').getByText('¥45.00').waitFor();

        await form.getByRole('button', { name: '提交单据' }).click();
        // The warning names the refusal.
        await page.locator('.ant-message-warning').getByText(/^单据已保存，但审核失败: .*库存不足/).waitFor();
        await form.waitFor({ state: 'hidden' });
        await row(page, customer).getByText('已保存').waitFor();
      });
    } finally {
      await call('PUT', '/settings/sales', settings);
    }

    const docs = await documentsOf('SC', customer);
    assert.equal(docs.length, 1, 'the delivery stays saved');
    assert.equal(Number(docs[0].status), 1);
    assert.equal(await stockOf(product.id), 2, 'the refused audit moved no stock');
  });

  test('a stocktake runs from creation to finalization and adjusts the stock', async () => {
    const warehouseName = unique('E2E盘点仓');
    const productName = unique('E2E酸奶');
    const warehouse = await call('POST', '/warehouses', { warehouse_name: warehouseName, is_default: 0, is_active: 1 });
    assert.ok(warehouse?.id, `warehouse created: ${JSON.stringify(warehouse)}`);
    const product = await newProduct(productName, { qty: 10, warehouseId: warehouse.id });

    await withPage(async (page) => {
      await signIn(page, program.url);
      await open(page, program.url, '/inventory/stocktake', '库存盘点');
      await page.getByRole('button', { name: '新建盘点单' }).click();
      const form = modal(page, '新建盘点单');
      await choose(page, form.locator('.ant-select'), warehouseName);
      await form.locator('textarea').fill('月度盘点');
      await form.getByRole('button', { name: OK }).click();
      await page.waitForURL((u) => /^\/inventory\/stocktake\/[^/]+$/.test(u.pathname));
      await page.locator('.tq-content').getByText(/^盘点单 /).first().waitFor();

      const line = row(page, productName);
      await line.waitFor();
      assert.match(await line.innerText(), /10/);
      const input = line.locator('input');
      await input.fill('7');
      await input.press('Tab');
      await line.getByText('-3', { exact: true }).waitFor();
      // An unsaved count cannot be finalised.
      await page.getByRole('button', { name: /完成盘点/ }).click();
      await toast(page, '有未保存的录入，请先保存').waitFor();
      assert.equal(await page.locator('.ant-popover').getByText('确认完成盘点？').isVisible(), false);
      await page.getByRole('button', { name: /保存录入\s*\(1\)/ }).click();
      await toast(page, '已保存 1 行').waitFor();
      await noToasts(page);
      await shot(page, 'stocktake.png');

      await page.getByRole('button', { name: /完成盘点/ }).click();
      await confirm(page, '确认完成盘点？', '确认完成');
      await toast(page, /^盘点已完成，自动生成并审核：盘亏单 \S+（1 行）$/).waitFor();
      await page.waitForURL((u) => u.searchParams.get('tab') === 'diff');
      const diff = page.locator('.ant-tabs-tabpane-active');
      await row(diff, productName).getByText('-3', { exact: true }).waitFor();
      await page.locator('.tq-content .ant-tag', { hasText: '已完成' }).waitFor();
      // No count is editable any more.
      await page.getByRole('tab', { name: '盘点明细' }).click();
      await row(page.locator('.ant-tabs-tabpane-active'), productName).waitFor();
      assert.equal(await row(page, productName).locator('input').count(), 0);

      await open(page, program.url, '/inventory/stock', '库存查询');
      await choose(page, page.locator('.tq-content .ant-select').first(), warehouseName);
      await row(page, productName).locator('td').nth(2).getByText('7', { exact: true }).waitFor();
    });

    assert.equal(await stockOf(product.id, warehouse.id), 7);
    const shortages = await call('GET', '/documents?doc_type=KO&page=1&page_size=100');
    const made = (shortages?.items ?? []).filter((d) => d.warehouse_id === warehouse.id);
    assert.equal(made.length, 1, 'one stock-out adjustment for the counted warehouse');
    assert.equal(Number(made[0].status), 2);
  });

  test('changed sales settings are kept after a reload', async () => {
    const before = await call('GET', '/settings/sales');
    // The switch that follows its title, once it shows the given state.
    const sw = (page, title, on) =>
      page
        .locator('.tq-content')
        .getByText(title, { exact: true })
        .locator(`xpath=following::button[contains(@class, "ant-switch")][1][@aria-checked="${on}"]`);
    const showsStored = async (page, s) => {
      await sw(page, '平进平出', s.flat_purchase_sell).waitFor();
      await sw(page, '记住上次进货价', s.use_last_purchase_price).waitFor();
      await sw(page, '禁止零/负库存销售', s.disallow_negative_stock_sale).waitFor();
      await sw(page, '结算后自动打印小票', s.pos_auto_print).waitFor();
    };
    const wanted = { ...before, flat_purchase_sell: !before.flat_purchase_sell, pos_auto_print: !before.pos_auto_print };
    try {
      await withPage(async (page) => {
        await signIn(page, program.url);
        await open(page, program.url, '/settings/sales', '销售设置');
        await showsStored(page, before);
        const save = page.getByRole('button', { name: /^保\s*存$/ });
        assert.equal(await save.isDisabled(), true, 'nothing to save before a change');

        await sw(page, '平进平出', before.flat_purchase_sell).click();
        await sw(page, '结算后自动打印小票', before.pos_auto_print).click();
        await save.click();
        await toast(page, '保存成功').waitFor();

        await page.reload();
        await page.locator('.tq-content').getByText('销售设置', { exact: true }).waitFor();
        await showsStored(page, wanted);
        assert.equal(await save.isDisabled(), true, 'the reloaded values are the saved ones');
      });
      const now = await call('GET', '/settings/sales');
      assert.deepEqual(now, wanted);
    } finally {
      await call('PUT', '/settings/sales', before);
    }
  });
});
