#pragma once

#include <chrono>

#include "core/error.h"
#include "core/idgen.h"
#include "core/result.h"

namespace norla::testing {

// The process's identifier generator as a server program's is once it lost its identifier node's
// lease: every identifier refused for now. The lease is given back (without an end) when the object
// goes, also when an assertion ends the test early.
class LostLease {
 public:
  LostLease() : gen_(core::ProcessIdGenerator()) {}
  ~LostLease() { (void)Regain(); }
  LostLease(const LostLease&) = delete;
  LostLease& operator=(const LostLease&) = delete;

  [[nodiscard]] core::Status Lose() { return gen_.Lease(gen_.node(), std::chrono::steady_clock::time_point{}); }
  [[nodiscard]] core::Status Regain() {
    return gen_.Lease(gen_.node(), std::chrono::steady_clock::time_point::max());
  }

 private:
  core::IdGenerator& gen_;
};

}  // namespace norla::testing
