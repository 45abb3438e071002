#pragma once

// One document as a printable page or a workbook, and a list of document headers as a workbook.
// Read-only over the document service.

#include <memory>

#include "core/clock.h"
#include "http/context.h"

namespace norla::service::document {
class Service;
}

namespace norla::http::handler {

class DocumentExportHandler {
 public:
  explicit DocumentExportHandler(std::shared_ptr<service::document::Service> docs,
                                 const core::Clock& clock = core::SystemClock())
      : docs_(std::move(docs)), clock_(clock) {}

  void ExportDocument(Context& c);
  void ExportDocumentList(Context& c);

 private:
  std::shared_ptr<service::document::Service> docs_;
  const core::Clock& clock_;
};

}  // namespace norla::http::handler
