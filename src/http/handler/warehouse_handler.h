#pragma once

// Warehouses and payment methods. The handler holds the repository set and no per-request state.

#include "core/clock.h"
#include "http/context.h"
#include "repo/repos.h"

namespace norla::http::handler {

class WarehouseHandler {
 public:
  explicit WarehouseHandler(repo::Repos repos, const core::Clock& clock = core::SystemClock())
      : repos_(std::move(repos)), clock_(clock) {}

  void ListWarehouses(Context& c);
  void CreateWarehouse(Context& c);
  void UpdateWarehouse(Context& c);
  void DeleteWarehouse(Context& c);

  void ListPaymentMethods(Context& c);
  void CreatePaymentMethod(Context& c);
  void UpdatePaymentMethod(Context& c);
  void DeletePaymentMethod(Context& c);

 private:
  repo::SyncTracker& tracker() const { return *repos_.sync; }

  repo::Repos repos_;
  const core::Clock& clock_;
};

}  // namespace norla::http::handler
