#pragma once

// The two read-only stock screens: current stock per warehouse and product, and the movement ledger,
// each row with the display names of its product and warehouse.

#include "http/context.h"
#include "repo/repos.h"

namespace norla::http::handler {

class InventoryHandler {
 public:
  explicit InventoryHandler(repo::Repos repos) : repos_(std::move(repos)) {}

  void ListStock(Context& c);
  void ListStockLog(Context& c);

 private:
  repo::Repos repos_;
};

}  // namespace norla::http::handler
