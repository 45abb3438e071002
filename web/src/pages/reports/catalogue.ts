import { formatMoney, formatQty } from '../../utils/format';
import { FLOW_TYPE_NAMES, stockMoveName } from '../../utils/names';

/** The report catalogue: six groups, twenty reports. */
export interface CatalogueReport {
  name: string;
  route: string;
  desc: string;
  hot?: boolean;
}

export interface CatalogueGroup {
  key: string;
  name: string;
  color: string;
  reports: CatalogueReport[];
}

export const CATALOGUE: CatalogueGroup[] = [
  {
    key: 'sales',
    name: '销售',
    color: '#1677ff',
    reports: [
      { name: '销售明细', route: '/reports/sales', desc: '按订单/单据查看每笔销售明细', hot: true },
      { name: '销售汇总', route: '/reports/sales-summary', desc: '按天/商品/分类/客户多维度汇总' },
      { name: '销售利润', route: '/reports/sales-profit', desc: '商品级毛利与利润率分析', hot: true },
    ],
  },
  {
    key: 'purchase',
    name: '采购',
    color: '#13c2c2',
    reports: [
      { name: '采购明细', route: '/reports/purchase', desc: '按入库/采购单查看采购明细' },
      { name: '采购汇总', route: '/reports/purchase-summary', desc: '按供应商/商品汇总采购金额' },
    ],
  },
  {
    key: 'inventory',
    name: '库存',
    color: '#52c41a',
    reports: [
      { name: '库存报表', route: '/reports/inventory-stock', desc: '当前库存数量、金额、平均成本', hot: true },
      { name: '库存流水报表', route: '/reports/inventory-flow', desc: '按时间汇总各商品出入库流水' },
      { name: '库存周转', route: '/reports/inventory-turnover', desc: '商品周转率、滞销分析' },
      { name: '库存预警', route: '/reports/inventory-warning', desc: '低于安全库存或超储商品' },
      { name: '进销存汇总', route: '/reports/inventory-summary', desc: '期初+采购-销售=期末综合表', hot: true },
    ],
  },
  {
    key: 'finance',
    name: '财务',
    color: '#fa8c16',
    reports: [
      { name: '应收报表', route: '/reports/finance-receivable', desc: '客户应收账款明细及账龄' },
      { name: '应付报表', route: '/reports/finance-payable', desc: '供应商应付账款明细及账龄' },
      { name: '现金流报表', route: '/reports/finance-cashflow', desc: '收入/支出/净流水时间序列' },
      { name: '费用报表', route: '/reports/finance-expense', desc: '按类目/期间汇总各项费用' },
    ],
  },
  {
    key: 'pos',
    name: 'POS零售',
    color: '#eb2f96',
    reports: [
      { name: 'POS日报', route: '/reports/pos-daily', desc: '每日 POS 营业额、订单数、客单价' },
      { name: 'POS班次报表', route: '/reports/pos-shift', desc: '按班次统计收银员业绩' },
      { name: '支付方式分布', route: '/reports/pos-payment', desc: '现金/微信/支付宝/会员卡占比' },
    ],
  },
  {
    key: 'member',
    name: '会员',
    color: '#722ed1',
    reports: [
      { name: '会员排行', route: '/reports/member-ranking', desc: '按消费金额/积分排行 TOP 客户' },
      { name: 'RFM分析', route: '/reports/member-rfm', desc: '近度/频度/金额三维客户分群' },
      { name: '会员增长', route: '/reports/member-growth', desc: '新增/留存/流失趋势曲线' },
    ],
  },
];

export const REPORT_COUNT = CATALOGUE.reduce((n, g) => n + g.reports.length, 0);

/** The groups left by a search text (trimmed, lower-cased, matched in name or description). */
export function filterCatalogue(search: string, tab: string): CatalogueGroup[] {
  const q = search.trim().toLowerCase();
  if (q) {
    return CATALOGUE.map((g) => ({
      ...g,
      reports: g.reports.filter((r) => r.name.toLowerCase().includes(q) || r.desc.toLowerCase().includes(q)),
    })).filter((g) => g.reports.length > 0);
  }
  if (tab === 'all') return CATALOGUE;
  return CATALOGUE.filter((g) => g.key === tab);
}

/** Dated reports start with the last 30 days; these four have no period. */
export const UNDATED = new Set(['inventory_warning', 'finance_receivable', 'finance_payable', 'member_rfm']);
export const STOCK_PAGES = new Set(['inventory_stock', 'inventory_summary']);

/** The export key of a viewer page for the chosen dimension. */
export function exportKeyFor(reportKey: string, exportKey: string, dimension?: string): string {
  if (reportKey === 'sales_summary') {
    if (dimension === 'product' || dimension === 'category' || dimension === 'customer') {
      return `sales_summary_${dimension}`;
    }
    return 'sales_summary_day';
  }
  if (reportKey === 'purchase_summary') {
    return dimension === 'product' ? 'purchase_summary_product' : 'purchase_summary_supplier';
  }
  return exportKey;
}

/** A summary figure: whole numbers with digit grouping, others with two decimals, anything else 0. */
export function formatFigure(v: unknown): string {
  if (typeof v !== 'number' || !Number.isFinite(v)) return '0';
  if (Number.isInteger(v)) return v.toLocaleString('zh-CN');
  return v.toLocaleString('zh-CN', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
}

/** A line above the table of a report whose figures need a word of explanation. */
export const REPORT_NOTES: Record<string, string> = {
  pos_shift:
    '应有现金只含本班次的现金收款（收款减找零），不扣退货额：退款不记支付方式，系统无法知道哪笔退款从钱箱付出。现金退款会让长短款少同样的金额。',
};

/** What a report column holds (the answer's `column_kinds`); it decides how a cell is shown. */
export type ColumnKind = 'text' | 'id' | 'count' | 'money' | 'rate' | 'qty';

/**
 * Names of the codes some reports carry as data (the cash-flow type, the stock-movement kind), shown
 * with the code beside them; per report key, per column index.
 */
const CODE_COLUMNS: Record<string, Record<number, (code: string) => string | undefined>> = {
  finance_cashflow: { 1: (c) => FLOW_TYPE_NAMES[c] },
  inventory_flow: { 2: stockMoveName },
};

/** A report cell as people read it: figures by their column's kind, known codes by their names. */
export function formatCell(reportKey: string, column: number, kind: ColumnKind | undefined, value: unknown): string {
  if (value === null || value === undefined) return '';
  switch (kind) {
    case 'money':
    case 'rate':
      return typeof value === 'number' ? formatMoney(value) : String(value);
    case 'qty':
      return formatQty(value);
    case 'count':
      return typeof value === 'number' ? value.toLocaleString('zh-CN') : String(value);
    default: {
      const text = String(value);
      const name = CODE_COLUMNS[reportKey]?.[column]?.(text);
      return name ? `${name} (${text})` : text;
    }
  }
}

/** Table sort: two numbers numerically, anything else as text in locale order (missing as empty). */
export function compareCells(a: unknown, b: unknown): number {
  if (typeof a === 'number' && typeof b === 'number') return a - b;
  const sa = a === undefined || a === null ? '' : String(a);
  const sb = b === undefined || b === null ? '' : String(b);
  return sa.localeCompare(sb, 'zh-CN');
}
