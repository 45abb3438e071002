#pragma once

// Partners (customers and suppliers) with their categories, contacts and addresses. The handler holds
// the repository set and no per-request state.

#include "http/context.h"
#include "repo/repos.h"

namespace norla::http::handler {

class PartnerHandler {
 public:
  explicit PartnerHandler(repo::Repos repos) : repos_(std::move(repos)) {}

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
  repo::SyncTracker& tracker() const { return *repos_.sync; }
  // Copy the partner's default contact / address onto the partner record.
  void SyncDefaultContact(int64_t tenant_id, int64_t partner_id);
  void SyncDefaultAddress(int64_t tenant_id, int64_t partner_id);

  repo::Repos repos_;
};

}  // namespace norla::http::handler
