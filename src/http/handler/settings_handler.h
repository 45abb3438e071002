#pragma once

// The sales settings and the last purchase price of a product.

#include <memory>

#include "http/context.h"

namespace norla::service::settings {
class Service;
}
namespace norla::service::pricing {
class Service;
}

namespace norla::http::handler {

class SettingsHandler {
 public:
  SettingsHandler(std::shared_ptr<service::settings::Service> settings,
                  std::shared_ptr<service::pricing::Service> pricing)
      : settings_(std::move(settings)), pricing_(std::move(pricing)) {}

  void GetSalesSettings(Context& c);
  // Writes all five settings; a key missing from the body is written as false or empty.
  void UpdateSalesSettings(Context& c);
  void GetLastPurchasePrice(Context& c);

 private:
  std::shared_ptr<service::settings::Service> settings_;
  std::shared_ptr<service::pricing::Service> pricing_;
};

}  // namespace norla::http::handler
