// The whole route table of the desktop program, checked against the table written down below: every
// route with its method, path, group (which decides the chain in front of it) and permission code. None
// may be missing, none extra, and each gate must be the one stated. A route added, dropped or re-gated
// in any area fails here until this table says so too.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "desktop/window_bridge.h"
#include "http/router.h"
#include "http/server.h"
#include "http/setup.h"
#include "support/api_server.h"
#include "support/temp_dir.h"

namespace norla {
namespace {

// One expected route. The tests compare the text of these four fields with what the router
// reports, so a row must use the router's own spelling of the pattern, group and code.
struct Row {
  // Upper case, as the router reports it. The key uses it unchanged, and the API description test
  // lowers a copy of it.
  const char* method;
  // The full path with its markers: ":name" stands for one segment and "*name" for the rest of the
  // path. The marker's name is part of the comparison, so a route registered with ":uid" does not
  // match a row that says ":id".
  const char* path;
  const char* group;  // root, public, sign-in, tenant, platform sign-in, platform, open API, supplier portal
  // Ungated rows are compared too, so a route that gains a gate fails just as one that loses it
  // does.
  const char* permission;  // "" when the route has no gate
};

// In registration order of the areas. The window bridge (the last two rows) is added by the desktop
// program after the API is assembled.
const Row kRoutes[] = {
    {"GET", "/health", "root", ""},
    {"GET", "/metrics", "root", ""},
    {"GET", "/swagger/*any", "root", ""},
    {"GET", "/api/v1/app/info", "public", ""},
    {"GET", "/api/v1/version/check", "public", ""},
    {"GET", "/api/v1/version", "public", ""},
    {"GET", "/api/v1/trial/info", "public", ""},
    {"POST", "/api/v1/telemetry/heartbeat", "public", ""},
    {"POST", "/api/v1/telemetry/crash", "public", ""},
    {"GET", "/api/v1/desktop/prefs", "public", ""},
    {"PUT", "/api/v1/desktop/prefs", "public", ""},
    {"GET", "/api/v1/offline/status", "public", ""},
    {"GET", "/uploads/*filepath", "root", ""},
    {"HEAD", "/uploads/*filepath", "root", ""},
    {"POST", "/api/v1/auth/login", "sign-in", ""},
    {"POST", "/api/v1/auth/register", "sign-in", ""},
    {"POST", "/api/v1/auth/refresh", "sign-in", ""},
    {"POST", "/api/v1/platform/auth/login", "platform sign-in", ""},
    {"POST", "/api/v1/platform/auth/refresh", "platform sign-in", ""},
    {"GET", "/api/v1/platform/auth/me", "platform", ""},
    {"PUT", "/api/v1/platform/auth/password", "platform", ""},
    {"GET", "/api/v1/platform/tenants", "platform", ""},
    {"POST", "/api/v1/platform/tenants", "platform", ""},
    {"GET", "/api/v1/platform/tenants/:id", "platform", ""},
    {"PUT", "/api/v1/platform/tenants/:id", "platform", ""},
    {"PUT", "/api/v1/platform/tenants/:id/status", "platform", ""},
    {"GET", "/api/v1/platform/stats", "platform", ""},
    {"PUT", "/api/v1/platform/trial/tenant", "platform", ""},
    {"POST", "/api/v1/platform/trial/reset", "platform", ""},
    {"GET", "/api/v1/platform/tenants/:id/users", "platform", ""},
    {"GET", "/api/v1/platform/tenants/:id/users/:uid", "platform", ""},
    {"PUT", "/api/v1/platform/tenants/:id/users/:uid", "platform", ""},
    {"PUT", "/api/v1/platform/tenants/:id/users/:uid/password", "platform", ""},
    {"GET", "/api/v1/platform/locked-users", "platform", ""},
    {"POST", "/api/v1/platform/unlock-user", "platform", ""},
    {"GET", "/api/v1/platform/audit-logs", "platform", ""},
    {"GET", "/api/v1/platform/app-versions", "platform", ""},
    {"POST", "/api/v1/platform/app-versions", "platform", ""},
    {"POST", "/api/v1/platform/app-versions/upload", "platform", ""},
    {"PUT", "/api/v1/platform/app-versions/:id", "platform", ""},
    {"PUT", "/api/v1/platform/app-versions/:id/publish", "platform", ""},
    {"DELETE", "/api/v1/platform/app-versions/:id", "platform", ""},
    {"GET", "/api/v1/platform/telemetry/stats", "platform", ""},
    {"GET", "/api/v1/platform/telemetry/recent-machines", "platform", ""},
    {"GET", "/api/v1/platform/telemetry/blocklist", "platform", ""},
    {"POST", "/api/v1/platform/telemetry/blocklist", "platform", ""},
    {"DELETE", "/api/v1/platform/telemetry/blocklist/:machine_id", "platform", ""},
    {"GET", "/api/v1/platform/telemetry/crashes", "platform", ""},
    {"GET", "/api/v1/platform/telemetry/crash-groups", "platform", ""},
    {"GET", "/api/v1/platform/telemetry/crashes/:id", "platform", ""},
    {"GET", "/api/v1/platform/admins", "platform", ""},
    {"POST", "/api/v1/platform/admins", "platform", ""},
    {"PUT", "/api/v1/platform/admins/:id", "platform", ""},
    {"PUT", "/api/v1/platform/admins/:id/status", "platform", ""},
    {"PUT", "/api/v1/platform/admins/:id/password", "platform", ""},
    {"GET", "/api/v1/settings/sales", "tenant", "SystemConfigManage"},
    {"PUT", "/api/v1/settings/sales", "tenant", "SystemConfigManage"},
    {"GET", "/api/v1/products", "tenant", "GoodsView"},
    {"POST", "/api/v1/products", "tenant", "GoodsManage"},
    {"GET", "/api/v1/products/export", "tenant", "GoodsView"},
    {"POST", "/api/v1/products/import", "tenant", "GoodsManage"},
    {"GET", "/api/v1/products/recycle-bin", "tenant", "GoodsManage"},
    {"GET", "/api/v1/products/by-barcode/:barcode", "tenant", "GoodsView"},
    {"GET", "/api/v1/products/:id", "tenant", "GoodsView"},
    {"PUT", "/api/v1/products/:id", "tenant", "GoodsManage"},
    {"DELETE", "/api/v1/products/:id", "tenant", "GoodsManage"},
    {"POST", "/api/v1/products/:id/restore", "tenant", "GoodsManage"},
    {"DELETE", "/api/v1/products/:id/permanent", "tenant", "GoodsManage"},
    {"POST", "/api/v1/products/:id/barcodes", "tenant", "GoodsManage"},
    {"DELETE", "/api/v1/products/:id/barcodes/:bid", "tenant", "GoodsManage"},
    {"GET", "/api/v1/products/:id/last-purchase-price", "tenant", "GoodsView"},
    {"GET", "/api/v1/categories", "tenant", "GoodsView"},
    {"GET", "/api/v1/categories/tree", "tenant", "GoodsView"},
    {"POST", "/api/v1/categories", "tenant", "GoodsManage"},
    {"PUT", "/api/v1/categories/:id", "tenant", "GoodsManage"},
    {"DELETE", "/api/v1/categories/:id", "tenant", "GoodsManage"},
    {"GET", "/api/v1/brands", "tenant", "GoodsView"},
    {"POST", "/api/v1/brands", "tenant", "GoodsManage"},
    {"PUT", "/api/v1/brands/:id", "tenant", "GoodsManage"},
    {"DELETE", "/api/v1/brands/:id", "tenant", "GoodsManage"},
    {"GET", "/api/v1/units", "tenant", "GoodsView"},
    {"POST", "/api/v1/units", "tenant", "GoodsManage"},
    {"PUT", "/api/v1/units/:id", "tenant", "GoodsManage"},
    {"DELETE", "/api/v1/units/:id", "tenant", "GoodsManage"},
    {"POST", "/api/v1/products/backfill-pinyin", "tenant", "GoodsManage"},
    {"GET", "/api/v1/partners", "tenant", "PartnerView"},
    {"POST", "/api/v1/partners", "tenant", "PartnerManage"},
    {"GET", "/api/v1/partners/export", "tenant", "PartnerView"},
    {"POST", "/api/v1/partners/import", "tenant", "PartnerManage"},
    {"GET", "/api/v1/partners/search", "tenant", "PartnerView"},
    {"GET", "/api/v1/partners/:id", "tenant", "PartnerView"},
    {"PUT", "/api/v1/partners/:id", "tenant", "PartnerManage"},
    {"DELETE", "/api/v1/partners/:id", "tenant", "PartnerManage"},
    {"GET", "/api/v1/partner-categories", "tenant", "PartnerView"},
    {"POST", "/api/v1/partner-categories", "tenant", "PartnerManage"},
    {"PUT", "/api/v1/partner-categories/:id", "tenant", "PartnerManage"},
    {"DELETE", "/api/v1/partner-categories/:id", "tenant", "PartnerManage"},
    {"GET", "/api/v1/partners/:id/contacts", "tenant", "PartnerView"},
    {"POST", "/api/v1/partners/:id/contacts", "tenant", "PartnerManage"},
    {"PUT", "/api/v1/partners/:id/contacts/:cid", "tenant", "PartnerManage"},
    {"DELETE", "/api/v1/partners/:id/contacts/:cid", "tenant", "PartnerManage"},
    {"GET", "/api/v1/partners/:id/addresses", "tenant", "PartnerView"},
    {"POST", "/api/v1/partners/:id/addresses", "tenant", "PartnerManage"},
    {"PUT", "/api/v1/partners/:id/addresses/:aid", "tenant", "PartnerManage"},
    {"DELETE", "/api/v1/partners/:id/addresses/:aid", "tenant", "PartnerManage"},
    {"GET", "/api/v1/warehouses", "tenant", "InventoryView"},
    {"POST", "/api/v1/warehouses", "tenant", "InventoryAdjust"},
    {"PUT", "/api/v1/warehouses/:id", "tenant", "InventoryAdjust"},
    {"DELETE", "/api/v1/warehouses/:id", "tenant", "InventoryAdjust"},
    {"GET", "/api/v1/payment-methods", "tenant", ""},
    {"POST", "/api/v1/payment-methods", "tenant", "SystemConfigManage"},
    {"PUT", "/api/v1/payment-methods/:id", "tenant", "SystemConfigManage"},
    {"DELETE", "/api/v1/payment-methods/:id", "tenant", "SystemConfigManage"},
    {"GET", "/api/v1/documents", "tenant", "PurchaseView"},
    {"GET", "/api/v1/documents/export", "tenant", "PurchaseView"},
    {"POST", "/api/v1/documents", "tenant", "PurchaseCreate"},
    {"GET", "/api/v1/documents/:docNo", "tenant", "PurchaseView"},
    {"PUT", "/api/v1/documents/:docNo", "tenant", "PurchaseEdit"},
    {"DELETE", "/api/v1/documents/:docNo", "tenant", "PurchaseEdit"},
    {"POST", "/api/v1/documents/:docNo/audit", "tenant", "PurchaseAudit"},
    {"POST", "/api/v1/documents/:docNo/unaudit", "tenant", "PurchaseAudit"},
    {"POST", "/api/v1/documents/:docNo/void", "tenant", "PurchaseVoid"},
    {"GET", "/api/v1/documents/:docNo/export", "tenant", "PurchaseView"},
    {"GET", "/api/v1/documents/next-no", "tenant", "PurchaseView"},
    {"GET", "/api/v1/inventory/stock", "tenant", "InventoryView"},
    {"GET", "/api/v1/inventory/stock-log", "tenant", "InventoryView"},
    {"POST", "/api/v1/inventory/stocktake", "tenant", "InventoryCount"},
    {"GET", "/api/v1/inventory/stocktake", "tenant", "InventoryView"},
    {"GET", "/api/v1/inventory/stocktake/:id", "tenant", "InventoryView"},
    {"PUT", "/api/v1/inventory/stocktake/:id/line", "tenant", "InventoryCount"},
    {"PUT", "/api/v1/inventory/stocktake/:id/lines", "tenant", "InventoryCount"},
    {"POST", "/api/v1/inventory/stocktake/:id/finalize", "tenant", "InventoryCount"},
    {"GET", "/api/v1/inventory/stocktake/:id/diff", "tenant", "InventoryView"},
    {"POST", "/api/v1/supplier/token", "tenant", "PartnerManage"},
    {"DELETE", "/api/v1/supplier/token/:partnerId", "tenant", "PartnerManage"},
    {"GET", "/api/v1/replenish/analyze", "tenant", "InventoryView"},
    {"GET", "/api/v1/replenish/summary", "tenant", "InventoryView"},
    {"PUT", "/api/v1/replenish/config", "tenant", "InventoryAdjust"},
    {"GET", "/api/v1/supplier-portal/orders", "supplier portal", ""},
    {"GET", "/api/v1/supplier-portal/orders/:docNo", "supplier portal", ""},
    {"POST", "/api/v1/supplier-portal/orders/:docNo/ship", "supplier portal", ""},
    {"POST", "/api/v1/stores", "tenant", "SystemConfigManage"},
    {"GET", "/api/v1/stores", "tenant", "SystemConfigManage"},
    {"GET", "/api/v1/stores/all", "tenant", "SystemConfigManage"},
    {"GET", "/api/v1/stores/:id", "tenant", "SystemConfigManage"},
    {"PUT", "/api/v1/stores/:id", "tenant", "SystemConfigManage"},
    {"DELETE", "/api/v1/stores/:id", "tenant", "SystemConfigManage"},
    {"POST", "/api/v1/stores/:id/users", "tenant", "SystemUserManage"},
    {"DELETE", "/api/v1/stores/:id/users/:userId", "tenant", "SystemUserManage"},
    {"GET", "/api/v1/stores/:id/users", "tenant", "SystemConfigManage"},
    {"POST", "/api/v1/stores/:id/prices", "tenant", "GoodsManage"},
    {"DELETE", "/api/v1/stores/:id/prices/:productId", "tenant", "GoodsManage"},
    {"GET", "/api/v1/stores/:id/prices", "tenant", "GoodsView"},
    {"PUT", "/api/v1/scale/config", "tenant", "SystemConfigManage"},
    {"GET", "/api/v1/scale/status", "tenant", "PosRetail"},
    {"POST", "/api/v1/scale/weigh", "tenant", "PosRetail"},
    {"POST", "/api/v1/scale/calculate", "tenant", "PosRetail"},
    {"POST", "/api/v1/pos/checkout", "tenant", "PosRetail"},
    {"POST", "/api/v1/pos/refund", "tenant", "PosRefund"},
    {"GET", "/api/v1/pos/transactions", "tenant", "PosShiftView"},
    {"GET", "/api/v1/pos/transactions/:txnNo", "tenant", "PosShiftView"},
    {"POST", "/api/v1/pos/pending", "tenant", "PosRetail"},
    {"GET", "/api/v1/pos/pending", "tenant", "PosRetail"},
    {"DELETE", "/api/v1/pos/pending/:id", "tenant", "PosRetail"},
    {"POST", "/api/v1/pos/shift/start", "tenant", "PosRetail"},
    {"POST", "/api/v1/pos/shift/end/:id", "tenant", "PosRetail"},
    {"GET", "/api/v1/pos/shift/current", "tenant", "PosShiftView"},
    {"GET", "/api/v1/pos/shifts", "tenant", "PosShiftView"},
    {"GET", "/api/v1/pos/receipt-template", "tenant", "PosRetail"},
    {"PUT", "/api/v1/pos/receipt-template", "tenant", "PrintManage"},
    {"GET", "/api/v1/pos/print/printers", "tenant", "PosRetail"},
    {"POST", "/api/v1/pos/print/receipt", "tenant", "PosRetail"},
    {"GET", "/api/v1/members", "tenant", "MemberView"},
    {"POST", "/api/v1/members", "tenant", "MemberManage"},
    {"GET", "/api/v1/members/:id", "tenant", "MemberView"},
    {"PUT", "/api/v1/members/:id", "tenant", "MemberManage"},
    {"GET", "/api/v1/members/by-mobile/:mobile", "tenant", "MemberView"},
    {"POST", "/api/v1/members/:id/recharge", "tenant", "MemberRecharge"},
    {"GET", "/api/v1/members/:id/points-log", "tenant", "MemberView"},
    {"GET", "/api/v1/members/:id/recharge-log", "tenant", "MemberView"},
    {"GET", "/api/v1/member-levels", "tenant", "MemberView"},
    {"POST", "/api/v1/member-levels", "tenant", "MemberManage"},
    {"PUT", "/api/v1/member-levels/:id", "tenant", "MemberManage"},
    {"DELETE", "/api/v1/member-levels/:id", "tenant", "MemberManage"},
    {"GET", "/api/v1/finance/receivables", "tenant", "FinanceView"},
    {"GET", "/api/v1/finance/receivables/summary", "tenant", "FinanceView"},
    {"GET", "/api/v1/finance/payables", "tenant", "FinanceView"},
    {"GET", "/api/v1/finance/payables/summary", "tenant", "FinanceView"},
    {"POST", "/api/v1/finance/receipts", "tenant", "FinanceManage"},
    {"GET", "/api/v1/finance/receipts", "tenant", "FinanceView"},
    {"POST", "/api/v1/finance/payments", "tenant", "FinanceManage"},
    {"GET", "/api/v1/finance/payments", "tenant", "FinanceView"},
    {"POST", "/api/v1/finance/expenses", "tenant", "FinanceManage"},
    {"GET", "/api/v1/finance/expenses", "tenant", "FinanceCostView"},
    {"GET", "/api/v1/finance/cashflows", "tenant", "FinanceView"},
    {"POST", "/api/v1/finance/settlement/daily", "tenant", "FinanceManage"},
    {"POST", "/api/v1/finance/settlement/monthly", "tenant", "FinanceManage"},
    {"GET", "/api/v1/finance/settlements", "tenant", "FinanceView"},
    {"GET", "/api/v1/auth/profile", "tenant", ""},
    {"PUT", "/api/v1/auth/password", "tenant", ""},
    {"GET", "/api/v1/system/users", "tenant", "SystemUserView"},
    {"POST", "/api/v1/system/users", "tenant", "SystemUserManage"},
    {"PUT", "/api/v1/system/users/:id", "tenant", "SystemUserManage"},
    {"DELETE", "/api/v1/system/users/:id", "tenant", "SystemUserManage"},
    {"PUT", "/api/v1/system/users/:id/roles", "tenant", "SystemUserManage"},
    {"GET", "/api/v1/system/roles", "tenant", "SystemRoleManage"},
    {"POST", "/api/v1/system/roles", "tenant", "SystemRoleManage"},
    {"PUT", "/api/v1/system/roles/:id", "tenant", "SystemRoleManage"},
    {"DELETE", "/api/v1/system/roles/:id", "tenant", "SystemRoleManage"},
    {"GET", "/api/v1/system/roles/:id/permissions", "tenant", "SystemRoleManage"},
    {"PUT", "/api/v1/system/roles/:id/permissions", "tenant", "SystemRoleManage"},
    {"GET", "/api/v1/system/permissions", "tenant", "SystemRoleManage"},
    {"GET", "/api/v1/system/audit-logs", "tenant", "SystemAuditView"},
    {"GET", "/api/v1/tenant/me", "tenant", ""},
    {"PUT", "/api/v1/tenant/me", "tenant", "SystemConfigManage"},
    {"POST", "/api/v1/tenant/open-books", "tenant", "SystemRoleManage"},
    {"GET", "/api/v1/notifications", "tenant", ""},
    {"GET", "/api/v1/notifications/unread-count", "tenant", ""},
    {"PUT", "/api/v1/notifications/:id/read", "tenant", ""},
    {"PUT", "/api/v1/notifications/read-all", "tenant", ""},
    {"GET", "/api/v1/api-keys", "tenant", "APIKeyManage"},
    {"POST", "/api/v1/api-keys", "tenant", "APIKeyManage"},
    {"DELETE", "/api/v1/api-keys/:id", "tenant", "APIKeyManage"},
    {"GET", "/api/v1/webhooks", "tenant", "WebhookManage"},
    {"POST", "/api/v1/webhooks", "tenant", "WebhookManage"},
    {"PUT", "/api/v1/webhooks/:id", "tenant", "WebhookManage"},
    {"DELETE", "/api/v1/webhooks/:id", "tenant", "WebhookManage"},
    {"GET", "/api/v1/webhooks/:id/logs", "tenant", "WebhookManage"},
    {"GET", "/open/v1/products", "open API", ""},
    {"GET", "/open/v1/products/:id", "open API", ""},
    {"GET", "/open/v1/partners", "open API", ""},
    {"GET", "/open/v1/inventory", "open API", ""},
    {"GET", "/open/v1/orders", "open API", ""},
    {"GET", "/open/v1/members", "open API", ""},
    // A device's own exchange carries the catalogue's sync code, as the area's other routes do.
    {"POST", "/api/v1/sync/upload", "tenant", "SyncManage"},
    {"POST", "/api/v1/sync/download", "tenant", "SyncManage"},
    {"POST", "/api/v1/sync/register-device", "tenant", "SyncManage"},
    {"GET", "/api/v1/sync/devices", "tenant", "SystemConfigManage"},
    {"PUT", "/api/v1/sync/devices/:id", "tenant", "SystemConfigManage"},
    {"DELETE", "/api/v1/sync/devices/:id", "tenant", "SystemConfigManage"},
    {"GET", "/api/v1/sync/status", "tenant", "SyncManage"},
    {"POST", "/api/v1/sync/trigger", "tenant", "SyncManage"},
    {"GET", "/api/v1/sync/conflicts", "tenant", "SystemConfigManage"},
    {"POST", "/api/v1/sync/full-upload", "tenant", "SystemConfigManage"},
    {"POST", "/api/v1/sync/full-download", "tenant", "SystemConfigManage"},
    {"GET", "/api/v1/reports/dashboard", "tenant", "ReportDashboard"},
    {"GET", "/api/v1/reports/todos", "tenant", "ReportDashboard"},
    {"GET", "/api/v1/reports/sales/detail", "tenant", "ReportView"},
    {"GET", "/api/v1/reports/sales/summary", "tenant", "ReportView"},
    {"GET", "/api/v1/reports/sales/profit", "tenant", "FinanceCostView"},
    {"GET", "/api/v1/reports/purchase/detail", "tenant", "ReportView"},
    {"GET", "/api/v1/reports/purchase/summary", "tenant", "ReportView"},
    {"GET", "/api/v1/reports/inventory/stock", "tenant", "ReportView"},
    {"GET", "/api/v1/reports/inventory/flow", "tenant", "ReportView"},
    {"GET", "/api/v1/reports/inventory/turnover", "tenant", "ReportView"},
    {"GET", "/api/v1/reports/inventory/warning", "tenant", "ReportView"},
    {"GET", "/api/v1/reports/inventory/summary", "tenant", "ReportView"},
    {"GET", "/api/v1/reports/pos/daily", "tenant", "ReportView"},
    {"GET", "/api/v1/reports/pos/shift", "tenant", "ReportView"},
    {"GET", "/api/v1/reports/pos/payment-mix", "tenant", "ReportView"},
    {"GET", "/api/v1/reports/finance/receivable", "tenant", "FinanceView"},
    {"GET", "/api/v1/reports/finance/payable", "tenant", "FinanceView"},
    {"GET", "/api/v1/reports/finance/cashflow", "tenant", "FinanceView"},
    {"GET", "/api/v1/reports/finance/expense", "tenant", "FinanceView"},
    {"GET", "/api/v1/reports/member/ranking", "tenant", "MemberView"},
    {"GET", "/api/v1/reports/member/rfm", "tenant", "MemberView"},
    {"GET", "/api/v1/reports/member/:id/preference", "tenant", "MemberView"},
    {"GET", "/api/v1/reports/member/growth", "tenant", "MemberView"},
    {"GET", "/api/v1/export/report", "tenant", "ReportExport"},
    // Migration and backup carry the catalogue's backup code, not the settings code.
    {"GET", "/api/v1/migrate/export", "tenant", "SystemBackup"},
    {"POST", "/api/v1/migrate/import", "tenant", "SystemBackup"},
    {"POST", "/api/v1/migrate/session", "tenant", "SystemBackup"},
    {"GET", "/api/v1/migrate/session/:id", "tenant", "SystemBackup"},
    {"POST", "/api/v1/migrate/session/:id/phase", "tenant", "SystemBackup"},
    {"GET", "/api/v1/backup/export", "tenant", "SystemBackup"},
    {"POST", "/api/v1/backup/restore", "tenant", "SystemBackup"},
    {"GET", "/api/v1/_desktop/window", "root", ""},
    {"POST", "/api/v1/_desktop/window", "root", ""},
};

// Joins the two parts into one map key, such as "GET /health". A method contains no space, so the
// first space ends it and two different pairs cannot give the same key. Both sides of the
// comparison must build their keys here, or they would not meet in the lookups.
std::string Key(const std::string& method, const std::string& path) { return method + " " + path; }

// The desktop program's assembly: the API, then the window bridge and the desktop preferences.
struct DesktopRoutes {
  // Declared first on purpose: members are built in the order they are declared, and the setup
  // below is made from this object's repositories and auth. Destruction runs the other way, so
  // this one goes last.
  testing::ApiServer data{"standalone"};
  testing::TempDir uploads_dir{"norla-route-table"};
  // Read from the directory object above it, so the two must stay in this order. It also has to be
  // ready before setup, whose initializer passes it on.
  std::filesystem::path uploads = uploads_dir.path();
  // Holds the assembled router and the cleanup function that the destructor runs. It must stay the
  // last member, because its initializer already uses data and uploads.
  http::SetupResult setup;

  // Assemble runs in the initializer list, so the API's own routes are on the router before the
  // body adds the desktop ones. A test that holds a finished object sees the complete set.
  DesktopRoutes() : setup(Assemble(data, uploads)) {
    // Both calls add to the router that Setup returned, so they have to come before its table is
    // read or a server is started on it. Without them the table's desktop rows would not all be
    // there.
    desktop::RegisterWindowBridge(*setup.router);
    desktop::RegisterDesktopPrefsRoutes(*setup.router);
  }
  // The body of a destructor runs before any member is destroyed, so cleanup still finds the data
  // server and the uploads folder in place.
  ~DesktopRoutes() {
    setup.cleanup();
  }
  // Static because it is called while the object is still being built: it cannot touch setup,
  // which its result is about to fill, and gets the two finished members as arguments instead.
  static http::SetupResult Assemble(testing::ApiServer& data, const std::filesystem::path& uploads) {
    // Does no harm when the folder is already there: create_directories then simply creates
    // nothing.
    std::filesystem::create_directories(uploads);
    http::ServerOptions options;
    // The same mode that the data server above was created with; the two are kept in step.
    options.mode = "standalone";
    options.upload_dir = uploads.string();
    // These tests look at routes and answers only, so the assembly is told not to run the
    // dispatcher.
    options.run_finance_dispatcher = false;
    return http::Setup(options, data.repos(), data.auth(), "dev");
  }
};

// Turns both sides into maps with the same keys and compares them in both directions: table
// against router finds missing and changed routes, router against table finds extra ones. The
// differences are collected rather than reported one at a time, so a single run shows everything
// the table has to catch up with.
TEST(RouteTable, EveryRouteWithItsGroupAndGate) {
  DesktopRoutes desktop;
  const auto& setup = desktop.setup;

  // Keyed by method and path, so GET and POST on "/api/v1/products" are two entries. The order of
  // registration is lost here, which means the order of the rows in kRoutes is for readers and
  // does not affect the result.
  std::map<std::string, http::RouteEntry> actual;
  // emplace leaves an existing key alone, so the size of this map is the number of distinct method
  // and path pairs.
  for (const auto& r : setup.router->Table()) actual.emplace(Key(r.method, r.pattern), r);
  // The values point into kRoutes, which lives as long as the program, so no row is copied and no
  // pointer goes stale.
  std::map<std::string, const Row*> expected;
  for (const auto& row : kRoutes) {
    // The second part of emplace's result is false when the key was already present. The map then
    // keeps the first row, and the later one would go unchecked, so the repeat is reported as a
    // failure of its own.
    const bool fresh = expected.emplace(Key(row.method, row.path), &row).second;
    EXPECT_TRUE(fresh) << "listed twice: " << Key(row.method, row.path);
  }
  // Written by hand and changed along with the table: one more row makes it 279. It catches a row
  // lost or added by accident while editing, independently of what the router holds.
  EXPECT_EQ(std::size(kRoutes), 278u);

  // A set keeps the messages sorted. Each starts with its key, so the report groups them by method
  // and then by path, whatever order the checks found them in.
  std::set<std::string> found;
  // First direction, from the table to the router: each expected route must exist with the stated
  // group and code.
  for (const auto& [key, row] : expected) {
    auto it = actual.find(key);
    if (it == actual.end()) {
      found.insert(key + ": missing");
      // There is no entry to read for a missing route, so the group and permission checks below
      // must be skipped; the iterator is the end of the map.
      continue;
    }
    // Group and permission are checked separately, so a route that is wrong in both gives two
    // lines. If GET /api/v1/products were registered as public without a gate, one line would say
    // group public, expected tenant, and another would show the missing GoodsView.
    if (it->second.group != row->group)
      found.insert(key + ": group " + it->second.group + ", expected " + row->group);
    // The quotes in the message make an absent code visible, where a bare blank would be easy to
    // overlook.
    if (it->second.permission != row->permission)
      found.insert(key + ": permission \"" + it->second.permission + "\", expected \"" + row->permission +
                   "\"");
  }
  // Second direction, from the router to the table. Presence is enough here because the fields of
  // shared routes were compared above. The message gives the route's actual group, since there is
  // no row to state an expected one.
  for (const auto& [key, info] : actual)
    if (!expected.count(key)) found.insert(key + ": extra (group " + info.group + ")");

  // Puts one difference on each line, so the single failure below reads as a list.
  std::ostringstream differences;
  for (const auto& f : found) differences << "\n  " << f;
  EXPECT_TRUE(found.empty()) << "routes that differ from the table:" << differences.str();
  // Compares with the number of rows, not with the number of distinct keys, so a repeated row
  // shows up here as well: 278 rows with one pair listed twice hold only 277 keys, and a router
  // matching those has 277 routes, not 278.
  EXPECT_EQ(actual.size(), std::size(kRoutes));
}

// The API description this assembly serves names each of its routes once, under its full path. With
// NORLA_SWAGGER_OUT set the served document is written there: the API description checks
// (swagger_lint, api_answers_check) take the document from here.
TEST(RouteTable, ServedApiDescriptionNamesEveryRoute) {
  // Declared before the server, which refers to its router, so it is destroyed after the server.
  DesktopRoutes desktop;
  http::Server server(*desktop.setup.router);
  // Port 0 lets the system choose a free port, so tests running side by side do not compete for
  // one. The number chosen comes back in the result and is what the client connects to.
  auto port = server.Start("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  httplib::Client client("127.0.0.1", *port);
  // The document is assembled at the first request, which takes seconds on a loaded machine or under a
  // sanitizer: the client waits for it (ctest bounds the test) instead of its default 5 s.
  client.set_read_timeout(std::chrono::seconds(120));
  auto r = client.Get("/swagger/doc.json");
  // The result is empty when no answer came at all, for example after a timeout. That has to be
  // ruled out before the status and body are read through it.
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  // A variable that is unset and one that is set but empty both mean that nothing is written. The
  // stream is a temporary, so the file is closed by the end of this statement. This comes before
  // the checks on the contents, so the document can be inspected even when they fail.
  if (const char* out = std::getenv("NORLA_SWAGGER_OUT"); out && *out) std::ofstream(out) << r->body;
  const core::Json doc = core::Json::parse(r->body);

  size_t operations = 0;
  // Each path maps to an object with one member per method, so a path that has both get and post
  // adds 2. Any other member placed beside the methods would be counted as well and upset the
  // total.
  for (const auto& [path, ops] : doc["paths"].items()) operations += ops.size();
  // Together with the loop below this rules out extra operations: if the rows are distinct, all of
  // them are found and the totals agree, nothing is left over.
  EXPECT_EQ(operations, std::size(kRoutes));
  for (const auto& row : kRoutes) {
    // A copy, because the loop rewrites it in place from the router's notation to the
    // description's braces.
    std::string path = row.path;
    // Replaces one marker per turn, so "/api/v1/products/:id/barcodes/:bid" becomes
    // "/api/v1/products/{id}/barcodes/{bid}" after two. The next search may start at the same
    // index, since a brace now stands there and is neither of the characters searched for.
    for (size_t i = path.find_first_of(":*"); i != std::string::npos; i = path.find_first_of(":*", i)) {
      const size_t end = std::min(path.find('/', i), path.size());
      path.replace(i, end - i, "{" + path.substr(i + 1, end - i - 1) + "}");
    }
    std::string method = row.method;
    // The description names its methods in lower case. The cast to unsigned char is needed because
    // tolower is not defined for negative values other than EOF.
    for (auto& ch : method) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The path is tested first, and && stops there when it is absent, so the method is only looked
    // up in an entry that exists.
    EXPECT_TRUE(doc["paths"].contains(path) && doc["paths"][path].contains(method))
        << row.method << " " << path;
  }
  // Stopped while the router still exists; the assembly's cleanup follows when desktop is
  // destroyed.
  server.Stop();
}

// The group label says which chain a route runs; a few rows per group show that the chain really is in
// front of it: who gets through without a token, with a user's bearer token, with too few rights.
TEST(RouteTable, EachGroupRunsItsChain) {
  // The plain API is enough here, as no case below calls a window bridge route. Since
  // DesktopRoutes is not used, this test has to run the cleanup itself at the end.
  testing::ApiServer data("standalone");
  http::ServerOptions options;
  options.mode = "standalone";
  options.run_finance_dispatcher = false;
  // Uses the auth object of the same data server that signs the callers in below, so the tokens it
  // hands out are ones these routes can recognise.
  auto setup = http::Setup(options, data.repos(), data.auth(), "dev");
  http::Server server(*setup.router);
  auto port = server.Start("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  httplib::Client client("127.0.0.1", *port);

  // An unscoped enum prints as its number, so a failure message says caller 0 for nobody, 1 for no
  // rights, 2 for goods and 3 for settings.
  enum Caller { kNobody, kNoRights, kGoods, kSettings };
  // Three signed-in users that differ in their second argument and in the codes they hold. With
  // everything else equal, a different answer on the same gated route comes from the permission
  // code.
  const std::string no_rights = data.SignIn(1, 100, {});
  const std::string goods = data.SignIn(1, 101, {"GoodsView"});
  const std::string settings = data.SignIn(1, 102, {"SystemConfigManage"});
  struct Case {
    const char* method;
    const char* path;
    Caller caller;
    // The exact status matters, because it tells which step answered: 401 when the caller is not
    // accepted at all, 403 when the caller is known but lacks the code, and 400 when the request
    // got as far as the handler.
    int status;
  };
  // Cases on the same path are meant to be read together: GET /api/v1/products gives 401, 403 and
  // 200 as the caller goes from nobody to one without rights to one with GoodsView. On the open
  // API, platform and supplier portal paths that same GoodsView token gets 401 rather than 403, so
  // it is refused as a sign-in and not for a missing code.
  const Case cases[] = {
      {"GET", "/health", kNobody, 200},                         // root
      {"GET", "/api/v1/app/info", kNobody, 200},                // public
      {"GET", "/api/v1/offline/status", kNobody, 200},          // public
      {"POST", "/api/v1/auth/login", kNobody, 400},             // sign-in: reaches the handler
      {"GET", "/api/v1/products", kNobody, 401},                // tenant
      {"GET", "/api/v1/products", kNoRights, 403},              // tenant gate
      {"GET", "/api/v1/products", kGoods, 200},                 // tenant gate passed
      {"GET", "/api/v1/members", kGoods, 403},                  // another area's code
      {"GET", "/api/v1/sync/status", kSettings, 403},           // the sync code, not the settings code
      {"GET", "/api/v1/backup/export", kSettings, 403},         // the backup code, not the settings code
      {"GET", "/open/v1/products", kNobody, 401},               // open API
      {"GET", "/open/v1/products", kGoods, 401},                // open API: a user's token is no key
      {"GET", "/api/v1/platform/tenants", kNobody, 401},        // platform
      {"GET", "/api/v1/platform/tenants", kGoods, 401},         // platform: a tenant token is refused
      {"GET", "/api/v1/supplier-portal/orders", kNobody, 401},  // supplier portal
      {"GET", "/api/v1/supplier-portal/orders", kGoods, 401},   // supplier portal: a user token is refused
  };
  for (const auto& c : cases) {
    // Stays empty for kNobody, so that request carries no Authorization header at all.
    httplib::Headers headers;
    if (c.caller == kNoRights) headers.emplace("Authorization", "Bearer " + no_rights);
    if (c.caller == kGoods) headers.emplace("Authorization", "Bearer " + goods);
    if (c.caller == kSettings) headers.emplace("Authorization", "Bearer " + settings);
    // The method is wrapped in a string because comparing two character pointers would compare
    // addresses. Whatever is not GET is sent as a POST with an empty JSON object, so a case with
    // another method would need its own branch here.
    auto r = std::string(c.method) == "GET" ? client.Get(c.path, headers)
                                            : client.Post(c.path, headers, "{}", "application/json");
    // Without an answer there is no status to read, so the test ends here. A wrong status below
    // only marks a failure and lets the remaining cases run.
    ASSERT_TRUE(r) << c.method << " " << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path << " as caller " << c.caller << ": "
                                   << r->body;
  }
  // The server goes first, so that it is no longer serving these routes when cleanup takes down
  // what the setup started.
  server.Stop();
  setup.cleanup();
}

}  // namespace
}  // namespace norla
