#pragma once

// Retail prices tied to purchase prices: after an audited purchase receipt (CR), with
// pricing.flat_purchase_sell on, each received product's retail price becomes the price paid; and the
// newest price paid for a product on an audited receipt.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/fields.h"
#include "core/result.h"

namespace norla::db {
class Database;
}
namespace norla::repo {
class DocHeaderRepo;
class DocLineRepo;
}  // namespace norla::repo
namespace norla::service::settings {
class Service;
}

namespace norla::service::pricing {

struct LastPurchasePrice {
  int64_t product_id = 0;
  int64_t warehouse_id = 0;
  double cost_price = 0;  // the price paid on the receipt line
  std::string doc_no;
  std::string created_at;
  bool found = false;
};
NORLA_FIELDS(LastPurchasePrice, product_id, warehouse_id, cost_price, doc_no, created_at, found)

class Service {
 public:
  Service(std::shared_ptr<db::Database> db, std::shared_ptr<settings::Service> settings,
          std::shared_ptr<repo::DocHeaderRepo> header_repo, std::shared_ptr<repo::DocLineRepo> line_repo,
          const core::Clock& clock = core::SystemClock());

  // Run after a successful audit. Acts only on CR with the setting on; every failure is logged and
  // leaves all prices of the receipt as they were.
  void SyncOnAuditCR(int64_t tenant_id, std::string_view doc_no);
  // warehouse_id 0 or less: any warehouse. Finding nothing is not an error (found false).
  core::Result<LastPurchasePrice> GetLastPurchasePrice(int64_t tenant_id, int64_t product_id,
                                                       int64_t warehouse_id);

 private:
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<settings::Service> settings_;
  std::shared_ptr<repo::DocHeaderRepo> header_repo_;
  std::shared_ptr<repo::DocLineRepo> line_repo_;
  const core::Clock& clock_;
};

}  // namespace norla::service::pricing
