// A shop for the suites that play a day of real use: the program with an administrator signed in
// through the API, its default warehouse, and the set-up the cases share (products with stock, the
// open shift, names of their own).
import assert from 'node:assert/strict';
import { before } from 'node:test';
import { suiteProgram } from './kit.mjs';
import { api } from './program.mjs';

const pad = (n) => String(n).padStart(2, '0');
/** A moment as the program's (and the browser's) local "YYYY-MM-DD HH:MM:SS". */
export const localText = (ms) => {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
};
/** A stored UTC stamp ("YYYY-MM-DD HH:MM:SS", or RFC 3339 with its zone) as a moment. */
export const utcMs = (stamp) => Date.parse(/(Z|[+-]\d{2}:?\d{2})$/.test(stamp) ? stamp : `${stamp.replace(' ', 'T')}Z`);

/**
 * Starts the program for the suite it is called in (before its first case) and finds the default
 * warehouse. `url`, `token`, `program` and `warehouse` are set once the suite's cases run.
 */
export function shopSuite() {
  const suite = suiteProgram();
  let serial = 0;
  const shop = {
    get url() {
      return suite.url;
    },
    get token() {
      return suite.token;
    },
    get program() {
      return suite.program;
    },
    warehouse: undefined,
    /** A name no other case or run has used: the stem, the time and a counter. */
    unique: (stem) => `${stem}${Date.now().toString(36)}${++serial}`,
    call: (method, path, body) => api(suite.url, method, path, { token: suite.token, body }),
    /** A product with its barcode and, unless `qty` is 0, opening stock in the default warehouse. */
    async newProduct(name, barcode, retail, { memberPrice = 0, qty = 50, cost = 2 } = {}) {
      const made = await shop.call('POST', '/products', {
        product_name: name,
        cost_price: cost,
        retail_price: retail,
        member_price: memberPrice,
        barcodes: barcode ? [barcode] : [],
        ...(qty > 0 ? { init_stock: [{ warehouse_id: String(shop.warehouse.id), qty }] } : {}),
      });
      assert.ok(made?.id, `product ${name} created: ${JSON.stringify(made)}`);
      return made;
    },
    /** The administrator's open shift, opened when there is none. */
    async currentShift() {
      try {
        const s = await shop.call('GET', '/pos/shift/current');
        if (s?.id) return s;
      } catch {
        // none open
      }
      return shop.call('POST', '/pos/shift/start', { cashier_name: 'admin' });
    },
  };
  before(async () => {
    const warehouses = await shop.call('GET', '/warehouses');
    shop.warehouse = warehouses.find((w) => Number(w.is_default) === 1) ?? warehouses[0];
    assert.ok(shop.warehouse, 'a seeded warehouse');
  });
  return shop;
}
