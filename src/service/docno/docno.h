#pragma once

// Document numbers: type + local date (yyyymmdd) + device + a daily sequence of at least four digits,
// e.g. CR2026011300010001. One counter per tenant, type, local day and device lives in the store.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"

namespace norla::repo {
class DocSequenceRepo;
}

namespace norla::service::docno {

class Service {
 public:
  // The clock gives the local date of the numbers; it must outlive the service.
  Service(std::shared_ptr<repo::DocSequenceRepo> seq_repo, std::string device_id,
          const core::Clock& clock = core::SystemClock());

  // The number the next document of the type would get today, without using it up.
  core::Result<std::string> Preview(int64_t tenant_id, std::string_view doc_type) const;
  // Uses the next number up and returns it. A number once confirmed is never handed out again, even
  // when the caller then fails to write its record. Failures read "next seq: ...".
  core::Result<std::string> Confirm(int64_t tenant_id, std::string_view doc_type) const;

  const std::string& device_id() const { return device_id_; }

  // "%s%s%s%04d" of the four parts.
  static std::string Format(std::string_view doc_type, std::string_view date_key, std::string_view device_id,
                            int64_t seq);

 private:
  std::string DateKey() const;

  std::shared_ptr<repo::DocSequenceRepo> seq_repo_;
  std::string device_id_;
  const core::Clock& clock_;
};

}  // namespace norla::service::docno
