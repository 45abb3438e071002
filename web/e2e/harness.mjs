// Browser harness for end-to-end tests: Debian's Chromium driven by playwright-core.
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM_PATH = process.env.NORLA_CHROMIUM ?? '/usr/bin/chromium';

const ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/**
 * Starts Chromium with a fresh profile folder. Returns the browser context and a
 * close function that ends the browser and removes the profile.
 */
/**
 * Runs in every page before its own scripts: keeps the text of each toast the page shows, so a test
 * can tell a toast appeared even when a starved machine polls only after its three seconds are over.
 */
function recordToasts() {
  window.__toasts = [];
  const seen = new WeakSet();
  new MutationObserver(() => {
    for (const n of document.querySelectorAll('.ant-message-notice')) {
      if (seen.has(n) || !n.textContent) continue;
      seen.add(n);
      window.__toasts.push(n.textContent);
    }
  }).observe(document, { childList: true, subtree: true, characterData: true });
}

/**
 * The C library locale Chromium runs in. It must be a UTF-8 one: under the C locale Chromium saves
 * every download whose name is not ASCII as "download", even when a plain name is offered beside it.
 * A fresh Debian sets no locale, and C.UTF-8 is built into its C library.
 */
export const UTF8_LOCALE = 'C.UTF-8';

export async function launchBrowser({ viewport = { width: 1366, height: 860 }, systemLocale = UTF8_LOCALE, serviceWorkers = 'allow' } = {}) {
  const profile = await mkdtemp(join(tmpdir(), 'norla-e2e-'));
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM_PATH,
      headless: true,
      // The fresh profile folder reaches Chromium as its --user-data-dir.
      args: ARGS,
      viewport,
      locale: 'zh-CN',
      timezoneId: 'Asia/Shanghai',
      serviceWorkers,
      env: { ...process.env, LANG: systemLocale, LC_ALL: systemLocale },
    });
  } catch (err) {
    await rm(profile, { recursive: true, force: true });
    throw err;
  }
  await context.addInitScript(recordToasts);
  return {
    context,
    async close() {
      await context.close().catch(() => undefined);
      await rm(profile, { recursive: true, force: true });
    },
  };
}
