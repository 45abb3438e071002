import axios from 'axios';
import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { getBaseURL, setServerURL, tenantHttp } from '../../api/client';
import { useLimitStore } from '../../api/limit';
import { tenantTokens } from '../../api/tokens';
import { useAuthStore } from '../../stores/auth';
import { fakeServer, type Handler } from '../../test/fakeServer';
import LimitNotice from '../../shell/LimitNotice';
import { renderApp } from '../../test/renderApp';
import { pageNav } from '../../utils/nav';
import { STORAGE_KEYS } from '../../utils/storage';

const ok = (data: unknown) => ({ status: 200, body: { code: 0, message: 'success', data } });
const profile = ok({
  user: { id: '11', tenant_id: '2', tenant_name: '二号店', tenant_code: '100002', username: '13800000000', real_name: '', role_id: '1', role_name: '超级管理员', status: 1 },
  permissions: null,
});

function serve(handler: Handler) {
  const server = fakeServer(handler);
  tenantHttp.defaults.adapter = server.adapter;
  axios.defaults.adapter = server.adapter;
  return server;
}

function fill(label: string, value: string) {
  fireEvent.change(screen.getByLabelText(label), { target: { value } });
}

beforeEach(() => {
  vi.stubGlobal('fetch', vi.fn(async () => new Response('{}')));
  setServerURL('');
});

afterEach(() => {
  useAuthStore.getState().logout();
  setServerURL('');
  vi.unstubAllGlobals();
});

describe('login page', () => {
  it('shows a wrong password on the page instead of reloading it', async () => {
    const loads = vi.spyOn(pageNav, 'load').mockImplementation(() => undefined);
    serve(() => ({ status: 401, body: { code: 30004, message: '用户名或密码错误' } }));
    renderApp('/login');
    fill('用户名', 'admin');
    fill('密码', 'wrong');
    fireEvent.click(screen.getByRole('button', { name: /登\s*录/ }));
    expect(await screen.findByText('用户名或密码错误')).toBeInTheDocument();
    expect(loads).not.toHaveBeenCalled();
    expect(tenantTokens.getAccess()).toBeNull();
  });

  it('asks for the account book when a mobile number has several, then signs into the chosen one', async () => {
    localStorage.setItem(STORAGE_KEYS.loginMode, 'network');
    const server = serve((req) => {
      if (req.url.endsWith('/auth/login')) {
        const body = req.body as { tenant_id?: string };
        if (!body.tenant_id) {
          return ok({ need_select_tenant: true, tenants: [{ tenant_id: '1', tenant_name: '一号店' }, { tenant_id: '2', tenant_name: '二号店' }] });
        }
        return ok({ access_token: 'acc', refresh_token: 'ref', expires_in: 900 });
      }
      if (req.url.endsWith('/auth/profile')) return profile;
      return ok({ count: 0 });
    });
    const { router } = renderApp('/login');
    fill('服务器地址', 'cloud.example.com/');
    fill('用户名', '13800000000');
    fill('密码', 'secret1');
    fireEvent.click(screen.getByLabelText('记住账号'));
    fireEvent.click(screen.getByRole('button', { name: /登\s*录/ }));

    expect(await screen.findByText('二号店')).toBeInTheDocument();
    expect(tenantTokens.getAccess()).toBeNull();
    const enter = screen.getAllByRole('button', { name: /进\s*入/ });
    fireEvent.click(enter[1]);

    await waitFor(() => expect(router.state.location.pathname).toBe('/dashboard'));
    const logins = server.seen.filter((r) => r.url.endsWith('/auth/login'));
    expect(logins.map((r) => r.url)).toEqual([
      'https://cloud.example.com/api/v1/auth/login',
      'https://cloud.example.com/api/v1/auth/login',
    ]);
    expect(logins[0].body).toEqual({ username: '13800000000', password: 'secret1' });
    expect(logins[1].body).toEqual({ username: '13800000000', password: 'secret1', tenant_id: '2' });
    expect(tenantTokens.getAccess()).toBe('acc');
    expect(useAuthStore.getState().user?.tenant_name).toBe('二号店');
    expect(localStorage.getItem(STORAGE_KEYS.serverUrl)).toBe('https://cloud.example.com');
    expect(JSON.parse(localStorage.getItem(STORAGE_KEYS.rememberLogin) ?? 'null')).toEqual({ tenant_code: '', username: '13800000000' });
    expect(localStorage.getItem(STORAGE_KEYS.rememberLogin)).not.toContain('secret1');
  });

  it('keeps a sign-in the server is too busy to check waiting, with the wait shown, until it is in', async () => {
    const busy = { status: 429, body: { code: 10006, message: '请求过于频繁' }, headers: { 'retry-after': '1' } };
    let refusals = 2;
    const server = serve((req) => {
      if (req.url.endsWith('/auth/login')) {
        if (refusals > 0) {
          refusals -= 1;
          return busy;
        }
        return ok({ access_token: 'acc', refresh_token: 'ref', expires_in: 900 });
      }
      if (req.url.endsWith('/auth/profile')) return profile;
      return ok({ count: 0 });
    });
    const { router } = renderApp('/login');
    render(<LimitNotice />);
    fill('用户名', 'cashier');
    fill('密码', 'pw');
    fireEvent.click(screen.getByRole('button', { name: /登\s*录/ }));
    // Refused: no error, the notice counts down while the button stays busy (the button takes its busy
    // look in an effect of its own, so a render may show the notice a moment before it).
    await waitFor(() => {
      expect(screen.getByText(/秒后自动重试/)).toBeInTheDocument();
      expect(screen.getByRole('button', { name: /登\s*录/ })).toHaveClass('ant-btn-loading');
    });
    expect(screen.queryByText('请求过于频繁')).toBeNull();
    await waitFor(() => expect(router.state.location.pathname).toBe('/dashboard'), { timeout: 5_000 });
    expect(server.seen.filter((r) => r.url.endsWith('/auth/login'))).toHaveLength(3);
    expect(tenantTokens.getAccess()).toBe('acc');
    expect(useLimitStore.getState().until).toBe(0);
    expect(screen.queryByText(/秒后自动重试/)).toBeNull();
  }, 15_000);

  it('signs in standalone against its own server and forgets any cloud address', async () => {
    localStorage.setItem(STORAGE_KEYS.serverUrl, 'https://old.example.com');
    localStorage.setItem(STORAGE_KEYS.rememberLogin, JSON.stringify({ tenant_code: '', username: 'admin' }));
    const server = serve((req) => {
      if (req.url.endsWith('/auth/login')) return ok({ access_token: 'acc', refresh_token: 'ref', expires_in: 900 });
      if (req.url.endsWith('/auth/profile')) return profile;
      return ok({ count: 0 });
    });
    const { router } = renderApp('/login');
    expect(screen.getByLabelText('用户名')).toHaveValue('admin');
    expect(screen.getByLabelText('密码')).toHaveValue('');
    fill('密码', 'pw');
    fireEvent.click(screen.getByRole('button', { name: /登\s*录/ }));
    await waitFor(() => expect(router.state.location.pathname).toBe('/dashboard'));
    expect(server.seen.filter((r) => r.url.endsWith('/auth/login')).map((r) => r.url)).toEqual(['/api/v1/auth/login']);
    expect(getBaseURL()).toBe('/api/v1');
    expect(localStorage.getItem(STORAGE_KEYS.serverUrl)).toBeNull();
    expect(localStorage.getItem(STORAGE_KEYS.loginMode)).toBe('standalone');
  });

  it('takes the mode of the server that served the page when the browser kept none', async () => {
    const cases = [
      { name: 'cloud server, nothing kept', kept: null, mode: 'saas', tenantField: true, asks: true },
      { name: 'desktop program, nothing kept', kept: null, mode: 'standalone', tenantField: false, asks: true },
      { name: 'cloud server, standalone kept', kept: 'standalone', mode: 'saas', tenantField: false, asks: false },
    ];
    for (const c of cases) {
      localStorage.clear();
      if (c.kept) localStorage.setItem(STORAGE_KEYS.loginMode, c.kept);
      const server = serve((req) => (req.url.endsWith('/app/info') ? ok({ mode: c.mode, version: 'dev' }) : ok({ count: 0 })));
      const { unmount } = renderApp('/login');
      await waitFor(() => expect(screen.getByLabelText('用户名')).toBeInTheDocument());
      if (c.tenantField) {
        expect(await screen.findByLabelText('账套号'), c.name).toBeInTheDocument();
        expect(screen.getByLabelText('服务器地址'), c.name).toHaveValue(window.location.origin);
      } else {
        await waitFor(() => expect(server.seen.some((r) => r.url.endsWith('/app/info')), c.name).toBe(c.asks));
        expect(screen.queryByLabelText('账套号'), c.name).toBeNull();
      }
      unmount();
    }
  });
});
