import axios from 'axios';
import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { platformHttp } from '../../api/platformClient';
import { platformTokens } from '../../api/tokens';
import { usePlatformAuthStore } from '../../stores/platformAuth';
import { renderApp } from '../../test/renderApp';
import { servePages, type Call, type Routes } from '../pageTestServer';
import { describeLockKey, newTenantBody, remainingText, tenantStatusOf } from './platformLogic';

const SLOW = 120000;
const page = (items: unknown[] | null, total = items?.length ?? 0) => ({ data: { items, total, page: 1, page_size: 20 } });
const BIG = '9007199254740993';

/** Serves the platform client (and the tenant one) from the table. */
function servePlatform(routes: Routes): Call[] {
  const calls = servePages(routes);
  platformHttp.defaults.adapter = axios.defaults.adapter;
  return calls;
}

function signInPlatform() {
  platformTokens.set('ptok', 'pref');
  usePlatformAuthStore.setState({ accessToken: 'ptok', admin: { id: '1', username: 'ruvo', real_name: '岚川' } });
}

const tenant = {
  id: BIG,
  tenant_name: '街角小店',
  tenant_code: '100002',
  contact_name: '吴',
  contact_mobile: '13800000000',
  billing_email: null,
  product_count: 0,
  user_count: 1,
  status: 1,
  is_opened: 0,
  opened_at: null,
  created_at: '2026-12-14 08:00:00',
  updated_at: '2026-12-14 08:00:00',
};
const boss = { id: '77', tenant_id: BIG, username: 'boss', real_name: null, mobile: null, status: 1, last_login: null, created_at: '' };

const base: Routes = {
  'GET /platform/auth/me': () => ({ data: { id: '1', username: 'ruvo', real_name: '岚川' } }),
  'GET /platform/stats': () => ({ data: { total_tenants: 3, active_tenants: 2 } }),
  'GET /platform/tenants': () => page([tenant]),
  [`GET /platform/tenants/${BIG}`]: () => ({ data: tenant }),
  [`GET /platform/tenants/${BIG}/users`]: () => ({ data: { items: [boss], total: 1, page: 1, page_size: 100 } }),
};

beforeEach(() => {
  vi.stubGlobal('fetch', vi.fn(async () => new Response('{}')));
});

afterEach(() => {
  usePlatformAuthStore.getState().logout();
  vi.unstubAllGlobals();
});

describe('platform console logic', () => {
  it('builds a new tenant body without empty optional texts', () => {
    expect(
      newTenantBody({ tenant_name: ' 店 ', contact_name: ' ', admin_username: ' boss ', admin_password: ' pw 123', admin_real_name: '老板' }),
    ).toEqual({ tenant_name: '店', admin_username: 'boss', admin_password: ' pw 123', admin_real_name: '老板' });
  });

  it('reads lock-out keys and lock times', () => {
    expect(describeLockKey('platform:ruvo')).toEqual({ kind: '平台管理员', tenant: '-', name: 'ruvo' });
    // A user name may itself hold a colon: only the first one separates the tenant.
    expect(describeLockKey(`${BIG}:a:b`)).toEqual({ kind: '账套用户', tenant: BIG, name: 'a:b' });
    expect(remainingText(899)).toBe('14 分 59 秒');
    expect(remainingText(-3)).toBe('0 分 0 秒');
    expect(tenantStatusOf(0).label).toBe('待审核');
    expect(tenantStatusOf(7).label).toBe('已停用');
  });
});

describe('platform console pages', () => {
  it('sends a visitor without a platform sign-in to the login page', async () => {
    servePlatform(base);
    renderApp('/ping/tenants');
    expect(await screen.findByRole('button', { name: /登\s*录/ })).toBeInTheDocument();
  }, SLOW);

  it('signs in and lands on the summary; a refused sign-in stays with the server message', async () => {
    let refuse = true;
    const calls = servePlatform({
      ...base,
      'POST /platform/auth/login': () =>
        refuse
          ? { status: 401, code: 30004, message: '用户名或密码错误' }
          : { data: { access_token: 'a1', refresh_token: 'r1', expires_in: 900, admin: { id: '1', username: 'ruvo' } } },
    });
    renderApp('/ping/login');
    fireEvent.change(await screen.findByPlaceholderText('用户名'), { target: { value: ' ruvo ' } });
    fireEvent.change(screen.getByPlaceholderText('密码'), { target: { value: 'pw' } });
    fireEvent.click(screen.getByRole('button', { name: /登\s*录/ }));
    expect(await screen.findByText('用户名或密码错误')).toBeInTheDocument();
    refuse = false;
    fireEvent.click(screen.getByRole('button', { name: /登\s*录/ }));
    expect(await screen.findByText('账套总数')).toBeInTheDocument();
    expect(calls.filter((c) => c.path === '/platform/auth/login').at(-1)?.body).toEqual({ username: 'ruvo', password: 'pw' });
    expect(platformTokens.getAccess()).toBe('a1');
    // The console menu starts with the telemetry pages.
    const menu = screen.getAllByRole('menuitem').map((m) => m.textContent);
    expect(menu.slice(0, 3)).toEqual(['活跃统计', '机器黑名单', '崩溃日志']);
    expect(menu.at(-1)).toBe('平台设置');
  }, SLOW);

  it('creates a tenant with its first administrator and opens it', async () => {
    signInPlatform();
    const calls = servePlatform({ ...base, 'POST /platform/tenants': () => ({ data: { ...tenant, created_at: '' } }) });
    const { router } = renderApp('/ping/tenants');
    expect(await screen.findByText('街角小店')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: '新建账套' }));
    const dialog = await screen.findByRole('dialog');
    fireEvent.change(within(dialog).getByLabelText('账套名称'), { target: { value: '新店' } });
    fireEvent.change(within(dialog).getByLabelText('管理员用户名'), { target: { value: 'boss' } });
    fireEvent.change(within(dialog).getByLabelText('管理员密码'), { target: { value: '12345' } });
    fireEvent.click(within(dialog).getByRole('button', { name: /创\s*建/ }));
    expect(await within(dialog).findByText('密码长度至少6位')).toBeInTheDocument();
    expect(calls.some((c) => c.method === 'POST')).toBe(false);
    fireEvent.change(within(dialog).getByLabelText('管理员密码'), { target: { value: 'secret1' } });
    fireEvent.click(within(dialog).getByRole('button', { name: /创\s*建/ }));
    await waitFor(() => expect(router.state.location.pathname).toBe(`/ping/tenants/${BIG}`));
    expect(calls.find((c) => c.method === 'POST')?.body).toEqual({
      tenant_name: '新店',
      admin_username: 'boss',
      admin_password: 'secret1',
    });
  }, SLOW);

  it("resets a tenant user's password from the tenant detail", async () => {
    signInPlatform();
    const calls = servePlatform(base);
    renderApp(`/ping/tenants/${BIG}`);
    expect(await screen.findByText('boss')).toBeInTheDocument();
    expect(screen.getByText('100002')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: '重置密码' }));
    const dialog = await screen.findByRole('dialog');
    fireEvent.change(within(dialog).getByLabelText('新密码'), { target: { value: 'fresh-pass' } });
    fireEvent.click(within(dialog).getByRole('button', { name: /确\s*定/ }));
    await waitFor(() =>
      expect(calls.find((c) => c.method === 'PUT')).toMatchObject({
        path: `/platform/tenants/${BIG}/users/77/password`,
        body: { new_password: 'fresh-pass' },
      }),
    );
  }, SLOW);

  it('lists locked sign-ins and unlocks one by its key', async () => {
    signInPlatform();
    let locked = [{ username: `${BIG}:boss`, failures: 5, locked_at: '2026-12-14 16:00:00', remaining_sec: 615 }];
    const calls = servePlatform({
      ...base,
      'GET /platform/locked-users': () => ({ data: locked.length ? locked : null }),
      'POST /platform/unlock-user': () => {
        locked = [];
        return {};
      },
    });
    renderApp('/ping/locked-users');
    expect(await screen.findByText('10 分 15 秒')).toBeInTheDocument();
    expect(screen.getByText(BIG)).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: /解\s*锁/ }));
    fireEvent.click(await screen.findByRole('button', { name: /确\s*定|OK/ }));
    await waitFor(() => expect(screen.queryByText('10 分 15 秒')).not.toBeInTheDocument());
    expect(calls.find((c) => c.method === 'POST')?.body).toEqual({ key: `${BIG}:boss` });
  }, SLOW);

  it('shows the account and the demo tenant, changes the password and resets the demo tenant', async () => {
    signInPlatform();
    let trial: Record<string, unknown> = { enabled: false };
    const calls = servePlatform({
      ...base,
      'GET /platform/auth/me': () => ({
        data: { id: '1', username: 'ruvo', real_name: '岚川', status: 1, last_login_at: '2026-12-14 09:00:00', created_at: '' },
      }),
      'GET /trial/info': () => ({ data: trial }),
      'PUT /platform/trial/tenant': (c) => {
        trial = { enabled: true, username: 'demo', password: 'vusk482', tenant_id: (c.body as { tenant_id: string }).tenant_id };
        return { data: c.body };
      },
      'POST /platform/trial/reset': () => ({ data: { ok: true } }),
      'PUT /platform/auth/password': (c) =>
        (c.body as { old_password: string }).old_password === 'old-pw' ? {} : { code: 10001, message: '原密码不正确' },
    });
    renderApp('/ping/settings');
    expect(await screen.findByText('岚川')).toBeInTheDocument();
    expect(await screen.findByText('未设置')).toBeInTheDocument();
    // Nothing to reset before a demo tenant is chosen.
    expect(screen.getByRole('button', { name: /立即重置/ })).toBeDisabled();

    // Choose the tenant, then see it named with its identifier.
    const trialCard = document.querySelector('.tq-ping-trial') as HTMLElement;
    fireEvent.mouseDown(within(trialCard).getByRole('combobox'));
    fireEvent.click(await screen.findByText(`街角小店 (100002) · ID ${BIG}`));
    fireEvent.click(within(trialCard).getByRole('button', { name: /保\s*存/ }));
    expect(await within(trialCard).findByText('已开放试用')).toBeInTheDocument();
    expect(calls.find((c) => c.path === '/platform/trial/tenant')?.body).toEqual({ tenant_id: BIG });
    expect(await within(trialCard).findByText(`ID ${BIG}`)).toBeInTheDocument();

    fireEvent.click(within(trialCard).getByRole('button', { name: /立即重置/ }));
    fireEvent.click(await screen.findByRole('button', { name: /确\s*定|OK/ }));
    await waitFor(() => expect(calls.some((c) => c.path === '/platform/trial/reset')).toBe(true));

    // A wrong old password is the server's answer; the right one changes it.
    const account = document.querySelector('.tq-ping-account') as HTMLElement;
    fireEvent.change(within(account).getByLabelText('原密码'), { target: { value: 'bad' } });
    fireEvent.change(within(account).getByLabelText('新密码'), { target: { value: 'new-pw1' } });
    fireEvent.change(within(account).getByLabelText('确认新密码'), { target: { value: 'new-pw2' } });
    fireEvent.click(within(account).getByRole('button', { name: /修改密码/ }));
    expect(await within(account).findByText('两次输入的新密码不一致')).toBeInTheDocument();
    fireEvent.change(within(account).getByLabelText('确认新密码'), { target: { value: 'new-pw1' } });
    fireEvent.click(within(account).getByRole('button', { name: /修改密码/ }));
    expect(await screen.findByText('原密码不正确')).toBeInTheDocument();
    fireEvent.change(within(account).getByLabelText('原密码'), { target: { value: 'old-pw' } });
    fireEvent.click(within(account).getByRole('button', { name: /修改密码/ }));
    expect(await screen.findByText('密码已修改')).toBeInTheDocument();
    expect(calls.filter((c) => c.path === '/platform/auth/password').map((c) => c.body)).toEqual([
      { old_password: 'bad', new_password: 'new-pw1' },
      { old_password: 'old-pw', new_password: 'new-pw1' },
    ]);
  }, SLOW);

  it('says the desktop program has no demo tenant and offers no choice', async () => {
    signInPlatform();
    servePlatform({ ...base, 'GET /app/info': () => ({ data: { mode: 'standalone', version: 'dev' } }), 'GET /trial/info': () => ({ data: { enabled: false } }) });
    renderApp('/ping/settings');
    expect(await screen.findByText('单机版没有试用账套')).toBeInTheDocument();
    const trialCard = document.querySelector('.tq-ping-trial') as HTMLElement;
    expect(within(trialCard).getByRole('button', { name: /保\s*存/ })).toBeDisabled();
    expect(within(trialCard).getByRole('button', { name: /立即重置/ })).toBeDisabled();
  }, SLOW);
});
