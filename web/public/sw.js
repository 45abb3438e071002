// The front-end's service worker. It only steps in where the request limit would otherwise put a
// raw refusal in front of the user: a page load or a script file refused with 429. The page itself
// is always asked of the server first (so an update is seen at once); a refused page load is
// answered with the copy kept from the last good one, and a refused file is asked again once the
// limit lets it through. API calls are left to the page, which handles refusals itself.
const CACHE = 'tq-shell-v1';
const SHELL = '/index.html';
const WINDOW_MS = 60000;

// Requests seen from the pages within the window, oldest first: the server's oldest stamp of this
// address is no younger than the oldest seen here, so waiting for that one to leave is enough.
let seen = [];

function note(now) {
  const cutoff = now - WINDOW_MS;
  while (seen.length && seen[0] <= cutoff) seen.shift();
  seen.push(now);
  if (seen.length > 400) seen = seen.slice(seen.length - 400);
}

function waitMs(res) {
  const after = Number(res && res.headers.get('Retry-After'));
  if (Number.isFinite(after) && after > 0) return Math.min(WINDOW_MS, after * 1000);
  const now = Date.now();
  const cutoff = now - WINDOW_MS;
  const live = seen.filter((t) => t > cutoff);
  const wait = live.length ? live[0] + WINDOW_MS - now + 250 : 5000;
  return Math.max(1000, Math.min(WINDOW_MS + 250, wait));
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

self.addEventListener('install', () => self.skipWaiting());

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches
      .keys()
      .then((keys) => Promise.all(keys.filter((k) => k !== CACHE).map((k) => caches.delete(k))))
      .then(() => self.clients.claim()),
  );
});

function limitPage() {
  const html =
    '<!doctype html><html lang="zh-CN"><head><meta charset="UTF-8"><title>请稍候</title>' +
    '<meta http-equiv="refresh" content="10"></head><body style="font-family:sans-serif;text-align:center;padding:64px 16px">' +
    '<p class="tq-limit-page">请求过于频繁，页面将在几秒后自动重试…</p>' +
    '<button onclick="location.reload()">重试</button></body></html>';
  return new Response(html, { status: 503, headers: { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' } });
}

async function page(request) {
  const cache = await caches.open(CACHE);
  let res = null;
  try {
    res = await fetch(request);
    if (res.status !== 429) {
      if (res.ok && (res.headers.get('Content-Type') || '').includes('text/html')) {
        await cache.put(SHELL, res.clone());
      }
      return res;
    }
  } catch (err) {
    // Unreachable: the kept copy below starts the application, which then says what fails.
  }
  const kept = await cache.match(SHELL);
  if (kept) return kept;
  await sleep(waitMs(res));
  try {
    const again = await fetch(request);
    if (again.status !== 429) return again;
  } catch (err) {
    // Falls through to the waiting page.
  }
  return limitPage();
}

// Tells the page (or every page when the request names none) that a refused file waits for the
// limit, and when it no longer does, so the page can say the system is busy instead of showing
// nothing while a click seems to do nothing.
async function tell(clientId, message) {
  try {
    const targets = clientId ? [await self.clients.get(clientId)] : await self.clients.matchAll({ type: 'window' });
    for (const c of targets) if (c) c.postMessage(message);
  } catch (err) {
    // A page that went away needs no word.
  }
}

let waits = 0;

async function file(request, clientId) {
  const cache = await caches.open(CACHE);
  const kept = await cache.match(request);
  if (kept) return kept;
  let res = await fetch(request);
  if (res.status === 429) {
    // Asked again after each wait until the limit lets it through. Other clients of the same address
    // (another till behind the shop's router, a script) take slots this worker never sees, so a wait
    // can end with the window still full and the next one is short; what they took has left the window
    // one window after they stopped, so the asking ends two windows after the first refusal.
    const id = ++waits;
    const deadline = Date.now() + 2 * WINDOW_MS;
    try {
      while (res.status === 429 && Date.now() < deadline) {
        const ms = waitMs(res);
        await tell(clientId, { type: 'tq-limit-wait', id, until: Date.now() + ms });
        await sleep(ms);
        res = await fetch(request);
      }
    } finally {
      await tell(clientId, { type: 'tq-limit-done', id });
    }
  }
  // Hashed files never change under their name; keep them for the next page load.
  if (res.ok && new URL(request.url).pathname.startsWith('/assets/')) await cache.put(request, res.clone());
  return res;
}

self.addEventListener('fetch', (event) => {
  const request = event.request;
  const url = new URL(request.url);
  if (url.origin !== self.location.origin) return;
  note(Date.now());
  if (request.method !== 'GET') return;
  const path = url.pathname;
  if (path.startsWith('/api/') || path.startsWith('/uploads/') || path.startsWith('/swagger/') || path === '/health') return;
  if (request.mode === 'navigate') {
    event.respondWith(page(request));
    return;
  }
  if (path.startsWith('/assets/') || path === '/logo.png') event.respondWith(file(request, event.clientId));
});
