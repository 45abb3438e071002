/**
 * The names a shop owner reads in place of the codes the system keeps as data. A code without a name
 * here is shown as it is; pages that show a name keep the code beside it as secondary text.
 */

/** Cash-flow types. */
export const FLOW_TYPE_NAMES: Record<string, string> = { income: '收入', expense: '支出' };

/** Barcode types of a product. */
export const BARCODE_TYPE_NAMES: Record<string, string> = { main: '主条码', sub: '副条码' };

const STOCK_MOVES: Record<string, string> = {
  CR: '采购入库',
  CT: '采购退货',
  SC: '销售出库',
  ST: '销售退货',
  KP: '盘点差异',
  KI: '其他入库',
  KO: '其他出库',
  KT: '调拨',
  POS: '收银销售',
  RTN: '收银退货',
  INIT: '期初库存',
  SETTLE: '库存金额结平',
};

const MOVE_SUFFIXES: Record<string, string> = { IN: '(调入)', VOID: '(作废冲回)', UNAUDIT: '(反审冲回)' };

/**
 * The kind of a stock movement: a document type or a till code, with the suffix the ledger adds for
 * the receiving side of a transfer and for reversals. Undefined for a code it does not know.
 */
export function stockMoveName(code: string): string | undefined {
  const m = /^([A-Z]+)(?:-(IN|VOID|UNAUDIT))?$/.exec(code);
  const base = m ? STOCK_MOVES[m[1]] : undefined;
  return base ? base + (m?.[2] ? MOVE_SUFFIXES[m[2]] : '') : undefined;
}

/** Modules of the audit log: the first segment of the API path that was written to. */
const AUDIT_MODULES: Record<string, string> = {
  products: '商品',
  categories: '商品分类',
  brands: '品牌',
  units: '单位',
  partners: '往来单位',
  'partner-categories': '往来分类',
  warehouses: '仓库',
  'payment-methods': '支付方式',
  documents: '单据',
  inventory: '库存',
  pos: '收银',
  members: '会员',
  'member-levels': '会员等级',
  finance: '财务',
  settings: '设置',
  system: '用户与角色',
  auth: '账号',
  tenant: '账套',
  'api-keys': 'API密钥',
  webhooks: 'Webhook',
  notifications: '通知',
  stores: '门店',
  supplier: '供应商',
  sync: '同步',
  migrate: '数据迁移',
  backup: '备份',
  replenish: '补货',
  scale: '电子秤',
  stocktakes: '盘点',
};

/** What was written to inside a module: the sub-resource or action named in the path. */
const AUDIT_TARGETS: Record<string, string> = {
  import: '导入',
  export: '导出',
  'backfill-pinyin': '拼音回填',
  barcodes: '条码',
  addresses: '地址',
  contacts: '联系人',
  audit: '审核',
  unaudit: '反审核',
  void: '作废',
  checkout: '收款',
  refund: '退货',
  pending: '挂单',
  shift: '班次',
  recharge: '充值',
  password: '密码',
  status: '状态',
  roles: '角色',
  users: '用户',
  permissions: '权限',
  settlement: '日结/月结',
  settlements: '日结/月结',
  expenses: '费用',
  receipts: '收款单',
  payments: '付款单',
  read: '标记已读',
  'read-all': '全部已读',
  restore: '恢复',
  permanent: '彻底删除',
  prices: '门店价',
  print: '打印',
  'receipt-template': '小票模板',
  sales: '销售设置',
  config: '配置',
  weigh: '称重',
  calculate: '计价',
  devices: '设备',
  upload: '上传',
  download: '下载',
  'full-upload': '全量上传',
  'full-download': '全量下载',
  'register-device': '注册设备',
  session: '导入会话',
  token: '访问令牌',
  trigger: '触发',
  ship: '发货',
  open: '开账',
  finalize: '完成盘点',
  lines: '明细',
  login: '登录',
  logout: '退出',
  register: '注册',
  refresh: '续期',
  profile: '个人资料',
};

/** A module of the audit log by its name ("products" → 商品). */
export const auditModuleName = (code: string) => AUDIT_MODULES[code] ?? AUDIT_TARGETS[code];

/** The object of an audit row: the target's name, or the module's when the target is the module. */
export function auditTargetName(module: string, target: string): string | undefined {
  if (target === module) return AUDIT_MODULES[module];
  return AUDIT_TARGETS[target] ?? AUDIT_MODULES[target];
}

/** Labels of the body fields people write most; other keys are shown as they are. */
const FIELD_LABELS: Record<string, string> = {
  product_name: '商品名称',
  product_code: '商品编码',
  short_name: '简称',
  spec: '规格',
  barcode: '条码',
  barcodes: '条码',
  cost_price: '成本价',
  retail_price: '零售价',
  member_price: '会员价',
  wholesale_price: '批发价',
  min_stock: '最低库存',
  max_stock: '最高库存',
  category_name: '分类',
  brand_name: '品牌',
  unit_name: '单位',
  partner_name: '往来单位',
  partner_type: '往来类型',
  warehouse_name: '仓库',
  warehouse_code: '仓库编码',
  method_name: '支付方式',
  method_code: '编码',
  doc_type: '单据类型',
  doc_date: '日期',
  doc_no: '单据号',
  txn_no: '单号',
  ref_txn_no: '原单号',
  lines: '明细',
  payments: '支付',
  qty: '数量',
  price: '单价',
  amount: '金额',
  total_amount: '总金额',
  discount_amount: '优惠',
  points_used: '使用积分',
  member_name: '会员',
  mobile: '手机号',
  level_name: '等级',
  cash_actual: '实点现金',
  cashier_name: '收银员',
  cart_data: '购物车',
  username: '用户名',
  real_name: '姓名',
  role_name: '角色',
  status: '状态',
  remark: '备注',
  reason: '原因',
  tenant_name: '账套名称',
  contact_name: '联系人',
  contact_mobile: '联系电话',
  is_active: '启用',
  sort_order: '排序',
};

const MAX_VALUE = 40;

function valueText(v: unknown): string {
  if (v === null || v === undefined) return '-';
  if (Array.isArray(v)) return `${v.length} 项`;
  if (typeof v === 'object') return '…';
  const s = String(v);
  return s.length > MAX_VALUE ? `${s.slice(0, MAX_VALUE)}…` : s;
}

/**
 * A written body as labelled fields ("商品名称: 酸奶"); identifiers and empty values are left out.
 * Null when the body is not a JSON object (a file upload, a cut-off body): it is shown as it was kept.
 */
export function bodyFields(detail: string | null | undefined): { label: string; value: string }[] | null {
  if (!detail) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(detail);
  } catch {
    return null;
  }
  if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return null;
  const out: { label: string; value: string }[] = [];
  for (const [k, v] of Object.entries(parsed as Record<string, unknown>)) {
    if (v === '' || v === null || v === undefined) continue;
    if ((k === 'id' || k.endsWith('_id')) && !FIELD_LABELS[k]) continue;
    out.push({ label: FIELD_LABELS[k] ?? k, value: valueText(v) });
  }
  return out;
}

/** The audit detail as readable text: a JSON body indented, anything else as it was kept. */
export function auditDetail(detail: string | null | undefined): string {
  if (!detail) return '';
  try {
    return JSON.stringify(JSON.parse(detail), null, 2);
  } catch {
    return detail;
  }
}

/** Platform names sent to the update check, as people call them. */
export const PLATFORM_NAMES: Record<string, string> = {
  windows: 'Windows 桌面',
  h5: '浏览器 (H5)',
  android: 'Android',
  ios: 'iOS',
  harmony: 'HarmonyOS',
};
