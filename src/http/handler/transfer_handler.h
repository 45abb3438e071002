#pragma once

// Products and partners in and out as CSV files, and the bulk back-fill of the names' pinyin initials,
// over the transfer service. Exports stream page by page; imports read the whole file (at most 10 MiB).

#include <cstddef>
#include <memory>

#include "http/body.h"
#include "http/context.h"

namespace norla::service::masterdata {
class TransferService;
}

namespace norla::http::handler {

// The most an import file may hold, and the route's own body limit that carries it with its form.
inline constexpr size_t kImportFileLimit = size_t{10} << 20;
BodyLimit ImportBodyLimit();

class TransferHandler {
 public:
  explicit TransferHandler(std::shared_ptr<service::masterdata::TransferService> svc)
      : svc_(std::move(svc)) {}

  void ExportProducts(Context& c);
  void ImportProducts(Context& c);
  void BackfillPinyin(Context& c);
  void ExportPartners(Context& c);
  void ImportPartners(Context& c);

 private:
  std::shared_ptr<service::masterdata::TransferService> svc_;
};

}  // namespace norla::http::handler
