// The pages under a shop's real use, in headless Chromium against the real desktop program (both
// in TZ=Asia/Shanghai): many pages opened quickly from one address stay honest under the request
// limit; stored UTC stamps show in local time on every page; every page group is legible in the
// dark theme; the shift and cash-flow lists fit a 1024x768 screen; the till keeps its sale across
// a reload and charges a member the member price.
// Run: TZ=Asia/Shanghai NORLA_E2E_PROGRAM=... node --test e2e/realuse.test.mjs
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { readdir, readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { launchBrowser } from './harness.mjs';
import { modal, open, row, shot, signIn, skip, toast, WAIT } from './kit.mjs';
import { localText, shopSuite, utcMs } from './shop.mjs';

/** How many requests of a client address the program admitted so far, read from its request log. */
async function serverRequests(program, ip) {
  const dir = join(program.dir, 'logs');
  let n = 0;
  for (const name of await readdir(dir).catch(() => [])) {
    const text = await readFile(join(dir, name), 'utf8').catch(() => '');
    for (const line of text.split('\n')) {
      if (!line.includes('"request"') || !line.includes(ip)) continue;
      try {
        const j = JSON.parse(line);
        if (j.message === 'request' && j.ip === ip) n += 1;
      } catch {
        // a line still being written
      }
    }
  }
  return n;
}

let addresses = 0;
/** A browser of its own with a client address of its own (the limit counts per address). */
async function withBrowser(fn, { viewport, address } = {}) {
  const browser = await launchBrowser(viewport ? { viewport } : undefined);
  try {
    addresses += 1;
    const ip = address ?? `10.78.${process.pid % 250}.${addresses % 250}`;
    await browser.context.setExtraHTTPHeaders({ 'X-Forwarded-For': ip });
    const page = await browser.context.newPage();
    page.setDefaultTimeout(WAIT);
    page.setDefaultNavigationTimeout(WAIT);
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await fn(page, browser.context);
    assert.deepEqual(errors, [], 'uncaught errors in the page');
  } finally {
    await browser.close();
  }
}

describe('the pages under real use', { skip }, () => {
  assert.equal(new Date(2026, 0, 1).getTimezoneOffset(), -480, 'run with TZ=Asia/Shanghai');
  const shop = shopSuite();
  const { call, unique, newProduct, currentShift } = shop;

  test('thirty pages opened quickly from one address show no raw refusal, no error page and no invented state', async () => {
    const shift = await currentShift();
    const pages = [
      ['/goods/list', '商品管理'],
      ['/pos/shifts', '班次管理'],
      ['/goods/units', '单位管理'],
      ['/inventory/stock', '库存查询'],
      ['/finance/cashflows', '收支流水'],
      ['/pos/transactions', '交易记录'],
      ['/members/list', '会员列表'],
      ['/inventory/log', '库存流水'],
      ['/partners/list', '往来单位'],
      ['/pos/shifts', '班次管理'],
    ];
    const ip = '10.79.0.1';
    await withBrowser(async (page) => {
      await signIn(page, shop.url);
      // What one page load costs, as the server counts it (its request log names the address of
      // every admitted request): the first load of a page, then the same page loaded again.
      for (const round of ['first', 'repeat']) {
        const beforeLoad = await serverRequests(shop.program, ip);
        const seen = [];
        const onRequest = (r) => seen.push(new URL(r.url()).pathname);
        page.on('request', onRequest);
        await open(page, shop.url, '/goods/list', '商品管理');
        await page.locator('.tq-content .ant-table-row, .tq-content .ant-empty').first().waitFor();
        await delay(2000);
        page.off('request', onRequest);
        const counted = (await serverRequests(shop.program, ip)) - beforeLoad;
        console.log(`goods list, ${round} load: ${counted} requests reached the server (${seen.length} asked by the page: ${seen.join(' ')})`);
      }

      for (let i = 0; i < 30; i++) {
        const [path, title] = pages[i % pages.length];
        await page.goto(`${shop.url}${path}`, { waitUntil: 'domcontentloaded' });
        const body = page.locator('body');
        // The page arrives (perhaps after the limit's wait) and is never the raw refusal.
        await page.locator('.tq-content').getByText(title, { exact: true }).first().waitFor({ timeout: 90_000 });
        // The list itself arrives (rows, or the empty list it read), not only the frame.
        await page.locator('.tq-content .ant-table-row, .tq-content .ant-empty, .tq-content .tq-load-failed').first().waitFor({ timeout: 90_000 });
        const text = await body.innerText();
        assert.ok(!text.includes('"code"'), `${path}: raw JSON shown: ${text.slice(0, 200)}`);
        assert.ok(!text.includes('服务暂时异常'), `${path}: the error page shown`);
        if (path === '/pos/shifts') {
          const state = page.locator('.tq-content').getByText(/当前班次 SFT|读取当前班次失败/).first();
          const none = page.locator('.tq-content').getByText('当前没有进行中的班次');
          await state.or(none).first().waitFor({ timeout: 90_000 });
          assert.equal(await none.count(), 0, `the shift page claims no shift while ${shift.shift_no} is open`);
        }
      }
      await shot(page, 'realuse-after-thirty-pages.png');
      console.log(`thirty pages: ${(await serverRequests(shop.program, ip))} requests of this address reached the server in all`);
    }, { address: ip });
  });

  test('a sale shows the local time of the moment on the transaction list, the stock log and the product', async () => {
    const code = `66${Date.now()}`;
    const product = await newProduct(unique('时间酸奶'), code, 4.2);
    const shift = await currentShift();
    const sale = await call('POST', '/pos/checkout', {
      warehouse_id: String(shop.warehouse.id),
      shift_id: shift.id,
      lines: [{ product_id: product.id, product_code: product.product_code, product_name: product.product_name, barcode: code, spec: '', unit: '', qty: 1, sell_price: 4.2, cost_price: 2 }],
      payments: [{ method_name: '现金', amount: 4.2, change_amount: 0 }],
    });
    const stored = await call('GET', `/pos/transactions/${sale.txn_no}`);
    const utc = stored.transaction.created_at;
    const logs = await call('GET', `/inventory/stock-log?doc_no=${sale.txn_no}&page=1&page_size=10`);
    const logUtc = logs.items[0].created_at;
    const detail = await call('GET', `/products/${product.id}`);
    const productUtc = detail.product.created_at;
    // The stores keep UTC; eight hours later on the shop's clock is what the pages must show.
    const saleLocal = localText(utcMs(utc));
    assert.ok(Math.abs(utcMs(utc) - Date.now()) < 10 * 60_000, `the stored stamp ${utc} is UTC`);

    await withBrowser(async (page) => {
      await signIn(page, shop.url);
      const browserNow = await page.evaluate(() => Date.now());
      const content = page.locator('.tq-content');

      await open(page, shop.url, '/pos/transactions', '交易记录');
      await content.getByPlaceholder('按单号查询').fill(sale.txn_no);
      await content.getByPlaceholder('按单号查询').press('Enter');
      const txRow = row(content, sale.txn_no);
      await txRow.getByText(saleLocal).waitFor();

      await open(page, shop.url, '/inventory/log', '库存流水');
      await content.getByPlaceholder('输入单据号查询').fill(sale.txn_no);
      await content.getByPlaceholder('输入单据号查询').press('Enter');
      await row(content, sale.txn_no).getByText(localText(utcMs(logUtc))).waitFor();

      await open(page, shop.url, '/goods/list', '商品管理');
      await content.getByPlaceholder('搜索商品').fill(product.product_name);
      await content.getByPlaceholder('搜索商品').press('Enter');
      await row(content, product.product_name).getByRole('button', { name: /详\s*情/ }).click();
      const drawer = page.locator('.ant-drawer-content', { hasText: '商品详情' });
      await drawer.getByText(localText(utcMs(productUtc))).waitFor();

      // The shown times are the browser's clock of the moment, not eight hours off it.
      const shownMs = new Date(saleLocal.replace(' ', 'T')).getTime();
      assert.ok(Math.abs(shownMs - browserNow) < 10 * 60_000, `shown ${saleLocal}, browser clock ${localText(browserNow)}`);
    });
  });

  test('every page group is legible in the dark theme', async () => {
    const code = `65${Date.now()}`;
    await newProduct(unique('暗色饮料'), code, 3);
    await withBrowser(async (page) => {
      await signIn(page, shop.url);
      await page.getByRole('button', { name: '切换到深色模式' }).click();
      await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
      const groups = [
        ['/goods/list', '商品管理', 'dark-list.png'],
        ['/purchase/inbound', '采购入库', 'dark-document-list.png'],
        ['/finance/cashflows', '收支流水', 'dark-finance.png'],
        ['/pos/shifts', '班次管理', 'dark-shifts.png'],
      ];
      for (const [path, title, file] of groups) {
        await open(page, shop.url, path, title);
        await delay(500);
        await shot(page, file);
        await assertLegible(page, '.tq-content', path);
      }
      // The purchase receipt's paper form: title, supplier, warehouse, date, remark and totals.
      await open(page, shop.url, '/purchase/inbound', '采购入库');
      await page.getByRole('button', { name: '新建采购入库' }).click();
      const paper = page.locator('.tq-paper');
      await paper.waitFor();
      await delay(500);
      await shot(page, 'dark-document-form.png');
      await assertLegible(page, '.tq-paper', 'purchase receipt form');
      await page.keyboard.press('Escape');
      await page.goto(`${shop.url}/pos/standalone`);
      const openDialog = modal(page, '备用金');
      await page.locator('.tq-pos').waitFor();
      if (await openDialog.isVisible().catch(() => false)) await openDialog.getByRole('button', { name: /取\s*消/ }).click().catch(() => undefined);
      await delay(500);
      await shot(page, 'dark-till.png');
      await assertLegible(page, '.tq-pos', '/pos/standalone');
    });
  });

  test('the shift and cash-flow lists keep every column in view at 1024x768', async () => {
    await withBrowser(
      async (page) => {
        await signIn(page, shop.url);
        // Something in each list, so the rows are measured as well as the headers.
        await currentShift();
        for (const [path, title, last] of [
          ['/pos/shifts', '班次管理', '操作'],
          ['/finance/cashflows', '收支流水', '记账时间'],
        ]) {
          await open(page, shop.url, path, title);
          const table = page.locator('.tq-content .ant-table').first();
          await table.waitFor();
          const header = table.locator('th', { hasText: last }).first();
          await header.waitFor();
          // The rows are measured too: the list has answered once its first row shows.
          await table.locator('tbody tr.ant-table-row').first().waitFor();
          // Every header cell and every cell of the first row lies inside the table's box, with
          // nothing left to scroll sideways.
          const fits = await page.evaluate(() => {
            const holder = document.querySelector('.tq-content .ant-table-content, .tq-content .ant-table-body');
            const box = document.querySelector('.tq-content .ant-table').getBoundingClientRect();
            const cells = [...document.querySelectorAll('.tq-content .ant-table thead th, .tq-content .ant-table tbody tr.ant-table-row:first-child td')];
            const out = cells
              .filter((c) => {
                const r = c.getBoundingClientRect();
                return r.width > 0 && (r.right > box.right + 1 || r.left < box.left - 1 || r.right > window.innerWidth);
              })
              .map((c) => c.textContent?.trim());
            const overflow = holder ? holder.scrollWidth - holder.clientWidth : 0;
            return { ok: out.length === 0 && overflow <= 1, out, overflow };
          });
          assert.ok(fits.ok, `${path}: column ${last} out of view: ${JSON.stringify(fits)}`);
          await shot(page, `narrow-${path.split('/').pop()}.png`);
        }
      },
      { viewport: { width: 1024, height: 768 } },
    );
  });

  test('the till keeps its sale over a reload and charges a member the member price', async () => {
    const code = `64${Date.now()}`;
    const product = await newProduct(unique('会员酸奶'), code, 3.5, { memberPrice: 3 });
    const mobile = `137${String(Date.now()).slice(-8)}`;
    const member = await call('POST', '/members', { member_name: unique('价会员'), mobile });
    await currentShift();

    await withBrowser(async (page) => {
      await signIn(page, shop.url);
      await page.goto(`${shop.url}/pos/standalone`);
      await page.locator('.ant-tag', { hasText: /^班次 SFT/ }).waitFor();
      const box = page.getByLabel('条码');
      await box.fill(code);
      await box.press('Enter');
      await page.getByText(product.product_name).waitFor();
      await page.getByRole('button', { name: /收款 ¥3\.50/ }).waitFor();

      // A reload keeps the cart.
      await page.reload();
      await page.getByText(product.product_name).waitFor();
      await page.getByRole('button', { name: /收款 ¥3\.50/ }).waitFor();

      // Without a member: retail.
      await page.getByRole('button', { name: /收款 ¥3\.50/ }).click();
      await toast(page, '收款成功').waitFor();
      const retailNo = /上一单 (POS\d+)/.exec(await page.locator('.ant-alert-success', { hasText: '上一单' }).innerText())[1];

      // With a member: the member price, both prices on the line.
      await box.fill(code);
      await box.press('Enter');
      await page.getByText(product.product_name).waitFor();
      await page.getByLabel('会员手机号').fill(mobile);
      await page.getByLabel('会员手机号').press('Enter');
      await page.getByText(member.member_name ?? mobile).first().waitFor();
      const line = page.locator('.ant-table-row', { hasText: product.product_name });
      await line.getByText('会员价').waitFor();
      await line.getByText('零售 3.50').waitFor();
      await shot(page, 'till-member-price.png');
      await page.getByRole('button', { name: /收款 ¥3\.00/ }).click();
      await toast(page, '收款成功').waitFor();
      await page.locator('.ant-alert-success', { hasText: '上一单' }).filter({ hasNotText: retailNo }).waitFor();
      const memberNo = /上一单 (POS\d+)/.exec(await page.locator('.ant-alert-success', { hasText: '上一单' }).innerText())[1];

      const retailSale = await call('GET', `/pos/transactions/${retailNo}`);
      const memberSale = await call('GET', `/pos/transactions/${memberNo}`);
      assert.equal(retailSale.lines[0].sell_price, 3.5);
      assert.equal(memberSale.lines[0].sell_price, 3);
      assert.equal(memberSale.transaction.member_id, member.id);
    });
  });
});

/**
 * Every text element in the scope is legible against what is behind it: the contrast ratio of its
 * computed colour to the first opaque background up its ancestors is at least 3 (large-text level,
 * so muted hints pass and white-on-white or black-on-navy do not).
 */
async function assertLegible(page, scope, where) {
  const bad = await page.evaluate((sel) => {
    const parse = (c) => {
      const m = /rgba?\(([^)]+)\)/.exec(c);
      if (!m) return null;
      const [r, g, b, a = 1] = m[1].split(/[,\s/]+/).filter(Boolean).map(Number);
      return { r, g, b, a };
    };
    const lum = ({ r, g, b }) => {
      const f = (v) => {
        const s = v / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      };
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    const bgOf = (el) => {
      for (let e = el; e; e = e.parentElement) {
        const c = parse(getComputedStyle(e).backgroundColor);
        if (c && c.a > 0.5) return c;
      }
      return parse(getComputedStyle(document.body).backgroundColor) ?? { r: 255, g: 255, b: 255, a: 1 };
    };
    const root = document.querySelector(sel);
    if (!root) return [`no ${sel}`];
    const out = [];
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    const seen = new Set();
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!el || seen.has(el) || !n.textContent?.trim()) continue;
      seen.add(el);
      const style = getComputedStyle(el);
      const rect = el.getBoundingClientRect();
      if (style.visibility === 'hidden' || style.display === 'none' || rect.width === 0 || rect.height === 0) continue;
      // Placeholders and disabled controls are meant to be faint.
      const faint = '[aria-hidden="true"], .ant-select-selection-placeholder, input, textarea, [disabled], .ant-btn-disabled, [aria-disabled="true"]';
      if (Number(style.opacity) < 0.3 || el.closest(faint)) continue;
      const fg = parse(style.color);
      if (!fg) continue;
      const bg = bgOf(el);
      // A translucent text colour is blended onto its background first.
      const blend = { r: fg.r * fg.a + bg.r * (1 - fg.a), g: fg.g * fg.a + bg.g * (1 - fg.a), b: fg.b * fg.a + bg.b * (1 - fg.a) };
      const [hi, lo] = [lum(blend), lum(bg)].sort((x, y) => y - x);
      const ratio = (hi + 0.05) / (lo + 0.05);
      if (ratio < 3) out.push(`${n.textContent.trim().slice(0, 20)} (${style.color} on rgb(${bg.r},${bg.g},${bg.b}): ${ratio.toFixed(2)})`);
    }
    return out;
  }, scope);
  assert.deepEqual(bad, [], `${where}: text too faint for its background`);
}
