import axios from 'axios';
import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { tenantHttp } from '../api/client';
import { tenantTokens } from '../api/tokens';
import { useAuthStore, type AuthUser } from '../stores/auth';
import { fakeServer, type Handler } from '../test/fakeServer';
import { renderApp } from '../test/renderApp';
import { STORAGE_KEYS } from '../utils/storage';

const ok = (data: unknown) => ({ status: 200, body: { code: 0, message: 'success', data } });

function user(roleId: string, permissions: string[]): AuthUser {
  return {
    id: '7',
    tenant_id: '3',
    tenant_name: '一号店',
    tenant_code: '100001',
    username: 'clerk',
    real_name: '小王',
    role_id: roleId,
    role_name: '店员',
    status: 1,
    permissions,
  };
}

function signIn(roleId: string, permissions: string[]) {
  tenantTokens.set('tok', 'ref');
  useAuthStore.setState({ user: user(roleId, permissions), permissions });
}

function serve(handler: Handler = () => ok({ count: 0, has_update: false })) {
  const server = fakeServer(handler);
  tenantHttp.defaults.adapter = server.adapter;
  axios.defaults.adapter = server.adapter;
  return server;
}

beforeEach(() => {
  vi.stubGlobal('fetch', vi.fn(async () => new Response(JSON.stringify({ status: 'ok', version: '1.1.0' }))));
  serve();
});

afterEach(() => {
  useAuthStore.getState().logout();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('guards', () => {
  it('sends a visitor without a session from an unknown address to the login page', async () => {
    const { router } = renderApp('/foo');
    await waitFor(() => expect(router.state.location.pathname).toBe('/login'));
    expect(router.state.location.state).toMatchObject({ from: { pathname: '/foo' } });
    expect(await screen.findByRole('button', { name: /登\s*录/ })).toBeInTheDocument();
  });

  it('shows the not-found page inside the layout for a signed-in user', async () => {
    signIn('2', []);
    renderApp('/foo');
    expect(await screen.findByText('页面走丢了')).toBeInTheDocument();
    expect(screen.getByText('一号店')).toBeInTheDocument();
  });

  it('refuses a page without its code and names the missing code', async () => {
    signIn('2', ['PartnerView']);
    renderApp('/goods/list');
    expect(await screen.findByText('访问被拒绝')).toBeInTheDocument();
    expect(screen.getByText('缺少权限：GoodsView')).toBeInTheDocument();
  });

  it('opens a page by address although its menu group is hidden, without giving it a tab', async () => {
    signIn('2', ['PartnerView']);
    const { container } = renderApp('/partners/list');
    expect(await screen.findByPlaceholderText('搜索')).toBeInTheDocument();
    const tabs = container.querySelector('.tq-tabs-strip') as HTMLElement;
    expect(within(tabs).queryByText('往来单位')).toBeNull();
    expect(within(container.querySelector('.tq-sider') as HTMLElement).queryByText('档案')).toBeNull();
  });

  it('lets the administrator role through every guard and shows every group', async () => {
    signIn('1', []);
    const { container } = renderApp('/settings/migrate');
    expect(await screen.findByText('数据迁移 — 单机版升级网络版')).toBeInTheDocument();
    const sider = container.querySelector('.tq-sider') as HTMLElement;
    for (const label of ['档案', '采购管理', '报表中心', '系统设置']) expect(within(sider).getByText(label)).toBeInTheDocument();
    // The page has a menu name, so it got a tab, and the tab list was stored.
    await waitFor(() => expect(localStorage.getItem(STORAGE_KEYS.routeTabs)).toContain('/settings/migrate'));
  });
});

describe('shell behaviour', () => {
  it('keeps working when storage throws on every access', async () => {
    signIn('1', []);
    const spies = [
      vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
        throw new Error('SecurityError');
      }),
      vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
        throw new Error('QuotaExceededError');
      }),
    ];
    renderApp('/dashboard');
    expect(await screen.findAllByText('经营看板')).not.toHaveLength(0);
    spies.forEach((s) => s.mockRestore());
  });

  it('opens the menu search with Ctrl+K and goes to the highlighted entry with Enter', async () => {
    signIn('1', []);
    const { router } = renderApp('/dashboard');
    await screen.findByText('一号店');
    act(() => {
      fireEvent.keyDown(window, { key: 'k', ctrlKey: true });
    });
    const input = await screen.findByPlaceholderText('搜索菜单 (↑↓ 选择, Enter 跳转, Esc 关闭)');
    fireEvent.change(input, { target: { value: '库存' } });
    expect(screen.getByText('共 3 项', { exact: false })).toBeInTheDocument();
    fireEvent.keyDown(input, { key: 'ArrowDown' });
    fireEvent.keyDown(input, { key: 'Enter' });
    await waitFor(() => expect(router.state.location.pathname).toBe('/inventory/log'));
  });

  it('restores stored tabs after a reload and closes the current one to its neighbour', async () => {
    signIn('1', []);
    localStorage.setItem(
      STORAGE_KEYS.routeTabs,
      JSON.stringify([
        { path: '/goods/list', name: '商品列表' },
        { path: '/members/list', name: '会员列表' },
      ]),
    );
    const { container, router } = renderApp('/members/list');
    const strip = await waitFor(() => container.querySelector('.tq-tabs-strip') as HTMLElement);
    expect([...strip.querySelectorAll('.tq-tab')].map((t) => t.textContent)).toEqual(['经营看板', '商品列表', '会员列表']);
    const current = strip.querySelector('.tq-tab.tq-active') as HTMLElement;
    fireEvent.click(current.querySelector('.tq-tab-close') as HTMLElement);
    await waitFor(() => expect(router.state.location.pathname).toBe('/goods/list'));
    expect(JSON.parse(localStorage.getItem(STORAGE_KEYS.routeTabs) ?? '[]')).toHaveLength(2);
  });
});
