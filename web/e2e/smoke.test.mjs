// Opens the address in NORLA_E2E_URL and saves a screenshot of it.
// Run: NORLA_E2E_URL=http://127.0.0.1:PORT/ node --test e2e/
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { launchBrowser } from './harness.mjs';

const url = process.env.NORLA_E2E_URL;
const outDir = process.env.NORLA_E2E_OUT ?? join(tmpdir(), 'norla-e2e-shots');

test('the page opens and renders', { skip: !url && 'NORLA_E2E_URL is not set' }, async () => {
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    const res = await page.goto(url, { waitUntil: 'networkidle' });
    assert.ok(res && res.ok(), `HTTP ${res?.status()}`);
    await page.waitForSelector('#root > *');
    await mkdir(outDir, { recursive: true });
    await page.screenshot({ path: join(outDir, 'smoke.png'), fullPage: true });
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
  }
});
