#pragma once

// The business documents of every type over HTTP: create, change, read, delete, list, audit, unaudit,
// void and the next-number preview. The handler holds no state of its own.

#include <memory>

#include "http/context.h"

namespace norla::service::document {
class Service;
}
namespace norla::service::inventory {
class Engine;
}
namespace norla::service::pricing {
class Service;
}

namespace norla::http::handler {

class DocumentHandler {
 public:
  // `pricing` may be null: audits then take over no prices.
  DocumentHandler(std::shared_ptr<service::document::Service> docs,
                  std::shared_ptr<service::inventory::Engine> engine,
                  std::shared_ptr<service::pricing::Service> pricing)
      : docs_(std::move(docs)), engine_(std::move(engine)), pricing_(std::move(pricing)) {}

  void ListDocuments(Context& c);
  void CreateDocument(Context& c);
  void GetDocument(Context& c);
  void UpdateDocument(Context& c);
  void DeleteDocument(Context& c);
  void AuditDocument(Context& c);
  void UnauditDocument(Context& c);
  void VoidDocument(Context& c);
  void PreviewDocNo(Context& c);

 private:
  std::shared_ptr<service::document::Service> docs_;
  std::shared_ptr<service::inventory::Engine> engine_;
  std::shared_ptr<service::pricing::Service> pricing_;
};

}  // namespace norla::http::handler
