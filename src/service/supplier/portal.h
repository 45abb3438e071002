#pragma once

// The supplier portal: access tokens that a shop issues to a supplier, and what the supplier may do
// with one (list its purchase orders and receipts, read their lines, confirm a shipment). Runs its own
// SQL on the database; the token table is not synchronised.
//
// Tokens are stored as their SHA-256 (hexadecimal), so a copy of the table does not open the portal.
// A token works only while its partner is a live supplier of the tenant.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/fields.h"
#include "core/result.h"
#include "core/types.h"

namespace norla::db {
class Database;
class Executor;
}  // namespace norla::db
namespace norla::repo {
struct Repos;
class SyncTracker;
}

namespace norla::service::supplier {

struct SupplierToken {
  int64_t id = 0;
  int64_t tenant_id = 0;
  int64_t partner_id = 0;
  std::string token{};       // the plain token when issued; the stored hash when read back
  std::string expires_at{};  // local time, YYYY-MM-DD HH:MM:SS
  std::string created_at{};
};
NORLA_FIELDS(SupplierToken, id, tenant_id, partner_id, token, expires_at, created_at)

struct SupplierOrder {
  std::string doc_no{};
  std::string doc_date{};
  int8_t status = 0;
  double total_amount = 0;
  std::string remark{};
  int8_t ship_status = 0;
};
NORLA_FIELDS(SupplierOrder, doc_no, doc_date, status, total_amount, remark, ship_status)

struct SupplierOrderLine {
  std::string product_code{};
  std::string product_name{};
  double qty = 0;
  double price = 0;
  double amount = 0;
};
NORLA_FIELDS(SupplierOrderLine, product_code, product_name, qty, price, amount)

struct OrderPage {
  std::vector<SupplierOrder> items;
  int64_t total = 0;
};

// The mark a shipment confirmation appends to the document's remark.
inline constexpr std::string_view kShippedMark = " [已发货]";
// The status a document must have before its supplier may confirm the shipment (audited).
inline constexpr int8_t kShippableStatus = 2;

class Service {
 public:
  explicit Service(std::shared_ptr<db::Database> db, const core::Clock& clock = core::SystemClock());
  // Over the set's database, reporting to the set's change tracker.
  explicit Service(const repo::Repos& repos);

  Service& WithSyncTracker(std::shared_ptr<repo::SyncTracker> tracker);

  // Issues a new token for a partner row of the tenant, replacing the partner's previous one in the
  // same statement. Unknown partner: ErrNotFound.
  core::Result<SupplierToken> GenerateToken(int64_t tenant_id, int64_t partner_id, int valid_days);
  // The token's row while it is unexpired and its partner is a live supplier; otherwise
  // ErrUnauthorized ("invalid or expired token").
  core::Result<SupplierToken> ValidateToken(std::string_view token);
  core::Status RevokeToken(int64_t tenant_id, int64_t partner_id);

  core::Result<OrderPage> ListOrders(int64_t tenant_id, int64_t partner_id, int page, int page_size);
  core::Result<std::vector<SupplierOrderLine>> GetOrderDetail(int64_t tenant_id, int64_t partner_id,
                                                              std::string_view doc_no);
  // Appends the shipped mark once, to an audited purchase order or receipt of the supplier that has not
  // been confirmed yet; anything else is ErrBadRequest.
  core::Status ConfirmShipment(int64_t tenant_id, int64_t partner_id, std::string_view doc_no);

 private:
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<repo::SyncTracker> sync_;
  const core::Clock& clock_;
};

// Lower-case hexadecimal SHA-256 of a token, the form the table keeps.
std::string HashToken(std::string_view token);

// Removes every token of a partner (the partner is being deleted).
core::Status RevokePartnerTokens(db::Executor& ex, int64_t tenant_id, int64_t partner_id);

}  // namespace norla::service::supplier
