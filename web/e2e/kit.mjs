// What the browser tests share: one browser per case, signing in, opening pages and finding the
// Ant Design pieces they work with.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before } from 'node:test';
import { launchBrowser } from './harness.mjs';
import { api, ARTIFACTS_DIR, PROGRAM_PATH, startProgram } from './program.mjs';

// A loaded machine can be slow to start the browser and the program; conditions get generous waits.
export const WAIT = 60_000;

// The modal's confirm button; the wording follows the interface language. A button that was loading
// keeps a hidden icon in its name, so the end of the name is matched.
export const OK = /(确\s*定|OK)$/;

export const ADMIN = { username: 'admin', password: 'admin123' };

/** The reason to skip a suite when the program has not been built, else false. */
export const skip = !existsSync(PROGRAM_PATH) && `the program is not built at ${PROGRAM_PATH}`;

let browsers = 0;

/**
 * One browser per case so no session or stored tab leaks from one case into another. Each browser
 * reaches the program as a client address of its own (forwarded through loopback, which the program
 * trusts), so a fast run of many cases stays inside the per-address request limit, which is sized
 * for people rather than for a test run. `systemLocale` is the browser's C library locale (a UTF-8
 * one unless a case asks for another, see harness.mjs).
 */
export async function withPage(fn, { wait = WAIT, systemLocale } = {}) {
  const browser = await launchBrowser({ systemLocale });
  try {
    browsers += 1;
    await browser.context.setExtraHTTPHeaders({ 'X-Forwarded-For': `10.77.${process.pid % 250}.${browsers % 250}` });
    const page = await browser.context.newPage();
    page.setDefaultTimeout(wait);
    page.setDefaultNavigationTimeout(wait);
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    try {
      await fn(page);
    } catch (err) {
      // What the page showed when the case failed, for the run's artifacts.
      await mkdir(ARTIFACTS_DIR, { recursive: true });
      await page.screenshot({ path: join(ARTIFACTS_DIR, `failed-${process.pid}-${browsers}.png`) }).catch(() => undefined);
      throw err;
    }
    assert.deepEqual(errors, [], 'uncaught errors in the page');
  } finally {
    await browser.close();
  }
}

/**
 * One program for the suite it is called in: started before the first case, stopped after the last.
 * `url` is its address and `token` an administrator's, signed in through the API.
 */
export function suiteProgram() {
  const suite = { url: '', token: '', program: undefined };
  before(async () => {
    suite.program = await startProgram();
    suite.url = suite.program.url;
    suite.token = (await api(suite.url, 'POST', '/auth/login', { body: ADMIN })).access_token;
  });
  after(async () => {
    await suite.program?.stop();
  });
  return suite;
}

/** Fills and sends the login form; the caller waits for what should follow. */
export async function submitLogin(page, base, { username, password } = ADMIN) {
  await page.goto(`${base}/login`);
  const form = page.locator('form');
  await form.getByPlaceholder('用户名 / 手机号').fill(username);
  await form.getByPlaceholder('密码').fill(password);
  await form.getByRole('button', { name: /登\s*录/ }).click();
}

/** Signs in and waits for the dashboard. */
export async function signIn(page, base, who = ADMIN) {
  await submitLogin(page, base, who);
  await page.waitForURL((u) => u.pathname === '/dashboard');
}

/** Opens a page of the signed-in shell by its address and waits for its title. */
export async function open(page, base, path, title) {
  await page.goto(`${base}${path}`);
  await page.locator('.tq-content').getByText(title, { exact: true }).first().waitFor();
}

/** The modal whose title (or paper header) carries the given text. */
export function modal(page, title) {
  return page.locator('.ant-modal-content').filter({ hasText: title });
}

/**
 * Clicks a button (OK by default) of the confirmation, a dialog or a pop-up, that carries the given text,
 * once it has finished opening. An opening pop-up first stands still at the first frame of its motion,
 * paused until the next frame starts it: to the browser driver it is in place, and a click aimed at it
 * then lands where the button no longer is, which leaves the confirmation open.
 */
export async function confirm(page, text, button = OK) {
  const box = page.locator('.ant-modal-confirm, .ant-popover').filter({ hasText: text });
  await box.waitFor();
  await page.waitForFunction(
    (el) => !/\bant-[\w-]+-(appear|enter)\b/.test((el.closest('.ant-modal, .ant-popover') ?? el).className),
    await box.elementHandle(),
  );
  await box.getByRole('button', { name: button }).click();
}

/**
 * A toast carrying the given text (or matching the pattern): `waitFor()` waits until the page has shown one that no earlier
 * wait took (the browser keeps every toast's text, see harness.mjs).
 */
export function toast(page, text) {
  return {
    waitFor: () =>
      page.waitForFunction(
        ({ source, flags, plain }) => {
          const match = plain !== undefined ? (s) => s.includes(plain) : (s) => new RegExp(source, flags).test(s);
          const i = (window.__toasts ?? []).findIndex(match);
          if (i < 0) return false;
          window.__toasts.splice(i, 1);
          return true;
        },
        text instanceof RegExp ? { source: text.source, flags: text.flags } : { plain: text },
      ),
  };
}

/** The form item whose label matches. */
export function field(scope, label) {
  return scope.locator('.ant-form-item').filter({ has: scope.page().locator('.ant-form-item-label label', { hasText: label }) });
}

/** The table rows that name the given text. */
export function row(scope, text) {
  return scope.locator('.ant-table-tbody tr.ant-table-row', { hasText: text });
}

/** Saves a screenshot into the artifacts folder. */
export async function shot(page, name, options = {}) {
  await mkdir(ARTIFACTS_DIR, { recursive: true });
  await page.screenshot({ path: join(ARTIFACTS_DIR, name), animations: 'disabled', ...options });
  assert.ok(existsSync(join(ARTIFACTS_DIR, name)), name);
}

/**
 * Picks an option of an antd select: clicks the select, types the text when it searches, clicks the
 * option that carries the text in the open dropdown and waits until the select shows it.
 */
export async function choose(page, select, text, { type = false, exact = false } = {}) {
  await select.click();
  const options = page.locator('.ant-select-dropdown:not(.ant-select-dropdown-hidden) .ant-select-item-option');
  const wanted = (exact ? options.and(page.locator(`[title="${text}"]`)) : options.filter({ hasText: text })).first();
  if (type) {
    await select.locator('input').fill(text);
    // A searching select lists everything until the server answers the typed text, a moment later.
    // A click while that answer redraws the list presses one option and releases on another, which
    // picks nothing, so the option is clicked once only the answer's options are listed.
    await wanted.waitFor();
    await options.filter({ hasNotText: text }).first().waitFor({ state: 'detached' });
  }
  await wanted.click();
  await select.locator('.ant-select-selection-item').filter({ hasText: text }).waitFor();
}

/** The document forms a case can start: where the list is, its button and the form's paper title. */
const DOCUMENT_FORMS = {
  CR: { path: '/purchase/inbound', title: '采购入库', paper: 'PURCHASE RECEIPT' },
  SC: { path: '/sales/outbound', title: '销售出库', paper: 'SALES DELIVERY' },
};

/**
 * Signs in, opens a new document of the type (CR, SC) and picks its partner, warehouse and the first
 * line's product; answers the form and that line.
 */
export async function startDocument(page, base, type, { partner, warehouse, product }) {
  const { path, title, paper } = DOCUMENT_FORMS[type];
  await signIn(page, base);
  await open(page, base, path, title);
  await page.getByRole('button', { name: `新建${title}` }).click();
  const form = modal(page, paper);
  await form.getByText('自动生成').waitFor();
  await choose(page, field(form, /^[供客]\s*[应]?\s*[商户]$/).locator('.ant-select'), partner, { type: true });
  await choose(page, form.locator('.ant-select', { has: page.locator('#warehouse_id') }), warehouse);
  const line = form.locator('.ant-table-tbody tr.ant-table-row').first();
  await choose(page, line.locator('.ant-select'), product, { type: true });
  return { form, line };
}
