// The report and dashboard pages driven in headless Chromium against the real desktop program: the
// dashboard shows a sale rung up today, the report catalogue opens a report, the date filter changes
// what it shows, and the report downloads as a workbook.
// Run: npm run e2e (NORLA_E2E_PROGRAM names the program, NORLA_E2E_ARTIFACTS the screenshot folder).
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { after, before, describe, test } from 'node:test';
import { ADMIN, shot, signIn, skip, withPage } from './kit.mjs';
import { api, startProgram } from './program.mjs';

const money = (n) => new Intl.NumberFormat('zh-CN', { minimumFractionDigits: 2, maximumFractionDigits: 2 }).format(n);
const day = (offset) => {
  const d = new Date(Date.now() + offset * 86400000);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
};

describe('report and dashboard pages in the browser', { skip }, () => {
  let program;
  let token;
  let product;
  let warehouse;
  const call = (method, path, body) => api(program.url, method, path, { token, body });

  before(async () => {
    program = await startProgram();
    token = (await api(program.url, 'POST', '/auth/login', { body: ADMIN })).access_token;
    const warehouses = await call('GET', '/warehouses');
    warehouse = warehouses.find((w) => Number(w.is_default) === 1) ?? warehouses[0];
    product = await call('POST', '/products', {
      product_name: `报表苹果${Date.now().toString(36)}`,
      cost_price: 2,
      retail_price: 7.5,
      init_stock: [{ warehouse_id: String(warehouse.id), qty: 50 }],
    });
    assert.ok(product?.id, `product created: ${JSON.stringify(product)}`);
  });

  after(async () => {
    await program?.stop();
  });

  // First: the dashboard keeps its figures for 30 seconds once computed, so the sale goes in before
  // anything in this run has asked for them.
  test('the dashboard shows a sale rung up today', async () => {
    const sale = await call('POST', '/pos/checkout', {
      warehouse_id: String(warehouse.id),
      lines: [{ product_id: String(product.id), product_name: product.product_name, qty: 4, sell_price: 7.5, cost_price: 2 }],
      payments: [{ method_name: '现金', amount: 50, change_amount: 20 }],
    });
    assert.ok(sale?.txn_no, `sale rung up: ${JSON.stringify(sale)}`);

    await withPage(async (page) => {
      await signIn(page, program.url);
      const figure = page.locator('.tq-dashboard-figure[data-label="今日销售额"]');
      await figure.getByText(money(30)).waitFor();
      await page.locator('.tq-dashboard-figure[data-label="今日订单"]', { hasText: /^\s*1\s*单\s*$/ }).waitFor();
      await page.locator('.tq-top-product', { hasText: product.product_name }).waitFor();
      const trend = page.locator('.tq-trend-table tbody tr');
      assert.equal(await trend.count(), 7);
      assert.match(await trend.last().innerText(), new RegExp(`${day(0).slice(5)}\\s+${money(30)}`));
      await shot(page, 'dashboard.png', { fullPage: true });
    });
  });

  test('the catalogue opens a report whose date filter and export work', async () => {
    await withPage(async (page) => {
      await signIn(page, program.url);
      await page.goto(`${program.url}/reports`);
      await page.getByRole('heading', { name: /报表中心/ }).waitFor();
      await page.getByPlaceholder('搜索报表名称或描述').fill('pos');
      await page.getByText('POS日报', { exact: true }).click();
      await page.waitForURL((u) => u.pathname === '/reports/pos-daily');

      // The last 30 days include today's sale.
      const viewer = page.locator('.tq-report-viewer');
      await viewer.getByText('收银日报').waitFor();
      const todayRow = viewer.locator('.ant-table-tbody tr.ant-table-row', { hasText: day(0) });
      await todayRow.waitFor();
      assert.match(await todayRow.innerText(), /30/);

      // A range that ends before today empties the table.
      await pickJanuary2020(viewer);
      await todayRow.waitFor({ state: 'detached' });
      await shot(page, 'report-pos-daily.png', { fullPage: true });

      const { download } = await exportWorkbook(page, viewer);
      assert.equal(download.suggestedFilename(), '收银日报_2020-01-01_至_2020-01-31.xlsx');
      const path = await download.path();
      assert.ok(path, 'the workbook was saved');
    });
  });

  // Chromium keeps a non-ASCII file name only under a UTF-8 locale (the runs above get one). The server
  // offers a plain name with the extension beside it, but the page saves the fetched file under the
  // UTF-8 name, so a browser without a locale saves it as "download": what the README tells users.
  test('under the C locale the workbook is saved as "download", its plain name only in the header', async () => {
    await withPage(
      async (page) => {
        await signIn(page, program.url);
        await page.goto(`${program.url}/reports/pos-daily`);
        const viewer = page.locator('.tq-report-viewer');
        const todayRow = viewer.locator('.ant-table-tbody tr.ant-table-row', { hasText: day(0) });
        await todayRow.waitFor();
        await pickJanuary2020(viewer);
        await todayRow.waitFor({ state: 'detached' });

        const { download, disposition } = await exportWorkbook(page, viewer);
        assert.equal(
          disposition,
          `attachment; filename="2020-01-01__2020-01-31.xlsx"; filename*=UTF-8''${encodeURIComponent('收银日报')}_2020-01-01_${encodeURIComponent('至')}_2020-01-31.xlsx`,
        );
        assert.equal(download.suggestedFilename(), 'download');
        const bytes = await readFile(await download.path());
        assert.equal(bytes.subarray(0, 2).toString('latin1'), 'PK', 'the saved file is a workbook');
      },
      { systemLocale: 'C' },
    );
  });
});

/** Types 2020-01-01 to 2020-01-31, a range without sales, into the report's date range. */
async function pickJanuary2020(viewer) {
  const picker = viewer.locator('.ant-picker-range');
  await picker.locator('input').first().click();
  await picker.locator('input').first().fill('2020-01-01');
  await picker.locator('input').nth(1).click();
  await picker.locator('input').nth(1).fill('2020-01-31');
  await picker.locator('input').nth(1).press('Enter');
}

/** Exports the open report: the browser's download and the Content-Disposition the server answered. */
async function exportWorkbook(page, viewer) {
  const [download, answer] = await Promise.all([
    page.waitForEvent('download'),
    page.waitForResponse((r) => new URL(r.url()).pathname.endsWith('/export/report')),
    viewer.getByRole('button', { name: /导\s*出/ }).click(),
  ]);
  return { download, disposition: await answer.headerValue('content-disposition') };
}
