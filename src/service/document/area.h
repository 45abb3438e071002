#pragma once

// The services of the documents and stock area, built once per process and shared: the numbering
// service (also the finance area's), the document service, the sales settings, the stock engine (also
// the stocktake's adjustment engine) and the pricing service.

#include <memory>

namespace norla::repo {
struct Repos;
}
namespace norla::service::docno {
class Service;
}
namespace norla::service::settings {
class Service;
}
namespace norla::service::inventory {
class Engine;
}
namespace norla::service::pricing {
class Service;
}

namespace norla::service::document {

class Service;

struct AreaServices {
  std::shared_ptr<docno::Service> docno;
  std::shared_ptr<Service> documents;
  std::shared_ptr<settings::Service> settings;
  std::shared_ptr<inventory::Engine> engine;
  std::shared_ptr<pricing::Service> pricing;
};

// Over the set's stores, with its change tracker (install the change-log writer on the set first) and
// the device code "0001".
AreaServices BuildAreaServices(const repo::Repos& repos);

}  // namespace norla::service::document
