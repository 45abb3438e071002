import axios, { type AxiosInstance } from 'axios';
import { normalizeServerURL } from '../../utils/serverUrl';

/** The version-1 migration document: version, source and one array (or null) per table. */
export type MigrationDoc = { version?: number; source?: string } & Record<string, unknown>;

export const PHASE_LABELS: Record<string, string> = {
  master_data: '基础数据（分类/品牌/仓库/支付方式）',
  partners: '往来单位',
  products: '商品与条码',
  users: '用户与角色',
  members: '会员',
  documents: '业务单据',
  inventory: '库存数据',
  pos: 'POS交易记录',
  finance: '财务数据',
  member_logs: '会员日志',
};

/** The arrays each phase writes; a phase request carries only these. */
export const PHASE_TABLES: Record<string, string[]> = {
  master_data: ['categories', 'brands', 'units', 'warehouses', 'payment_methods', 'partner_categories'],
  partners: ['partners', 'partner_contacts', 'partner_addresses'],
  products: ['products', 'barcodes'],
  users: ['users', 'roles', 'user_roles'],
  members: ['member_levels', 'members'],
  documents: ['doc_headers', 'doc_lines'],
  inventory: ['inv_stocks', 'inv_stock_logs'],
  pos: ['pos_shifts', 'pos_transactions', 'pos_txn_lines', 'pos_payments'],
  finance: [
    'fin_receivables',
    'fin_payables',
    'fin_receipts',
    'fin_receipt_lines',
    'fin_payments',
    'fin_payment_lines',
    'fin_event_reductions',
    'fin_cashflows',
    'fin_expenses',
  ],
  member_logs: ['points_logs', 'consume_logs', 'recharge_logs'],
};

export function phaseLabel(phase: string): string {
  return PHASE_LABELS[phase] ?? phase;
}

/** The document cut down to one phase's arrays; a phase this page does not know gets the whole document. */
export function phaseData(doc: MigrationDoc, phase: string): MigrationDoc {
  const tables = PHASE_TABLES[phase];
  if (!tables) return doc;
  const out: MigrationDoc = { version: doc.version, source: doc.source };
  for (const t of tables) out[t] = doc[t] ?? null;
  return out;
}

/** Length of one of the document's arrays, 0 when absent or null. */
export function count(doc: MigrationDoc | null | undefined, key: string): number {
  const v = doc?.[key];
  return Array.isArray(v) ? v.length : 0;
}

/** Width of the progress bar in per cent: current / (total + 1), 5 before the first phase. */
export function progressPercent(current: number, total: number): number {
  if (current <= 0 || total <= 0) return 5;
  return (current / (total + 1)) * 100;
}

export interface MigrationResult {
  message: string;
  products: number;
  partners: number;
  documents: number;
  pos_txns: number;
  members: number;
  users: number;
}

/** The one-click result, counted from the local document. */
export function resultFromDoc(doc: MigrationDoc): MigrationResult {
  return {
    message: '数据迁移成功',
    products: count(doc, 'products'),
    partners: count(doc, 'partners'),
    documents: count(doc, 'doc_headers'),
    pos_txns: count(doc, 'pos_transactions'),
    members: count(doc, 'members'),
    users: count(doc, 'users'),
  };
}

/** A typed cloud server address as a base URL (https:// unless it is a local or private host). */
export function normalizeCloudURL(input: string): string {
  return normalizeServerURL(input);
}

/** "morvel-export-YYYY-MM-DD.json" with today's UTC date. */
export function exportFileName(now: Date = new Date()): string {
  return `morvel-export-${now.toISOString().slice(0, 10)}.json`;
}

/** Reads a saved export file's text: the document, or the message to show. */
export function parseExportFile(text: string): { doc?: MigrationDoc; error?: string } {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return { error: '文件格式错误' };
  }
  if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return { error: '文件格式错误' };
  const doc = parsed as MigrationDoc;
  if (doc.version !== 1) return { error: '不支持的数据版本' };
  return { doc };
}

/** The text of a failed call: the server's message, else the client's, else the fallback. */
export function failureText(err: unknown, fallback: string): string {
  const e = err as { response?: { data?: { message?: unknown } }; message?: unknown } | null;
  const server = e?.response?.data?.message;
  if (typeof server === 'string' && server) return server;
  if (e && typeof e.message === 'string' && e.message) return e.message;
  return fallback;
}

/** A registration's failure text; one awaiting approval points to the manual path. */
export function registerFailureText(err: unknown): string {
  const text = failureText(err, '注册失败');
  return text.includes('审核') ? '注册成功但需要管理员审核，请联系管理员激活后使用手动方式导入。' : text;
}

interface Envelope<T> {
  code?: number;
  message?: string;
  data?: T;
}

/** A failed envelope (code other than 0) as an error carrying the server's message. */
function check<T>(body: Envelope<T>): T | undefined {
  if (body && typeof body.code === 'number' && body.code !== 0) {
    throw Object.assign(new Error(body.message || '请求失败'), { response: { data: body } });
  }
  return body?.data;
}

export interface RegisterForm {
  tenant_name: string;
  username: string;
  password: string;
  real_name?: string;
  phone: string;
  email: string;
}

export interface LoginForm {
  username: string;
  password: string;
  tenant_code?: string;
}

/** The cloud server's calls, through a bare client without the tenant client's interceptors. */
export class CloudClient {
  private readonly http: AxiosInstance;

  constructor(
    readonly base: string,
    http?: AxiosInstance,
  ) {
    this.http = http ?? axios.create();
  }

  token = '';

  private auth() {
    return { Authorization: `Bearer ${this.token}`, 'Content-Type': 'application/json' };
  }

  async register(form: RegisterForm, machineId: string): Promise<string> {
    const res = await this.http.post<Envelope<{ access_token?: string }>>(
      `${this.base}/api/v1/auth/register`,
      {
        tenant_name: form.tenant_name,
        username: form.username,
        password: form.password,
        real_name: form.real_name ?? '',
        phone: form.phone,
        email: form.email,
        machine_id: machineId,
      },
      { timeout: 15000 },
    );
    const token = check(res.data)?.access_token;
    if (!token) throw new Error('注册成功但未获得令牌，请使用手动方式');
    this.token = token;
    return token;
  }

  async login(form: LoginForm): Promise<string> {
    const body: Record<string, string> = { username: form.username, password: form.password };
    if (form.tenant_code) body.tenant_code = form.tenant_code;
    const res = await this.http.post<Envelope<{ access_token?: string }>>(`${this.base}/api/v1/auth/login`, body, {
      timeout: 15000,
    });
    const token = check(res.data)?.access_token;
    if (!token) throw new Error('登录成功但未获得令牌');
    this.token = token;
    return token;
  }

  async createSession(): Promise<{ session_id: string; phases: string[] }> {
    const res = await this.http.post<Envelope<{ session_id: string; phases?: string[] }>>(
      `${this.base}/api/v1/migrate/session`,
      {},
      { headers: this.auth(), timeout: 15000 },
    );
    const data = check(res.data);
    return { session_id: data?.session_id ?? '', phases: data?.phases ?? [] };
  }

  async runPhase(sessionId: string, phase: string, doc: MigrationDoc): Promise<void> {
    const res = await this.http.post<Envelope<unknown>>(
      `${this.base}/api/v1/migrate/session/${encodeURIComponent(sessionId)}/phase`,
      { phase, data: phaseData(doc, phase) },
      { headers: this.auth(), timeout: 120000 },
    );
    check(res.data);
  }
}

export interface Progress {
  current: number;
  total: number;
  name: string;
}

/**
 * The one-click run after the cloud sign-in: export locally, open a session on the cloud server and
 * post each phase in the order it names, one after another. Any failure ends the run at once.
 */
export async function runOneClick(opts: {
  exportDoc: () => Promise<MigrationDoc>;
  cloud: Pick<CloudClient, 'createSession' | 'runPhase'>;
  onStatus?: (text: string) => void;
  onProgress?: (p: Progress) => void;
}): Promise<MigrationResult> {
  opts.onStatus?.('正在导出本地数据...');
  const doc = await opts.exportDoc();
  opts.onStatus?.('正在创建迁移会话...');
  const { session_id, phases } = await opts.cloud.createSession();
  const n = phases.length;
  for (let i = 0; i < n; i++) {
    const label = phaseLabel(phases[i]);
    opts.onProgress?.({ current: i + 1, total: n, name: label });
    opts.onStatus?.(`[${i + 1}/${n}] ${label}...`);
    await opts.cloud.runPhase(session_id, phases[i], doc);
  }
  opts.onProgress?.({ current: n, total: n, name: '完成' });
  return resultFromDoc(doc);
}
