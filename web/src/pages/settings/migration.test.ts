import { describe, expect, it, vi } from 'vitest';
import {
  CloudClient,
  exportFileName,
  failureText,
  normalizeCloudURL,
  parseExportFile,
  phaseData,
  progressPercent,
  registerFailureText,
  runOneClick,
  type MigrationDoc,
} from './migration';

const doc: MigrationDoc = {
  version: 1,
  source: 'standalone',
  categories: [{ id: '1' }],
  products: [{ id: '2' }, { id: '3' }],
  barcodes: null,
  partners: [{ id: '4' }],
  doc_headers: [{ id: '5' }],
  pos_transactions: [{ id: '6' }],
  members: null,
  users: [{ id: '7' }],
};

describe('migration page logic', () => {
  it('normalises typed server addresses', () => {
    const cases: [string, string][] = [
      ['  cloud.example.com///  ', 'https://cloud.example.com'],
      ['HTTPS://Cloud.example.com/', 'https://Cloud.example.com'],
      ['http://cloud.example.com', 'http://cloud.example.com'],
      ['192.168.1.100:8080', 'http://192.168.1.100:8080'],
      ['127.0.0.1:9000/', 'http://127.0.0.1:9000'],
    ];
    for (const [input, want] of cases) expect(normalizeCloudURL(input)).toBe(want);
  });

  it('sends each phase only its own tables', () => {
    expect(phaseData(doc, 'products')).toEqual({
      version: 1,
      source: 'standalone',
      products: doc.products,
      barcodes: null,
    });
    expect(Object.keys(phaseData(doc, 'users'))).toEqual(['version', 'source', 'users', 'roles', 'user_roles']);
    // A phase the page does not know gets everything.
    expect(phaseData(doc, 'stocktake')).toBe(doc);
  });

  it('draws the bar as current / (total + 1)', () => {
    expect(progressPercent(0, 10)).toBe(5);
    expect(progressPercent(1, 10)).toBeCloseTo(100 / 11);
    expect(progressPercent(10, 10)).toBeCloseTo(1000 / 11);
  });

  it('reads saved export files', () => {
    expect(parseExportFile('not json').error).toBe('文件格式错误');
    expect(parseExportFile('[1]').error).toBe('文件格式错误');
    expect(parseExportFile('{"version":2}').error).toBe('不支持的数据版本');
    expect(parseExportFile('{"version":1,"products":null}').doc).toEqual({ version: 1, products: null });
    expect(exportFileName(new Date('2025-03-14T23:30:00+08:00'))).toBe('morvel-export-2025-03-14.json');
  });

  it('words failures', () => {
    expect(failureText({ response: { data: { message: '账套不存在' } }, message: 'x' }, 'f')).toBe('账套不存在');
    expect(failureText(new Error('Network Error'), 'f')).toBe('Network Error');
    expect(failureText(null, '迁移失败')).toBe('迁移失败');
    expect(registerFailureText({ response: { data: { message: '注册成功，等待审核' } } })).toBe(
      '注册成功但需要管理员审核，请联系管理员激活后使用手动方式导入。',
    );
  });

  it('runs the phases in the order the server names and counts from the local document', async () => {
    const posted: string[] = [];
    const progress: number[][] = [];
    const result = await runOneClick({
      exportDoc: async () => doc,
      cloud: {
        createSession: async () => ({ session_id: 's1', phases: ['master_data', 'products', 'users'] }),
        runPhase: async (_id, phase) => {
          posted.push(phase);
        },
      },
      onProgress: (p) => progress.push([p.current, p.total]),
    });
    expect(posted).toEqual(['master_data', 'products', 'users']);
    expect(progress).toEqual([
      [1, 3],
      [2, 3],
      [3, 3],
      [3, 3],
    ]);
    expect(result).toEqual({
      message: '数据迁移成功',
      products: 2,
      partners: 1,
      documents: 1,
      pos_txns: 1,
      members: 0,
      users: 1,
    });
  });

  it('stops at the first failed phase', async () => {
    const runPhase = vi.fn(async (_id: string, phase: string) => {
      if (phase === 'products') throw new Error('阶段 products 失败');
    });
    await expect(
      runOneClick({
        exportDoc: async () => doc,
        cloud: { createSession: async () => ({ session_id: 's', phases: ['master_data', 'products', 'users'] }), runPhase },
      }),
    ).rejects.toThrow('阶段 products 失败');
    expect(runPhase).toHaveBeenCalledTimes(2);
  });

  it('talks to the cloud server with its own token and refuses answers without one', async () => {
    const calls: { url: string; body: unknown; headers?: Record<string, string> }[] = [];
    const answers: unknown[] = [
      { code: 0, data: { need_select: true } },
      { code: 0, data: { access_token: 'tok' } },
      { code: 0, data: { session_id: 'abc', phases: ['products'] } },
      { code: 10005, message: '阶段 products 失败: x' },
    ];
    const http = {
      post: async (url: string, body: unknown, config?: { headers?: Record<string, string> }) => {
        calls.push({ url, body, headers: config?.headers });
        return { data: answers.shift() };
      },
    };
    const c = new CloudClient('https://cloud', http as never);
    await expect(c.login({ username: 'a', password: 'b' })).rejects.toThrow('登录成功但未获得令牌');
    await c.login({ username: 'a', password: 'b', tenant_code: 'T1' });
    expect(calls[1].body).toEqual({ username: 'a', password: 'b', tenant_code: 'T1' });
    const s = await c.createSession();
    expect(calls[2].url).toBe('https://cloud/api/v1/migrate/session');
    expect(calls[2].headers?.Authorization).toBe('Bearer tok');
    await expect(c.runPhase(s.session_id, 'products', doc)).rejects.toThrow('阶段 products 失败: x');
    expect(calls[3].url).toBe('https://cloud/api/v1/migrate/session/abc/phase');
    expect(calls[3].body).toEqual({ phase: 'products', data: phaseData(doc, 'products') });
  });
});
