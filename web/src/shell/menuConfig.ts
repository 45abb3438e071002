/** One entry of the side menu; a group uses its own path as its key. */
export interface MenuEntry {
  path: string;
  name: string;
  icon?: string;
  permission?: string;
  children?: MenuEntry[];
}

const leaf = (path: string, name: string): MenuEntry => ({ path, name });

/** The fixed menu, in display order. */
export const MENU: MenuEntry[] = [
  { path: '/dashboard', name: '经营看板', icon: 'dashboard' },
  {
    path: '/archives',
    name: '档案',
    icon: 'archives',
    permission: 'GoodsView',
    children: [
      leaf('/goods/list', '商品列表'),
      leaf('/goods/categories', '分类管理'),
      leaf('/goods/brands', '品牌管理'),
      leaf('/goods/units', '单位管理'),
      leaf('/partners/list', '往来单位'),
      leaf('/partners/categories', '往来分类'),
    ],
  },
  {
    path: '/purchase',
    name: '采购管理',
    icon: 'purchase',
    permission: 'PurchaseView',
    children: [
      leaf('/purchase/orders', '采购订单'),
      leaf('/purchase/inbound', '采购入库'),
      leaf('/purchase/return', '采购退货'),
      leaf('/purchase/mall', '采购(商城模式)'),
      leaf('/purchase/list', '采购单列表'),
    ],
  },
  {
    path: '/sales',
    name: '销售管理',
    icon: 'sales',
    permission: 'SalesView',
    children: [
      leaf('/sales/orders', '销售订单'),
      leaf('/sales/outbound', '销售出库'),
      leaf('/sales/return', '销售退货'),
      leaf('/sales/mall', '销售(商城模式)'),
      leaf('/sales/list', '销售单列表'),
    ],
  },
  {
    path: '/inventory',
    name: '库存管理',
    icon: 'inventory',
    permission: 'InventoryView',
    children: [
      leaf('/inventory/stock', '库存查询'),
      leaf('/inventory/log', '库存流水'),
      leaf('/inventory/stocktake', '库存盘点'),
    ],
  },
  {
    path: '/pos',
    name: 'POS 收银',
    icon: 'pos',
    permission: 'PosRetail',
    children: [leaf('/pos/cashier', '收银台'), leaf('/pos/transactions', '交易记录'), leaf('/pos/shifts', '班次管理')],
  },
  {
    path: '/members',
    name: '会员管理',
    icon: 'members',
    permission: 'MemberView',
    children: [leaf('/members/list', '会员列表'), leaf('/members/levels', '等级管理')],
  },
  {
    path: '/finance',
    name: '财务管理',
    icon: 'finance',
    permission: 'FinanceView',
    children: [
      leaf('/finance/cashflows', '收支流水'),
      leaf('/finance/receivables', '应收账款'),
      leaf('/finance/receipts', '收款单'),
      leaf('/finance/payables', '应付账款'),
      leaf('/finance/payments', '付款单'),
      leaf('/finance/settlements', '日结/月结'),
    ],
  },
  { path: '/reports', name: '报表中心', icon: 'reports', permission: 'ReportView' },
  {
    path: '/settings',
    name: '系统设置',
    icon: 'settings',
    permission: 'SystemConfigManage',
    children: [
      leaf('/settings/users', '用户管理'),
      leaf('/settings/roles', '角色管理'),
      leaf('/settings/warehouses', '仓库管理'),
      leaf('/settings/payment-methods', '支付方式'),
      leaf('/settings/api-keys', 'API密钥'),
      leaf('/settings/webhooks', 'Webhook'),
      leaf('/settings/audit-logs', '操作日志'),
      leaf('/settings/sync', '同步管理'),
      leaf('/settings/tenant', '账套设置'),
      leaf('/settings/sales', '销售设置'),
      leaf('/settings/migrate', '数据迁移'),
      leaf('/settings/about', '关于'),
    ],
  },
];

/** The menu path that opens the till instead of navigating. */
export const POS_CASHIER_PATH = '/pos/cashier';
