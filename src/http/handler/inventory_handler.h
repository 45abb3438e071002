#pragma once

// The two read-only stock screens: current stock per warehouse and product, and the movement ledger,
// each row with the display names of its product and warehouse.

#include <memory>

#include "http/context.h"

namespace norla::repo {
struct Repos;
}
namespace norla::service::inventory {
class StockQueries;
}

namespace norla::http::handler {

class InventoryHandler {
 public:
  explicit InventoryHandler(const repo::Repos& repos);

  void ListStock(Context& c);
  void ListStockLog(Context& c);

 private:
  std::shared_ptr<service::inventory::StockQueries> stock_;
};

}  // namespace norla::http::handler
