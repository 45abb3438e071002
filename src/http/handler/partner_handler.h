#pragma once

// Partners (customers and suppliers) with their categories, contacts and addresses: binding and
// answers over the partner service; no per-request state.

#include <memory>

#include "http/context.h"

namespace norla::service::masterdata {
class PartnerService;
}

namespace norla::http::handler {

class PartnerHandler {
 public:
  explicit PartnerHandler(std::shared_ptr<service::masterdata::PartnerService> svc) : svc_(std::move(svc)) {}

  void ListPartners(Context& c);
  void SearchPartners(Context& c);
  void GetPartner(Context& c);
  void CreatePartner(Context& c);
  void UpdatePartner(Context& c);
  void DeletePartner(Context& c);

  void ListPartnerCategories(Context& c);
  void CreatePartnerCategory(Context& c);
  void UpdatePartnerCategory(Context& c);
  void DeletePartnerCategory(Context& c);

  void ListContacts(Context& c);
  void CreateContact(Context& c);
  void UpdateContact(Context& c);
  void DeleteContact(Context& c);

  void ListAddresses(Context& c);
  void CreateAddress(Context& c);
  void UpdateAddress(Context& c);
  void DeleteAddress(Context& c);

 private:
  std::shared_ptr<service::masterdata::PartnerService> svc_;
};

}  // namespace norla::http::handler
