/*
 * Holds the permission codes as compile-time text constants and gathers them into two arrays of
 * string views. kCatalogue fixes their order, and PlatformOnlyPerms picks out the subset that
 * IsPlatformOnly searches. Both arrays refer to the constants by name, so a code's text is written
 * once and a misspelt name fails to compile. Nothing ties a new constant to kCatalogue: it has to
 * be added there by hand, and the count in that array's comment updated with it.
 */
#pragma once

#include <string_view>

// Permission codes. Routes and pages name the code they need; the catalogue (seeded by the schema
// migrations) is what roles can be granted.
namespace norla::core::perm {

// system
inline constexpr char SystemUserView[] = "SystemUserView";
// The codes carry no hierarchy here: this one and SystemUserView are two unrelated texts, and
// neither includes the other.
inline constexpr char SystemUserManage[] = "SystemUserManage";
inline constexpr char SystemRoleManage[] = "SystemRoleManage";
inline constexpr char SystemConfigManage[] = "SystemConfigManage";
inline constexpr char SystemAuditView[] = "SystemAuditView";
// Sixth in kCatalogue and the last before the goods codes. A system code inserted after it there
// would move GoodsView from seventh to eighth place and shift the running number of every later
// code as well.
inline constexpr char SystemBackup[] = "SystemBackup";
// goods
inline constexpr char GoodsView[] = "GoodsView";
inline constexpr char GoodsManage[] = "GoodsManage";
inline constexpr char GoodsImport[] = "GoodsImport";
inline constexpr char GoodsExport[] = "GoodsExport";
// Each code is a char array with its closing NUL, so sizeof gives 15 for these 14 letters. The
// conversion to string_view in kCatalogue leaves the NUL out of the length.
inline constexpr char GoodsPriceView[] = "GoodsPriceView";
// partner
inline constexpr char PartnerView[] = "PartnerView";
inline constexpr char PartnerManage[] = "PartnerManage";
inline constexpr char PartnerImport[] = "PartnerImport";
inline constexpr char PartnerExport[] = "PartnerExport";
// purchase
inline constexpr char PurchaseView[] = "PurchaseView";
// Comparing two of these arrays directly with == would compare addresses, not texts. One side has
// to be a string_view, as the parameter of IsPlatformOnly is.
inline constexpr char PurchaseCreate[] = "PurchaseCreate";
inline constexpr char PurchaseEdit[] = "PurchaseEdit";
inline constexpr char PurchaseAudit[] = "PurchaseAudit";
inline constexpr char PurchaseVoid[] = "PurchaseVoid";
// sales
inline constexpr char SalesView[] = "SalesView";
inline constexpr char SalesCreate[] = "SalesCreate";
inline constexpr char SalesEdit[] = "SalesEdit";
// Differs from PurchaseAudit by its prefix alone. The group name is part of the text, which keeps
// the shared endings View, Create, Edit, Audit and Void apart.
inline constexpr char SalesAudit[] = "SalesAudit";
inline constexpr char SalesVoid[] = "SalesVoid";
// This sixth code has no purchase counterpart, so the two groups differ in length: counting from
// one, purchase takes places 16 to 20 of kCatalogue and sales 21 to 26.
inline constexpr char SalesPriceOverride[] = "SalesPriceOverride";
// inventory
inline constexpr char InventoryView[] = "InventoryView";
inline constexpr char InventoryAdjust[] = "InventoryAdjust";
inline constexpr char InventoryCount[] = "InventoryCount";
inline constexpr char InventoryTransfer[] = "InventoryTransfer";
inline constexpr char InventoryPriceChange[] = "InventoryPriceChange";
// pos
inline constexpr char PosRetail[] = "PosRetail";
inline constexpr char PosRefund[] = "PosRefund";
inline constexpr char PosDiscount[] = "PosDiscount";
inline constexpr char PosShiftView[] = "PosShiftView";
// member
inline constexpr char MemberView[] = "MemberView";
inline constexpr char MemberManage[] = "MemberManage";
inline constexpr char MemberRecharge[] = "MemberRecharge";
// finance
inline constexpr char FinanceView[] = "FinanceView";
inline constexpr char FinanceManage[] = "FinanceManage";
inline constexpr char FinanceCostView[] = "FinanceCostView";
// report
inline constexpr char ReportView[] = "ReportView";
inline constexpr char ReportExport[] = "ReportExport";
inline constexpr char ReportDashboard[] = "ReportDashboard";
// promotion
inline constexpr char PromotionView[] = "PromotionView";
inline constexpr char PromotionManage[] = "PromotionManage";
// print
inline constexpr char PrintManage[] = "PrintManage";
// saas
inline constexpr char TenantAdmin[] = "TenantAdmin";
// Shares a heading with TenantAdmin but is not in PlatformOnlyPerms, so IsPlatformOnly returns
// false for it. The grouping by heading has no effect on that answer; the array alone decides.
inline constexpr char NotificationView[] = "NotificationView";
// The upper-case API is part of the text. Codes are compared byte by byte, so "ApiKeyManage" would
// not match.
inline constexpr char APIKeyManage[] = "APIKeyManage";
// Place 51 in kCatalogue, with SyncManage closing the list at 52. A code appended after that takes
// place 53 and leaves the earlier numbers as they are.
inline constexpr char WebhookManage[] = "WebhookManage";

// sync: the device exchange and the manual trigger
inline constexpr char SyncManage[] = "SyncManage";

// The 52 catalogue codes in catalogue order (their running number is the row id and sort order).
inline constexpr std::string_view kCatalogue[] = {SystemUserView,
                                                  SystemUserManage,
                                                  SystemRoleManage,
                                                  SystemConfigManage,
                                                  SystemAuditView,
                                                  SystemBackup,
                                                  GoodsView,
                                                  GoodsManage,
                                                  GoodsImport,
                                                  GoodsExport,
                                                  GoodsPriceView,
                                                  PartnerView,
                                                  PartnerManage,
                                                  PartnerImport,
                                                  PartnerExport,
                                                  PurchaseView,
                                                  PurchaseCreate,
                                                  PurchaseEdit,
                                                  PurchaseAudit,
                                                  PurchaseVoid,
                                                  SalesView,
                                                  SalesCreate,
                                                  SalesEdit,
                                                  SalesAudit,
                                                  SalesVoid,
                                                  SalesPriceOverride,
                                                  InventoryView,
                                                  InventoryAdjust,
                                                  InventoryCount,
                                                  InventoryTransfer,
                                                  InventoryPriceChange,
                                                  PosRetail,
                                                  PosRefund,
                                                  PosDiscount,
                                                  PosShiftView,
                                                  MemberView,
                                                  MemberManage,
                                                  MemberRecharge,
                                                  FinanceView,
                                                  FinanceManage,
                                                  FinanceCostView,
                                                  ReportView,
                                                  ReportExport,
                                                  ReportDashboard,
                                                  PromotionView,
                                                  PromotionManage,
                                                  PrintManage,
                                                  TenantAdmin,
                                                  NotificationView,
                                                  APIKeyManage,
                                                  WebhookManage,
                                                  SyncManage};

// The codes that only the platform may hold: tenant roles are never seeded with, granted or shown
// these. Exactly TenantAdmin.
inline constexpr std::string_view PlatformOnlyPerms[] = {TenantAdmin};

// True when the whole text equals an entry of PlatformOnlyPerms, with letter case counting:
// "TenantAdmin" matches, "tenantadmin" does not. False says only that the code is not reserved,
// not that it exists: an empty or unknown code gives false too, so a caller that needs a real code
// must also look in kCatalogue.
bool IsPlatformOnly(std::string_view code);

}  // namespace norla::core::perm
