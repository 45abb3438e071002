/*
 * Bundles one database handle, a shared pointer per store and the change tracker, so code that
 * needs several stores can take a single value. NewRepos sets the handle, then the Fill functions
 * assign the slots; a slot is null until its store is assigned, and Slots tells which are filled.
 * Copies of the struct share the stores and the database, but each copy has its own pointers, so a
 * tracker set on one copy does not reach the others. The store types are only declared here: code
 * that calls a store's methods must include the header that defines it.
 */
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "repo/sync_tracker.h"

namespace norla::db {
// A declaration is enough for the shared pointer and for the reference DB() returns; code that
// uses the database needs the full type.
class Database;
}

namespace norla::repo {

// Incomplete types suffice for the slots below, because a shared_ptr fixes its deleter when it is
// given the object and not where the pointer is declared. A change to one store's interface
// therefore does not force every user of this struct to recompile. A new store needs a declaration
// here, a slot, an entry in Slots and an assignment in a Fill function.
class UserRepo;
class RoleRepo;
class PermissionRepo;
class UserRoleRepo;
class RolePermRepo;
class AuditLogRepo;
class TenantRepo;
class PlatformAdminRepo;
class AppVersionRepo;
class TelemetryRepo;
class ProductRepo;
class BarcodeRepo;
class CategoryRepo;
class BrandRepo;
class UnitRepo;
class ProductImageRepo;
class PartnerRepo;
class PartnerCategoryRepo;
class PartnerContactRepo;
class PartnerAddressRepo;
class WarehouseRepo;
class PaymentMethodRepo;
class DocSequenceRepo;
class DocHeaderRepo;
class DocLineRepo;
class InvStockRepo;
class InvStockLogRepo;
class InvCountHeaderRepo;
class InvCountLineRepo;
class InvPriceChangeRepo;
class EventOutboxRepo;
class PosTransactionRepo;
class PosTransactionLineRepo;
class PosPaymentRepo;
class PosShiftRepo;
class PosPendingOrderRepo;
class MbrMemberRepo;
class MbrLevelRepo;
class MbrPointsLogRepo;
class MbrRechargeLogRepo;
class MbrConsumeLogRepo;
class FinReceivableRepo;
class FinPayableRepo;
class FinReceiptRepo;
class FinReceiptLineRepo;
class FinPaymentRepo;
class FinPaymentLineRepo;
class FinCashflowRepo;
class FinExpenseRepo;
class FinSettlementRepo;
class FinEventFailLogRepo;
class SyncChangelogRepo;
class SyncDeviceRepo;
class SyncConflictLogRepo;
class NotificationRepo;
class APIKeyRepo;
class WebhookRepo;
class WebhookLogRepo;
class StoreRepo;
class StoreUserRepo;
class StorePriceRuleRepo;
class SysConfigRepo;

// Every store of the system over one shared database handle, plus the change tracker. Built once at
// start-up after the migrations; lives until the process ends.
struct Repos {
  // The member has the same name as the namespace. A name in front of :: is looked up among
  // namespaces and types only, so db::Database keeps its meaning inside the struct.
  std::shared_ptr<db::Database> db;

  // From here to sys_config each member is one store slot, null by default. Calling through an
  // empty slot is undefined behaviour, so a set has to be filled before it is used.
  std::shared_ptr<UserRepo> user;
  std::shared_ptr<RoleRepo> role;
  std::shared_ptr<PermissionRepo> permission;
  std::shared_ptr<UserRoleRepo> user_role;
  std::shared_ptr<RolePermRepo> role_perm;
  std::shared_ptr<AuditLogRepo> audit_log;
  std::shared_ptr<TenantRepo> tenant;
  std::shared_ptr<PlatformAdminRepo> platform_admin;
  std::shared_ptr<AppVersionRepo> app_version;
  std::shared_ptr<TelemetryRepo> telemetry;
  std::shared_ptr<ProductRepo> product;
  std::shared_ptr<BarcodeRepo> barcode;
  std::shared_ptr<CategoryRepo> category;
  std::shared_ptr<BrandRepo> brand;
  std::shared_ptr<UnitRepo> unit;
  std::shared_ptr<ProductImageRepo> product_image;
  std::shared_ptr<PartnerRepo> partner;
  std::shared_ptr<PartnerCategoryRepo> partner_category;
  std::shared_ptr<PartnerContactRepo> partner_contact;
  std::shared_ptr<PartnerAddressRepo> partner_address;
  std::shared_ptr<WarehouseRepo> warehouse;
  std::shared_ptr<PaymentMethodRepo> payment_method;
  std::shared_ptr<DocSequenceRepo> doc_sequence;
  std::shared_ptr<DocHeaderRepo> doc_header;
  std::shared_ptr<DocLineRepo> doc_line;
  std::shared_ptr<InvStockRepo> inv_stock;
  std::shared_ptr<InvStockLogRepo> inv_stock_log;
  std::shared_ptr<InvCountHeaderRepo> inv_count_header;
  std::shared_ptr<InvCountLineRepo> inv_count_line;
  std::shared_ptr<InvPriceChangeRepo> inv_price_change;
  std::shared_ptr<EventOutboxRepo> event_outbox;
  std::shared_ptr<PosTransactionRepo> pos_transaction;
  std::shared_ptr<PosTransactionLineRepo> pos_transaction_line;
  std::shared_ptr<PosPaymentRepo> pos_payment;
  std::shared_ptr<PosShiftRepo> pos_shift;
  std::shared_ptr<PosPendingOrderRepo> pos_pending_order;
  std::shared_ptr<MbrMemberRepo> mbr_member;
  std::shared_ptr<MbrLevelRepo> mbr_level;
  std::shared_ptr<MbrPointsLogRepo> mbr_points_log;
  std::shared_ptr<MbrRechargeLogRepo> mbr_recharge_log;
  std::shared_ptr<MbrConsumeLogRepo> mbr_consume_log;
  std::shared_ptr<FinReceivableRepo> fin_receivable;
  std::shared_ptr<FinPayableRepo> fin_payable;
  std::shared_ptr<FinReceiptRepo> fin_receipt;
  std::shared_ptr<FinReceiptLineRepo> fin_receipt_line;
  std::shared_ptr<FinPaymentRepo> fin_payment;
  std::shared_ptr<FinPaymentLineRepo> fin_payment_line;
  std::shared_ptr<FinCashflowRepo> fin_cashflow;
  std::shared_ptr<FinExpenseRepo> fin_expense;
  std::shared_ptr<FinSettlementRepo> fin_settlement;
  std::shared_ptr<FinEventFailLogRepo> fin_event_fail_log;
  std::shared_ptr<SyncChangelogRepo> sync_changelog;
  std::shared_ptr<SyncDeviceRepo> sync_device;
  // The slot name is shorter than its type, SyncConflictLogRepo; the entry in Slots follows the
  // slot name.
  std::shared_ptr<SyncConflictLogRepo> sync_conflict;
  std::shared_ptr<NotificationRepo> notification;
  std::shared_ptr<APIKeyRepo> api_key;
  std::shared_ptr<WebhookRepo> webhook;
  std::shared_ptr<WebhookLogRepo> webhook_log;
  std::shared_ptr<StoreRepo> store;
  std::shared_ptr<StoreUserRepo> store_user;
  std::shared_ptr<StorePriceRuleRepo> store_price_rule;
  std::shared_ptr<SysConfigRepo> sys_config;

  // The change tracker; a tracker that does nothing until the API assembly installs the change-log
  // writer. Services copy it when they are built.
  std::shared_ptr<SyncTracker> sync = NoopSyncTracker();

  // Requires db to be set, as the pointer is dereferenced unchecked. A const Repos still yields a
  // mutable database, since const covers the pointer and not what it points to. The reference does
  // not extend the database's life; some copy of the shared pointer has to stay alive while it is
  // used.
  db::Database& DB() const { return *db; }
  // Swaps the pointer in this copy alone. Whoever copied sync earlier keeps the old tracker, so
  // the call belongs before the services are built. The argument replaces the no-op tracker as it
  // is: a null one would leave sync empty for the code that calls through it.
  void SetSyncTracker(std::shared_ptr<SyncTracker> tracker) { sync = std::move(tracker); }

  // (slot name, filled) for every store slot, in slot order.
  std::vector<std::pair<const char*, bool>> Slots() const {
    // Written by hand, so the compiler does not notice a slot that is left out; keep it in step
    // with the members above. The result is a snapshot: after FillSyncStore alone on an empty set,
    // sync_changelog, sync_device and sync_conflict read true and the other entries false. The
    // database handle and the tracker are no store slots and do not appear. The names are string
    // literals, so the pointers outlive both the vector and the Repos.
    return {
      {"user", user != nullptr},
      {"role", role != nullptr},
      {"permission", permission != nullptr},
      {"user_role", user_role != nullptr},
      {"role_perm", role_perm != nullptr},
      {"audit_log", audit_log != nullptr},
      {"tenant", tenant != nullptr},
      {"platform_admin", platform_admin != nullptr},
      {"app_version", app_version != nullptr},
      {"telemetry", telemetry != nullptr},
      {"product", product != nullptr},
      {"barcode", barcode != nullptr},
      {"category", category != nullptr},
      {"brand", brand != nullptr},
      {"unit", unit != nullptr},
      {"product_image", product_image != nullptr},
      {"partner", partner != nullptr},
      {"partner_category", partner_category != nullptr},
      {"partner_contact", partner_contact != nullptr},
      {"partner_address", partner_address != nullptr},
      {"warehouse", warehouse != nullptr},
      {"payment_method", payment_method != nullptr},
      {"doc_sequence", doc_sequence != nullptr},
      {"doc_header", doc_header != nullptr},
      {"doc_line", doc_line != nullptr},
      {"inv_stock", inv_stock != nullptr},
      {"inv_stock_log", inv_stock_log != nullptr},
      {"inv_count_header", inv_count_header != nullptr},
      {"inv_count_line", inv_count_line != nullptr},
      {"inv_price_change", inv_price_change != nullptr},
      {"event_outbox", event_outbox != nullptr},
      {"pos_transaction", pos_transaction != nullptr},
      {"pos_transaction_line", pos_transaction_line != nullptr},
      {"pos_payment", pos_payment != nullptr},
      {"pos_shift", pos_shift != nullptr},
      {"pos_pending_order", pos_pending_order != nullptr},
      {"mbr_member", mbr_member != nullptr},
      {"mbr_level", mbr_level != nullptr},
      {"mbr_points_log", mbr_points_log != nullptr},
      {"mbr_recharge_log", mbr_recharge_log != nullptr},
      {"mbr_consume_log", mbr_consume_log != nullptr},
      {"fin_receivable", fin_receivable != nullptr},
      {"fin_payable", fin_payable != nullptr},
      {"fin_receipt", fin_receipt != nullptr},
      {"fin_receipt_line", fin_receipt_line != nullptr},
      {"fin_payment", fin_payment != nullptr},
      {"fin_payment_line", fin_payment_line != nullptr},
      {"fin_cashflow", fin_cashflow != nullptr},
      {"fin_expense", fin_expense != nullptr},
      {"fin_settlement", fin_settlement != nullptr},
      {"fin_event_fail_log", fin_event_fail_log != nullptr},
      {"sync_changelog", sync_changelog != nullptr},
      {"sync_device", sync_device != nullptr},
      {"sync_conflict", sync_conflict != nullptr},
      {"notification", notification != nullptr},
      {"api_key", api_key != nullptr},
      {"webhook", webhook != nullptr},
      {"webhook_log", webhook_log != nullptr},
      {"store", store != nullptr},
      {"store_user", store_user != nullptr},
      {"store_price_rule", store_price_rule != nullptr},
      {"sys_config", sys_config != nullptr},
    };
  }
};

// Builds the set for a driver: "sqlite" fills every slot whose store exists; any other driver is an
// error "unsupported database driver: <driver>".
core::Result<Repos> NewRepos(std::string_view driver, std::shared_ptr<db::Database> database);

}  // namespace norla::repo
