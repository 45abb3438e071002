import { lazy, Suspense, type ComponentType, type LazyExoticComponent, type ReactNode } from 'react';
import { Navigate, type RouteObject } from 'react-router-dom';
import Dashboard from '../pages/dashboard/Dashboard';
import LoginPage from '../pages/login/LoginPage';
import { PermissionGuard, RequireAuth } from './guards';
import MainLayout from './MainLayout';
import { NotFoundPage } from './StatusPages';

// Every page but the login page and the dashboard is its own script file, loaded on first use.
const RegisterPage = lazy(() => import('../pages/register/RegisterPage'));
const PosStandalone = lazy(() => import('../pages/pos/PosStandalone'));
const PlatformLogin = lazy(() => import('../pages/ping/PlatformLogin'));
const AdminLayout = lazy(() => import('../pages/ping/AdminLayout'));
const PlatformDashboard = lazy(() => import('../pages/ping/PlatformDashboard'));
const TenantList = lazy(() => import('../pages/ping/TenantList'));
const TenantDetail = lazy(() => import('../pages/ping/TenantDetail'));
const PlatformSettings = lazy(() => import('../pages/ping/PlatformSettings'));
const LockedUsers = lazy(() => import('../pages/ping/LockedUsers'));
const PlatformAuditLogs = lazy(() => import('../pages/ping/PlatformAuditLogs'));
const Admins = lazy(() => import('../pages/ping/Admins'));
const TelemetryStats = lazy(() => import('../pages/ping/TelemetryStats'));
const TelemetryBlocklist = lazy(() => import('../pages/ping/TelemetryBlocklist'));
const TelemetryCrashes = lazy(() => import('../pages/ping/TelemetryCrashes'));
const AppVersions = lazy(() => import('../pages/ping/AppVersions'));

const GoodsList = lazy(() => import('../pages/goods/GoodsList'));
const GoodsCategories = lazy(() => import('../pages/goods/GoodsCategories'));
const GoodsBrands = lazy(() => import('../pages/goods/GoodsBrands'));
const GoodsUnits = lazy(() => import('../pages/goods/GoodsUnits'));
const Warehouses = lazy(() => import('../pages/settings/Warehouses'));
const PaymentMethods = lazy(() => import('../pages/settings/PaymentMethods'));
const PartnerList = lazy(() => import('../pages/partners/PartnerList'));
const PartnerCategories = lazy(() => import('../pages/partners/PartnerCategories'));
const DocumentForm = lazy(() => import('../pages/document/DocumentForm'));
const DocumentMall = lazy(() => import('../pages/document/DocumentMall'));
const DocumentList = lazy(() => import('../pages/document/DocumentList'));
const PosTransactions = lazy(() => import('../pages/pos/PosTransactions'));
const PosShifts = lazy(() => import('../pages/pos/PosShifts'));
const StockQuery = lazy(() => import('../pages/inventory/StockQuery'));
const StockLog = lazy(() => import('../pages/inventory/StockLog'));
const Stocktakes = lazy(() => import('../pages/inventory/Stocktakes'));
const StocktakeDetail = lazy(() => import('../pages/inventory/StocktakeDetail'));
const MemberList = lazy(() => import('../pages/members/MemberList'));
const MemberLevels = lazy(() => import('../pages/members/MemberLevels'));
const Cashflows = lazy(() => import('../pages/finance/Cashflows'));
const Settlements = lazy(() => import('../pages/finance/Settlements'));
const Receivables = lazy(() => import('../pages/finance/Receivables'));
const Payables = lazy(() => import('../pages/finance/Payables'));
const Receipts = lazy(() => import('../pages/finance/Receipts'));
const Payments = lazy(() => import('../pages/finance/Payments'));
const ReportCatalogue = lazy(() => import('../pages/reports/ReportCatalogue'));
const ReportViewer = lazy(() => import('../pages/reports/ReportViewer'));
const Users = lazy(() => import('../pages/settings/Users'));
const Roles = lazy(() => import('../pages/settings/Roles'));
const ChangePassword = lazy(() => import('../pages/settings/ChangePassword'));
const Notifications = lazy(() => import('../pages/settings/Notifications'));
const ApiKeys = lazy(() => import('../pages/settings/ApiKeys'));
const Webhooks = lazy(() => import('../pages/settings/Webhooks'));
const AuditLogs = lazy(() => import('../pages/settings/AuditLogs'));
const SyncManagement = lazy(() => import('../pages/settings/SyncManagement'));
const TenantSettings = lazy(() => import('../pages/settings/TenantSettings'));
const SalesSettings = lazy(() => import('../pages/settings/SalesSettings'));
const DataMigration = lazy(() => import('../pages/settings/DataMigration'));
const About = lazy(() => import('../pages/settings/About'));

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
  { path: 'settings/migrate', element: page(DataMigration), permission: 'SystemConfigManage' },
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
