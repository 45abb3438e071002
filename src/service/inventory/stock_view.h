#pragma once

// The two read-only stock screens: current stock per warehouse and product, and the movement ledger,
// each row with the display names of its product and warehouse. The name look-ups decorate rows and
// never fail the read: what they cannot read is left empty.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "core/types.h"
#include "model/stock.h"
#include "repo/common.h"
#include "repo/stock_repo.h"

namespace norla::repo {
class ProductRepo;
class UnitRepo;
class WarehouseRepo;
struct Repos;
}  // namespace norla::repo

namespace norla::service::inventory {

// Warehouse, product, document number and local-date bounds of a ledger read (0 or empty: no filter).
using StockLogFilter = repo::StockLogFilter;

// A stock row with what the screen shows beside it. Empty texts are names that were not found.
struct StockView {
  model::InvStock stock;
  std::string product_name;
  std::string product_code;
  std::string unit_name;
  double min_stock = 0;  // the product's; 0 when the product was not found
  std::string warehouse_name;
  // The ledger's newest stamp (UTC) for the warehouse and product; none when it could not be read.
  std::optional<std::string> last_moved_at;
};

struct StockLogView {
  model::InvStockLog log;
  std::string product_name;
  std::string product_code;
  std::string warehouse_name;
};

class StockQueries {
 public:
  // Over the set's stock, stock-log, product, unit and warehouse stores.
  explicit StockQueries(const repo::Repos& repos);

  // warehouse_id and product_id of 0 filter nothing.
  core::Result<repo::Paged<StockView>> ListStock(int64_t tenant_id, int64_t warehouse_id, int64_t product_id,
                                                 core::PageQuery& q);
  core::Result<repo::Paged<StockLogView>> ListStockLog(int64_t tenant_id, core::PageQuery& q,
                                                       const StockLogFilter& f);

 private:
  std::shared_ptr<repo::InvStockRepo> stock_;
  std::shared_ptr<repo::InvStockLogRepo> log_;
  std::shared_ptr<repo::ProductRepo> products_;
  std::shared_ptr<repo::UnitRepo> units_;
  std::shared_ptr<repo::WarehouseRepo> warehouses_;
};

}  // namespace norla::service::inventory
