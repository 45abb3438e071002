import axios from 'axios';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, fakeServer, type Handler } from '../test/fakeServer';
import { pageNav } from '../utils/nav';
import { client, resetRefreshState, setServerURL, tenantHttp } from './client';
import { ApiError } from './errors';
import { followWorkerWaits, limitWaitMs, noteRequest, resetRequestLog, useLimitStore } from './limit';
import { tenantTokens } from './tokens';

const ok = (data: unknown) => ({ status: 200, body: { code: 0, message: 'success', data } });
const unauthorized = { status: 401, body: { code: 40101, message: '未登录' } };

function install(handler: Handler) {
  const server = fakeServer(handler);
  tenantHttp.defaults.adapter = server.adapter;
  axios.defaults.adapter = server.adapter;
  return server;
}

let loads: string[];

beforeEach(() => {
  loads = [];
  vi.spyOn(pageNav, 'load').mockImplementation((p: string) => void loads.push(p));
  resetRefreshState();
  setServerURL('');
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe('tenant client token refresh', () => {
  it('sends one refresh for three requests failing together and retries each with the new token', async () => {
    tenantTokens.set('old-access', 'old-refresh');
    const refreshAnswer = deferred();
    const server = install(async (req) => {
      if (req.url.endsWith('/auth/refresh')) {
        await refreshAnswer.promise;
        return ok({ access_token: 'new-access', refresh_token: 'new-refresh', expires_in: 900 });
      }
      return req.auth === 'Bearer new-access' ? ok({ path: req.url }) : unauthorized;
    });

    const calls = [client.get('/a'), client.get('/b'), client.post('/c', { x: 1 })];
    // Let all three fail with 401 before the refresh answers.
    await vi.waitFor(() => expect(server.seen.filter((r) => !r.url.endsWith('/auth/refresh'))).toHaveLength(3));
    refreshAnswer.resolve();
    const answers = await Promise.all(calls);

    expect(answers.map((a) => a.data)).toEqual([{ path: '/api/v1/a' }, { path: '/api/v1/b' }, { path: '/api/v1/c' }]);
    const refreshes = server.seen.filter((r) => r.url.endsWith('/auth/refresh'));
    expect(refreshes).toHaveLength(1);
    expect(refreshes[0].body).toEqual({ refresh_token: 'old-refresh' });
    expect(refreshes[0].auth).toBeNull();
    for (const path of ['/api/v1/a', '/api/v1/b', '/api/v1/c']) {
      expect(server.seen.filter((r) => r.url === path).map((r) => r.auth)).toEqual([
        'Bearer old-access',
        'Bearer new-access',
      ]);
    }
    expect(server.seen.find((r) => r.url === '/api/v1/c' && r.auth === 'Bearer new-access')?.body).toEqual({ x: 1 });
    expect(tenantTokens.getAccess()).toBe('new-access');
    expect(tenantTokens.getRefresh()).toBe('new-refresh');
    expect(loads).toEqual([]);
  });

  it.each([
    ['an answer without refresh_token', ok({ access_token: 'new-access' })],
    ['a refused refresh', { status: 401, body: { code: 30008, message: 'Refresh Token 无效' } }],
  ])('treats %s as an expired session', async (_name, refreshReply) => {
    tenantTokens.set('old-access', 'old-refresh');
    install((req) => (req.url.endsWith('/auth/refresh') ? refreshReply : unauthorized));

    const results = await Promise.allSettled([client.get('/a'), client.get('/b')]);

    for (const r of results) {
      expect(r.status).toBe('rejected');
      expect((r as PromiseRejectedResult).reason.message).toBe('登录已过期');
    }
    expect(tenantTokens.getAccess()).toBeNull();
    expect(tenantTokens.getRefresh()).toBeNull();
    expect(loads).toContain('/login');
  });

  it.each([
    ['a server error', { status: 500, body: { code: 10005, message: '内部错误' } }, '内部错误'],
    ['an unavailable server', { status: 503, body: 'Service Unavailable' }, '服务器暂时不可用，请稍后再试'],
  ])('keeps the session when the refresh meets %s', async (_name, refreshReply, message) => {
    tenantTokens.set('old-access', 'old-refresh');
    install((req) => (req.url.endsWith('/auth/refresh') ? refreshReply : unauthorized));

    const results = await Promise.allSettled([client.get('/a'), client.get('/b')]);

    for (const r of results) {
      expect(r.status).toBe('rejected');
      expect((r as PromiseRejectedResult).reason.message).toBe(message);
    }
    expect(tenantTokens.getAccess()).toBe('old-access');
    expect(tenantTokens.getRefresh()).toBe('old-refresh');
    expect(loads).toEqual([]);
  });

  it('treats a refused refresh that comes with HTTP 500 (30008) as an expired session', async () => {
    tenantTokens.set('old-access', 'old-refresh');
    install((req) =>
      req.url.endsWith('/auth/refresh')
        ? { status: 500, body: { code: 30008, message: 'Refresh Token 无效' } }
        : unauthorized,
    );
    await expect(client.get('/a')).rejects.toThrow('登录已过期');
    expect(tenantTokens.getRefresh()).toBeNull();
    expect(loads).toEqual(['/login']);
  });

  it('sends the user to /login when the refreshed token is refused again', async () => {
    tenantTokens.set('old-access', 'old-refresh');
    const server = install((req) =>
      req.url.endsWith('/auth/refresh') ? ok({ access_token: 'n', refresh_token: 'r' }) : unauthorized,
    );

    await expect(client.get('/a')).rejects.toThrow('未登录');

    expect(server.seen.filter((r) => r.url === '/api/v1/a')).toHaveLength(2);
    expect(tenantTokens.getAccess()).toBeNull();
    expect(loads).toEqual(['/login']);
  });

  it('without a refresh token clears the session and loads /login', async () => {
    tenantTokens.set('old-access');
    install(() => unauthorized);
    await expect(client.get('/a')).rejects.toThrow('未登录');
    expect(tenantTokens.getAccess()).toBeNull();
    expect(loads).toEqual(['/login']);
  });

  it.each(['/auth/login', '/auth/register', '/auth/refresh'])(
    'leaves a 401 of %s to the page (no refresh, no reload)',
    async (path) => {
      tenantTokens.set('old-access', 'old-refresh');
      const server = install(() => ({ status: 401, body: { code: 30004, message: '用户名或密码错误' } }));

      await expect(client.post(path, {})).rejects.toThrow('用户名或密码错误');

      expect(server.seen).toHaveLength(1);
      expect(loads).toEqual([]);
      expect(tenantTokens.getAccess()).toBe('old-access');
    },
  );

  it('leaves a wrong old password of the password change to the page and keeps the session', async () => {
    tenantTokens.set('old-access', 'old-refresh');
    const server = install((req) =>
      req.url.endsWith('/auth/password')
        ? { status: 401, body: { code: 30004, message: '原密码错误' } }
        : ok({ access_token: 'n', refresh_token: 'r' }),
    );

    await expect(client.put('/auth/password', { old_password: 'x', new_password: 'yyyyyy' })).rejects.toThrow('原密码错误');

    expect(server.seen.map((r) => r.url)).toEqual(['/api/v1/auth/password']);
    expect(loads).toEqual([]);
    expect(tenantTokens.getAccess()).toBe('old-access');
    expect(tenantTokens.getRefresh()).toBe('old-refresh');
  });
});

describe('tenant client envelopes', () => {
  it.each([
    ['a non-zero code with a message', { status: 200, body: { code: 10001, message: '请求参数错误' } }, '请求参数错误'],
    ['a non-zero code without a message', { status: 200, body: { code: 10001, message: '' } }, '请求失败'],
    ['an HTTP error with an envelope', { status: 500, body: { code: 10005, message: '内部错误' } }, '内部错误'],
  ])('rejects %s with the right text', async (_name, reply, text) => {
    install(() => reply);
    const err = await client.get('/x').catch((e) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect(err.message).toBe(text);
    expect(err.isTqApiError).toBe(true);
  });

  it('keeps identifiers as the strings the server sent', async () => {
    install(() => ok({ id: '9007199254740993' }));
    const res = await client.get<{ id: string }>('/x');
    expect(res.data.id).toBe('9007199254740993');
  });

  it('sends a form body as a multipart form, with its file, while JSON stays the default', async () => {
    const server = install(() => ok(null));
    const form = new FormData();
    form.append('file', new File(['商品编码,商品名称\n'], 'p.csv', { type: 'text/csv' }));
    await client.post('/products/import', form);
    await client.post('/products', { product_name: 'x' });
    const [upload, json] = server.seen;
    expect(upload.body).toBeInstanceOf(FormData);
    expect((upload.body as FormData).get('file')).toBeInstanceOf(File);
    expect(json.body).toEqual({ product_name: 'x' });
  });

  it('attaches the stored access token and follows setServerURL', async () => {
    tenantTokens.set('tok', 'ref');
    const server = install(() => ok(null));
    setServerURL('192.168.1.20:8080/');
    await client.get('/ping');
    setServerURL('');
    await client.get('/ping');
    expect(server.seen.map((r) => [r.url, r.auth])).toEqual([
      ['http://192.168.1.20:8080/api/v1/ping', 'Bearer tok'],
      ['/api/v1/ping', 'Bearer tok'],
    ]);
  });
});

describe('tenant client under the request limit', () => {
  const refused = { status: 429, body: { code: 10006, message: '请求过于频繁' } };

  it('waits out the limit with the notice shown and sends the refused call once more', async () => {
    // The oldest request noted is 59 s old: a slot opens about a second from now.
    resetRequestLog();
    noteRequest(Date.now() - 59_000);
    tenantTokens.set('access', 'refresh');
    let asked = 0;
    install(() => (++asked === 1 ? refused : ok({ fine: true })));
    const call = client.get('/goods');
    await vi.waitFor(() => expect(useLimitStore.getState().until).toBeGreaterThan(0));
    const answer = await call;
    expect(answer.data).toEqual({ fine: true });
    expect(asked).toBe(2);
    expect(useLimitStore.getState().until).toBe(0);
    expect(loads).toEqual([]);
  });

  it('gives the second refusal to the caller instead of retrying for ever, and keeps the session', async () => {
    resetRequestLog();
    noteRequest(Date.now() - 59_000);
    tenantTokens.set('access', 'refresh');
    let asked = 0;
    install(() => {
      asked += 1;
      return refused;
    });
    await expect(client.get('/goods')).rejects.toMatchObject({ code: 10006 });
    expect(asked).toBe(2);
    expect(tenantTokens.getAccess()).toBe('access');
    expect(loads).toEqual([]);
  });
});

describe('a sign-in the server is too busy to check', () => {
  const busy = (seconds: string) => ({
    status: 429,
    body: { code: 10006, message: '请求过于频繁' },
    headers: { 'retry-after': seconds },
  });

  afterEach(() => {
    vi.useRealTimers();
  });

  it('is sent again as often as the server asks until it has waited a minute, then gets the refusal', async () => {
    vi.useFakeTimers();
    const sent: number[] = [];
    install(() => {
      sent.push(Date.now());
      return busy('25');
    });
    const start = Date.now();
    const call = client.post('/auth/login', { username: 'cashier', password: 'pw' });
    const failed = expect(call).rejects.toMatchObject({ code: 10006 });
    await vi.advanceTimersByTimeAsync(25_000);
    expect(useLimitStore.getState().until).toBeGreaterThan(0);
    await vi.advanceTimersByTimeAsync(25_000);
    await failed;
    // 25 s and 25 s waited; a third wait would pass the minute.
    expect(sent.map((t) => t - start)).toEqual([0, 25_000, 50_000]);
    expect(useLimitStore.getState().until).toBe(0);
  });

  it('waits as long as each refusal asks, and is in once checked', async () => {
    vi.useFakeTimers();
    const asks = ['1', '3', '2'];
    const sent: number[] = [];
    install((req) => {
      sent.push(Date.now());
      const next = asks.shift();
      return next ? busy(next) : ok({ access_token: 'acc', refresh_token: 'ref', expires_in: 900, path: req.url });
    });
    const start = Date.now();
    const call = client.post('/platform/auth/login', { username: 'root', password: 'pw' });
    await vi.advanceTimersByTimeAsync(6_000);
    expect((await call).data).toMatchObject({ access_token: 'acc' });
    expect(sent.map((t) => t - start)).toEqual([0, 1_000, 4_000, 6_000]);
  });
});

describe('the wait before a retry', () => {
  it.each([
    // requests noted (ms before now), Retry-After, expected wait range
    [[59_000, 30_000], undefined, [1_000, 1_500]],
    [[10_000], undefined, [50_000, 50_500]],
    [[], undefined, [60_000, 60_250]],
    [[59_000], '5', [5_000, 5_000]],
    [[70_000], undefined, [60_000, 60_250]],
  ] as const)('noted %j, Retry-After %s: waits within %j', (ages, retryAfter, [lo, hi]) => {
    resetRequestLog();
    const now = Date.now();
    for (const a of ages) noteRequest(now - a);
    const wait = limitWaitMs(now, retryAfter);
    expect(wait).toBeGreaterThanOrEqual(lo);
    expect(wait).toBeLessThanOrEqual(hi);
  });
});

describe("the service worker's waits", () => {
  it('show the busy notice while any refused file waits and clear it when the last one is through', () => {
    const target = new EventTarget();
    followWorkerWaits(target as unknown as ServiceWorkerContainer);
    const send = (data: unknown) => target.dispatchEvent(new MessageEvent('message', { data }));
    const until = Date.now() + 30_000;
    send({ type: 'tq-limit-wait', id: 1, until });
    send({ type: 'tq-limit-wait', id: 2, until: until - 5_000 });
    expect(useLimitStore.getState()).toEqual({ until, waiting: 2 });
    // A second round of the first wait moves its end without counting it twice.
    send({ type: 'tq-limit-wait', id: 1, until: until + 10_000 });
    expect(useLimitStore.getState().waiting).toBe(2);
    send({ type: 'tq-limit-done', id: 2 });
    expect(useLimitStore.getState().waiting).toBe(1);
    send({ type: 'tq-limit-done', id: 1 });
    send({ type: 'tq-limit-done', id: 1 });
    send({ type: 'something else', id: 3 });
    send(null);
    expect(useLimitStore.getState()).toEqual({ until: 0, waiting: 0 });
  });
});
