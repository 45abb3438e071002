import { Suspense, type ComponentType, type LazyExoticComponent, type ReactNode } from 'react';
import { Navigate, type RouteObject } from 'react-router-dom';
import Dashboard from '../pages/dashboard/Dashboard';
import LoginPage from '../pages/login/LoginPage';
import { PermissionGuard, RequireAuth } from './guards';
import MainLayout from './MainLayout';
import { NotFoundPage } from './StatusPages';
import { lazyPage } from './pageLoad';

// Every page but the login page and the dashboard is its own script file, loaded on first use.
const RegisterPage = lazyPage(() => import('../pages/register/RegisterPage'));
const PosStandalone = lazyPage(() => import('../pages/pos/PosStandalone'));
const PlatformLogin = lazyPage(() => import('../pages/ping/PlatformLogin'));
const AdminLayout = lazyPage(() => import('../pages/ping/AdminLayout'));
const PlatformDashboard = lazyPage(() => import('../pages/ping/PlatformDashboard'));
const TenantList = lazyPage(() => import('../pages/ping/TenantList'));
const TenantDetail = lazyPage(() => import('../pages/ping/TenantDetail'));
const PlatformSettings = lazyPage(() => import('../pages/ping/PlatformSettings'));
const LockedUsers = lazyPage(() => import('../pages/ping/LockedUsers'));
const PlatformAuditLogs = lazyPage(() => import('../pages/ping/PlatformAuditLogs'));
const Admins = lazyPage(() => import('../pages/ping/Admins'));
const TelemetryStats = lazyPage(() => import('../pages/ping/TelemetryStats'));
const TelemetryBlocklist = lazyPage(() => import('../pages/ping/TelemetryBlocklist'));
const TelemetryCrashes = lazyPage(() => import('../pages/ping/TelemetryCrashes'));
const AppVersions = lazyPage(() => import('../pages/ping/AppVersions'));

const GoodsList = lazyPage(() => import('../pages/goods/GoodsList'));
const GoodsCategories = lazyPage(() => import('../pages/goods/GoodsCategories'));
const GoodsBrands = lazyPage(() => import('../pages/goods/GoodsBrands'));
const GoodsUnits = lazyPage(() => import('../pages/goods/GoodsUnits'));
const Warehouses = lazyPage(() => import('../pages/settings/Warehouses'));
const PaymentMethods = lazyPage(() => import('../pages/settings/PaymentMethods'));
const PartnerList = lazyPage(() => import('../pages/partners/PartnerList'));
const PartnerCategories = lazyPage(() => import('../pages/partners/PartnerCategories'));
const DocumentForm = lazyPage(() => import('../pages/document/DocumentForm'));
const DocumentMall = lazyPage(() => import('../pages/document/DocumentMall'));
const DocumentList = lazyPage(() => import('../pages/document/DocumentList'));
const PosTransactions = lazyPage(() => import('../pages/pos/PosTransactions'));
const PosShifts = lazyPage(() => import('../pages/pos/PosShifts'));
const StockQuery = lazyPage(() => import('../pages/inventory/StockQuery'));
const StockLog = lazyPage(() => import('../pages/inventory/StockLog'));
const Stocktakes = lazyPage(() => import('../pages/inventory/Stocktakes'));
const StocktakeDetail = lazyPage(() => import('../pages/inventory/StocktakeDetail'));
const MemberList = lazyPage(() => import('../pages/members/MemberList'));
const MemberLevels = lazyPage(() => import('../pages/members/MemberLevels'));
const Cashflows = lazyPage(() => import('../pages/finance/Cashflows'));
const Settlements = lazyPage(() => import('../pages/finance/Settlements'));
const Receivables = lazyPage(() => import('../pages/finance/Receivables'));
const Payables = lazyPage(() => import('../pages/finance/Payables'));
const Receipts = lazyPage(() => import('../pages/finance/Receipts'));
const Payments = lazyPage(() => import('../pages/finance/Payments'));
const ReportCatalogue = lazyPage(() => import('../pages/reports/ReportCatalogue'));
const ReportViewer = lazyPage(() => import('../pages/reports/ReportViewer'));
const Users = lazyPage(() => import('../pages/settings/Users'));
const Roles = lazyPage(() => import('../pages/settings/Roles'));
const ChangePassword = lazyPage(() => import('../pages/settings/ChangePassword'));
const Notifications = lazyPage(() => import('../pages/settings/Notifications'));
const ApiKeys = lazyPage(() => import('../pages/settings/ApiKeys'));
const Webhooks = lazyPage(() => import('../pages/settings/Webhooks'));
const AuditLogs = lazyPage(() => import('../pages/settings/AuditLogs'));
const SyncManagement = lazyPage(() => import('../pages/settings/SyncManagement'));
const TenantSettings = lazyPage(() => import('../pages/settings/TenantSettings'));
const SalesSettings = lazyPage(() => import('../pages/settings/SalesSettings'));
const DataMigration = lazyPage(() => import('../pages/settings/DataMigration'));
const About = lazyPage(() => import('../pages/settings/About'));

/** A child route: path, page, optional permission code and page properties. */
export interface ShellRoute {
  path: string;
  element: ReactNode;
  permission?: string;
}

/** The twenty report routes under /reports: path → report key, title, export key. */
export const REPORT_ROUTES: { path: string; reportKey: string; title: string; exportKey: string }[] = [
  { path: 'sales', reportKey: 'sales_detail', title: '销售明细', exportKey: 'sales_detail' },
  { path: 'sales-summary', reportKey: 'sales_summary', title: '销售汇总', exportKey: 'sales_summary_day' },
  { path: 'sales-profit', reportKey: 'sales_profit', title: '销售利润', exportKey: 'sales_profit' },
  { path: 'purchase', reportKey: 'purchase_detail', title: '采购明细', exportKey: 'purchase_detail' },
  { path: 'purchase-summary', reportKey: 'purchase_summary', title: '采购汇总', exportKey: 'purchase_summary_supplier' },
  { path: 'inventory-stock', reportKey: 'inventory_stock', title: '库存报表', exportKey: 'inventory_stock' },
  { path: 'inventory-flow', reportKey: 'inventory_flow', title: '库存流水', exportKey: 'stock_flow' },
  { path: 'inventory-turnover', reportKey: 'inventory_turnover', title: '库存周转', exportKey: 'inventory_turnover' },
  { path: 'inventory-warning', reportKey: 'inventory_warning', title: '库存预警', exportKey: 'inventory_warning' },
  { path: 'inventory-summary', reportKey: 'inventory_summary', title: '进销存汇总', exportKey: 'inventory_summary' },
  { path: 'pos-daily', reportKey: 'pos_daily', title: 'POS日报', exportKey: 'pos_daily' },
  { path: 'pos-shift', reportKey: 'pos_shift', title: 'POS班次报表', exportKey: 'pos_shift' },
  { path: 'pos-payment', reportKey: 'pos_payment_mix', title: '支付方式分布', exportKey: 'pos_payment_mix' },
  { path: 'finance-receivable', reportKey: 'finance_receivable', title: '应收报表', exportKey: 'finance_receivable' },
  { path: 'finance-payable', reportKey: 'finance_payable', title: '应付报表', exportKey: 'finance_payable' },
  { path: 'finance-cashflow', reportKey: 'finance_cashflow', title: '现金流报表', exportKey: 'finance_cashflow' },
  { path: 'finance-expense', reportKey: 'finance_expense', title: '费用报表', exportKey: 'finance_expense' },
  { path: 'member-ranking', reportKey: 'member_ranking', title: '会员排行', exportKey: 'member_ranking' },
  { path: 'member-rfm', reportKey: 'member_rfm', title: 'RFM分析', exportKey: 'member_rfm' },
  { path: 'member-growth', reportKey: 'member_growth', title: '会员增长', exportKey: 'member_growth' },
];

const page = (C: LazyExoticComponent<ComponentType>) => <C />;

/** Children of / inside the main layout (before the not-found catch-all). */
export const MAIN_ROUTES: ShellRoute[] = [
  { path: 'dashboard', element: <Dashboard /> },
  { path: 'goods/list', element: page(GoodsList), permission: 'GoodsView' },
  { path: 'goods/categories', element: page(GoodsCategories), permission: 'GoodsView' },
  { path: 'goods/brands', element: page(GoodsBrands), permission: 'GoodsView' },
  { path: 'goods/units', element: page(GoodsUnits), permission: 'GoodsView' },
  { path: 'settings/warehouses', element: page(Warehouses), permission: 'SystemConfigManage' },
  { path: 'settings/payment-methods', element: page(PaymentMethods), permission: 'SystemConfigManage' },
  { path: 'partners/list', element: page(PartnerList), permission: 'PartnerView' },
  { path: 'partners/categories', element: page(PartnerCategories), permission: 'PartnerView' },
  { path: 'purchase/orders', element: <DocumentForm docType="CD" title="采购订单" />, permission: 'PurchaseEdit' },
  { path: 'purchase/inbound', element: <DocumentForm docType="CR" title="采购入库" />, permission: 'PurchaseEdit' },
  { path: 'purchase/return', element: <DocumentForm docType="CT" title="采购退货" />, permission: 'PurchaseEdit' },
  { path: 'purchase/mall', element: <DocumentMall docType="CR" title="采购入库(商城)" />, permission: 'PurchaseEdit' },
  {
    path: 'purchase/list',
    element: <DocumentList docTypes={['CD', 'CR', 'CT']} title="采购单列表" />,
    permission: 'PurchaseView',
  },
  { path: 'sales/orders', element: <DocumentForm docType="SD" title="销售订单" />, permission: 'SalesEdit' },
  { path: 'sales/outbound', element: <DocumentForm docType="SC" title="销售出库" />, permission: 'SalesEdit' },
  { path: 'sales/return', element: <DocumentForm docType="ST" title="销售退货" />, permission: 'SalesEdit' },
  { path: 'sales/mall', element: <DocumentMall docType="SC" title="销售出库(商城)" />, permission: 'SalesEdit' },
  {
    path: 'sales/list',
    element: <DocumentList docTypes={['SD', 'SC', 'ST']} title="销售单列表" />,
    permission: 'SalesView',
  },
  { path: 'pos/cashier', element: <Navigate to="/pos/standalone" replace /> },
  { path: 'pos/transactions', element: page(PosTransactions), permission: 'PosShiftView' },
  { path: 'pos/shifts', element: page(PosShifts), permission: 'PosShiftView' },
  { path: 'inventory/stock', element: page(StockQuery), permission: 'InventoryView' },
  { path: 'inventory/log', element: page(StockLog), permission: 'InventoryView' },
  { path: 'inventory/stocktake', element: page(Stocktakes), permission: 'InventoryView' },
  { path: 'inventory/stocktake/:id', element: page(StocktakeDetail), permission: 'InventoryView' },
  { path: 'members/list', element: page(MemberList), permission: 'MemberView' },
  { path: 'members/levels', element: page(MemberLevels), permission: 'MemberView' },
  { path: 'finance/cashflows', element: page(Cashflows), permission: 'FinanceView' },
  { path: 'finance/settlements', element: page(Settlements), permission: 'FinanceView' },
  { path: 'finance/receivables', element: page(Receivables), permission: 'FinanceView' },
  { path: 'finance/payables', element: page(Payables), permission: 'FinanceView' },
  { path: 'finance/receipts', element: page(Receipts), permission: 'FinanceView' },
  { path: 'finance/payments', element: page(Payments), permission: 'FinanceView' },
  { path: 'reports', element: page(ReportCatalogue), permission: 'ReportView' },
  ...REPORT_ROUTES.map((r) => ({
    path: `reports/${r.path}`,
    element: <ReportViewer key={r.reportKey} reportKey={r.reportKey} title={r.title} exportKey={r.exportKey} />,
    permission: 'ReportView',
  })),
  { path: 'settings/users', element: page(Users), permission: 'SystemUserView' },
  { path: 'settings/roles', element: page(Roles), permission: 'SystemRoleManage' },
  { path: 'settings/password', element: page(ChangePassword) },
  { path: 'settings/notifications', element: page(Notifications) },
  { path: 'settings/api-keys', element: page(ApiKeys), permission: 'SystemConfigManage' },
  { path: 'settings/webhooks', element: page(Webhooks), permission: 'SystemConfigManage' },
  { path: 'settings/audit-logs', element: page(AuditLogs), permission: 'SystemConfigManage' },
  { path: 'settings/sync', element: page(SyncManagement), permission: 'SystemConfigManage' },
  { path: 'settings/tenant', element: page(TenantSettings), permission: 'SystemRoleManage' },
  { path: 'settings/sales', element: page(SalesSettings), permission: 'SystemConfigManage' },
  { path: 'settings/migrate', element: page(DataMigration), permission: 'SystemBackup' },
  { path: 'settings/about', element: page(About) },
];

const guarded = (r: ShellRoute): RouteObject => ({
  path: r.path,
  element: r.permission ? <PermissionGuard code={r.permission}>{r.element}</PermissionGuard> : r.element,
});

const standalone = (node: ReactNode) => <Suspense fallback={null}>{node}</Suspense>;

/** The whole route table of the application. */
export const ROUTES: RouteObject[] = [
  { path: '/login', element: <LoginPage /> },
  { path: '/register', element: standalone(<RegisterPage />) },
  {
    path: '/pos/standalone',
    element: (
      <RequireAuth>
        <PermissionGuard code="PosRetail">{standalone(<PosStandalone />)}</PermissionGuard>
      </RequireAuth>
    ),
  },
  { path: '/ping/login', element: standalone(<PlatformLogin />) },
  {
    path: '/ping',
    element: standalone(<AdminLayout />),
    children: [
      { index: true, element: <Navigate to="/ping/dashboard" replace /> },
      { path: 'dashboard', element: page(PlatformDashboard) },
      { path: 'tenants', element: page(TenantList) },
      { path: 'tenants/:id', element: page(TenantDetail) },
      { path: 'settings', element: page(PlatformSettings) },
      { path: 'locked-users', element: page(LockedUsers) },
      { path: 'audit-logs', element: page(PlatformAuditLogs) },
      { path: 'admins', element: page(Admins) },
      { path: 'telemetry', element: page(TelemetryStats) },
      { path: 'telemetry/blocklist', element: page(TelemetryBlocklist) },
      { path: 'telemetry/crashes', element: page(TelemetryCrashes) },
      { path: 'app-versions', element: page(AppVersions) },
    ],
  },
  {
    path: '/',
    element: (
      <RequireAuth>
        <MainLayout />
      </RequireAuth>
    ),
    children: [
      { index: true, element: <Navigate to="/dashboard" replace /> },
      ...MAIN_ROUTES.map(guarded),
      { path: '*', element: <NotFoundPage /> },
    ],
  },
];
