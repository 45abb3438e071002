#pragma once

// Replenishment suggestions of one warehouse, their summary, and the tenant's analysis settings.

#include <memory>

#include "http/context.h"

namespace norla::service::replenish {
class Service;
}

namespace norla::http::handler {

class ReplenishHandler {
 public:
  explicit ReplenishHandler(std::shared_ptr<service::replenish::Service> svc) : svc_(std::move(svc)) {}

  void Analyze(Context& c);
  void Summary(Context& c);
  void UpdateConfig(Context& c);

 private:
  std::shared_ptr<service::replenish::Service> svc_;
};

}  // namespace norla::http::handler
