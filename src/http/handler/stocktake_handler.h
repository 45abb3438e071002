#pragma once

// The count-sheet endpoints under /inventory/stocktake.

#include <memory>

#include "http/context.h"
#include "http/router.h"
#include "service/document/area.h"

namespace norla::repo {
struct Repos;
}

namespace norla::service::inventory {
class StocktakeService;
}

namespace norla::http::handler {

using DocumentServices = service::document::AreaServices;

class StocktakeHandler {
 public:
  explicit StocktakeHandler(std::shared_ptr<service::inventory::StocktakeService> svc)
      : svc_(std::move(svc)) {}

  void Create(Context& c);
  void List(Context& c);
  void GetDetail(Context& c);
  void UpdateLine(Context& c);
  void BatchUpdateLines(Context& c);
  void Finalize(Context& c);
  void DiffReport(Context& c);

 private:
  std::shared_ptr<service::inventory::StocktakeService> svc_;
};

// Builds the stocktake service over the count-sheet stores, the document service and the stock engine,
// and registers its seven routes on the tenant group.
void RegisterStocktakeRoutes(RouteGroup& tenant, const repo::Repos& repos, const DocumentServices& services);

}  // namespace norla::http::handler
