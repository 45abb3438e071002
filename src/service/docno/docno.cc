#include "service/docno/docno.h"

#include <fmt/format.h>

#include "repo/document_repo.h"

namespace norla::service::docno {

Service::Service(std::shared_ptr<repo::DocSequenceRepo> seq_repo, std::string device_id,
                 const core::Clock& clock)
    : seq_repo_(std::move(seq_repo)), device_id_(std::move(device_id)), clock_(clock) {}

std::string Service::Format(std::string_view doc_type, std::string_view date_key, std::string_view device_id,
                            int64_t seq) {
  return fmt::format("{}{}{}{:04d}", doc_type, date_key, device_id, seq);
}

std::string Service::DateKey() const { return core::FormatLocal(clock_.Now(), "%Y%m%d"); }

core::Result<std::string> Service::Preview(int64_t tenant_id, std::string_view doc_type) const {
  std::string date_key = DateKey();
  NORLA_ASSIGN_OR_RETURN(int64_t current, seq_repo_->CurrentSeq(tenant_id, doc_type, date_key, device_id_));
  return Format(doc_type, date_key, device_id_, current + 1);
}

core::Result<std::string> Service::Confirm(int64_t tenant_id, std::string_view doc_type) const {
  std::string date_key = DateKey();
  auto next = seq_repo_->NextSeq(tenant_id, doc_type, date_key, device_id_);
  if (!next.ok()) return next.error().Context("next seq");
  return Format(doc_type, date_key, device_id_, *next);
}

}  // namespace norla::service::docno
