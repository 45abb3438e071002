import { fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { useAuthStore } from '../../stores/auth';
import { renderApp } from '../../test/renderApp';
import { servePages, signInAdmin } from '../pageTestServer';

const SLOW = 120000;

const DOC = {
  version: 1,
  source: 'standalone',
  categories: [{ id: '1' }],
  products: [{ id: '2' }, { id: '3' }],
  partners: [{ id: '4' }],
  doc_headers: [{ id: '5' }],
  pos_transactions: [{ id: '6' }],
  members: [{ id: '7' }],
  users: [{ id: '8' }, { id: '9' }],
};
const PHASES = ['master_data', 'partners', 'products', 'users', 'members', 'documents', 'inventory', 'pos', 'finance', 'member_logs'];

beforeEach(() => signInAdmin());
afterEach(() => useAuthStore.getState().logout());

describe('data migration page', () => {
  it(
    'signs in on the cloud server and posts the ten phases with their own tables',
    async () => {
      const calls = servePages({
        'GET /migrate/export': () => ({ data: DOC }),
        'POST https://cloud.example.com/api/v1/auth/login': () => ({ data: { access_token: 'cloud-tok' } }),
        'POST https://cloud.example.com/api/v1/migrate/session': () => ({ data: { session_id: 's1', phases: PHASES, total_phases: 10 } }),
      });
      renderApp('/settings/migrate');
      fireEvent.click(await screen.findByText('已有账套登录'));
      fireEvent.change(screen.getByLabelText('云端服务器地址'), { target: { value: 'cloud.example.com/' } });
      fireEvent.change(screen.getByLabelText('登录账号'), { target: { value: 'owner' } });
      fireEvent.change(screen.getByLabelText('密码'), { target: { value: 'secret1' } });
      fireEvent.click(screen.getByText('登录并连接'));
      expect(await screen.findByText('已连接到 https://cloud.example.com')).toBeInTheDocument();
      fireEvent.click(screen.getByText('开始一键迁移'));
      expect(await screen.findByText('数据迁移成功！', { selector: '.ant-result-title' })).toBeInTheDocument();

      const phases = calls.filter((c) => c.path.endsWith('/phase'));
      expect(phases.map((c) => (c.body as { phase: string }).phase)).toEqual(PHASES);
      expect(phases[0].path).toBe('https://cloud.example.com/api/v1/migrate/session/s1/phase');
      const products = phases[2].body as { data: Record<string, unknown> };
      expect(Object.keys(products.data)).toEqual(['version', 'source', 'products', 'barcodes']);
      const login = calls.find((c) => c.path.endsWith('/auth/login'));
      expect(login?.body).toEqual({ username: 'owner', password: 'secret1' });
    },
    SLOW,
  );

  it(
    'exports, shows the overview and imports into the current tenant',
    async () => {
      const calls = servePages({
        'GET /migrate/export': () => ({ data: DOC }),
        'POST /migrate/import': () => ({
          data: { message: '数据迁移成功', products: 2, partners: 1, documents: 1, pos_txns: 1, members: 1, users: 0 },
        }),
      });
      renderApp('/settings/migrate');
      fireEvent.click(await screen.findByText('手动迁移'));
      fireEvent.click(await screen.findByText('从当前数据库导出'));
      expect(await screen.findByText('导出数据概览')).toBeInTheDocument();
      fireEvent.click(screen.getByText('导入到当前账套'));
      expect(await screen.findByText(/即将导入 2 个商品、1 个往来单位、1 个单据到当前账套/)).toBeInTheDocument();
      fireEvent.click(screen.getAllByText('确认导入').find((e) => e.closest('button')) as HTMLElement);
      await waitFor(() => expect(calls.some((c) => c.method === 'POST' && c.path === '/migrate/import')).toBe(true));
      expect(await screen.findByText('迁移完成后，原用户可使用相同的用户名和密码登录网络版。')).toBeInTheDocument();
      expect(calls.find((c) => c.path === '/migrate/import')?.body).toEqual(DOC);
    },
    SLOW,
  );
});
