import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import dayjs from 'dayjs';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useAuthStore } from '../../stores/auth';
import { renderApp } from '../../test/renderApp';
import { servePages, signInAdmin } from '../pageTestServer';
import { keyBody, scopeNames, utcStamp } from './openapiLogic';

// Each case renders the whole shell with a lazy page; a busy machine needs the room.
const SLOW = 120000;

const SECRET = 'f'.repeat(64);
const KEY = 'a1'.repeat(16);

beforeEach(() => {
  vi.stubGlobal('fetch', vi.fn(async () => new Response('{}')));
  signInAdmin();
});

afterEach(() => {
  useAuthStore.getState().logout();
  vi.unstubAllGlobals();
});

describe('api key form values', () => {
  it('joins the areas and sends the end of the chosen local day as UTC', () => {
    const day = dayjs(new Date(2030, 0, 31, 10, 0, 0));
    const body = keyBody({ key_name: ' erp ', scopes: ['products', 'members'], rate_limit: 60, expire_day: day });
    expect(body).toEqual({
      key_name: 'erp',
      permissions: 'products,members',
      rate_limit: 60,
      expire_at: utcStamp(new Date(2030, 0, 31, 23, 59, 59, 999).getTime()),
    });
    expect(body.expire_at).toMatch(/^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/);
    expect(keyBody({ key_name: 'x', scopes: ['orders'], rate_limit: null, expire_day: null })).toEqual({ key_name: 'x', permissions: 'orders' });
  });

  it('names the areas of a key', () => {
    expect(scopeNames('products,inventory')).toBe('商品、库存');
    expect(scopeNames(null)).toBe('无');
  });
});

describe('api key page', () => {
  it(
    'creates a key and shows its secret once',
    async () => {
      let keys: unknown[] = [];
      const calls = servePages({
        'GET /api-keys': () => ({ data: keys.length ? keys : null }),
        'POST /api-keys': () => {
          keys = [
            {
              id: '31',
              tenant_id: '1',
              key_name: 'ERP',
              api_key: KEY,
              permissions: 'products,partners,inventory,orders,members',
              rate_limit: 100,
              is_active: 1,
              last_used_at: null,
              expire_at: null,
              created_by: '7',
              created_at: '2026-12-01 02:00:00',
              updated_at: '2026-12-01 02:00:00',
            },
          ];
          return { data: { api_key: KEY, api_secret: SECRET, message: '请妥善保管 API Secret，此信息仅显示一次' } };
        },
      });
      renderApp('/settings/api-keys');
      fireEvent.click(await screen.findByRole('button', { name: /新建密钥/ }));
      const form = (await screen.findByText('新建API密钥')).closest('[role="dialog"]') as HTMLElement;
      fireEvent.change(within(form).getByPlaceholderText('例如: ERP 对接'), { target: { value: 'ERP' } });
      fireEvent.click(within(form).getByRole('button', { name: /确\s*定|OK/ }));

      await waitFor(() => expect(calls.some((c) => c.method === 'POST' && c.path === '/api-keys')).toBe(true));
      const post = calls.find((c) => c.method === 'POST' && c.path === '/api-keys');
      expect(post?.body).toEqual({ key_name: 'ERP', permissions: 'products,partners,inventory,orders,members', rate_limit: 100 });

      const shown = await screen.findByText(SECRET);
      await waitFor(() => expect(shown).toBeVisible());
      expect(screen.getByText('请妥善保管 API Secret，此信息仅显示一次')).toBeInTheDocument();
      // The list behind the dialog has the new key, never its secret.
      expect((await screen.findAllByText(KEY)).length).toBeGreaterThanOrEqual(2);

      fireEvent.click(screen.getByRole('button', { name: /我已保存/ }));
      // Closed, the secret is gone from view; the key stays in the list.
      await waitFor(() => {
        const el = screen.queryByText(SECRET);
        if (el) expect(el).not.toBeVisible();
      });
      expect(screen.getAllByText(KEY).length).toBeGreaterThanOrEqual(1);
      expect(calls.filter((c) => c.method === 'GET' && c.path === '/api-keys').length).toBeGreaterThanOrEqual(2);
    },
    SLOW,
  );
});

describe('notifications page', () => {
  it(
    'lists notifications and marks one read',
    async () => {
      const calls = servePages({
        'GET /notifications': () => ({
          data: {
            items: [{ id: '5', tenant_id: '1', title: '库存预警', content: '可乐库存不足', type: 'system', is_read: 0, created_at: '2026-12-01 02:00:00' }],
            total: 1,
            page: 1,
            page_size: 20,
          },
        }),
        'GET /notifications/unread-count': () => ({ data: { count: 1 } }),
      });
      renderApp('/settings/notifications');
      expect(await screen.findByText('库存预警')).toBeInTheDocument();
      fireEvent.click(screen.getByRole('button', { name: /^标为已读$/ }));
      await waitFor(() => expect(calls.some((c) => c.method === 'PUT' && c.path === '/notifications/5/read')).toBe(true));
    },
    SLOW,
  );
});
