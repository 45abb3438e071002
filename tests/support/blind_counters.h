#pragma once

// The real number counters, blind to the numbers the tenant holds: as when another writer (a device's
// upload, a second server program) stores a number between its draw and the write that uses it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "repo/document_repo.h"

namespace norla::testing {

class BlindCounters : public repo::DocSequenceRepo {
 public:
  explicit BlindCounters(std::shared_ptr<repo::DocSequenceRepo> real) : real_(std::move(real)) {}
  core::Result<int64_t> CurrentSeq(int64_t t, std::string_view type, std::string_view date,
                                   std::string_view device) override {
    return real_->CurrentSeq(t, type, date, device);
  }
  core::Result<int64_t> NextSeq(int64_t t, std::string_view type, std::string_view date,
                                std::string_view device) override {
    return real_->NextSeq(t, type, date, device);
  }
  core::Result<int64_t> NextSeq(db::Executor& ex, int64_t t, std::string_view type, std::string_view date,
                                std::string_view device) override {
    return real_->NextSeq(ex, t, type, date, device);
  }
  core::Result<int64_t> NextSeqPast(db::Executor& ex, int64_t t, std::string_view type, std::string_view date,
                                    std::string_view device, int64_t past) override {
    return real_->NextSeqPast(ex, t, type, date, device, past);
  }
  core::Result<bool> Holds(db::Executor&, int64_t, repo::NumberHolder, std::string_view) override {
    return false;
  }
  core::Result<std::string> HighestHeld(db::Executor&, int64_t, repo::NumberHolder, std::string_view,
                                        std::string_view) override {
    return std::string();
  }

 private:
  std::shared_ptr<repo::DocSequenceRepo> real_;
};

}  // namespace norla::testing
