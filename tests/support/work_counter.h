#pragma once

// Counts the work a database does, not time, so that a test's figure is the same on every run.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>

#include "db/db.h"

namespace norla::testing {

// The work the database does for the statements run between Start and Stop on one connection's worth of
// handle: SQLite's virtual-machine steps on the writer (every statement of a write transaction runs
// there), MariaDB's handler reads of the one session a pool of one connection keeps. Both count rows
// touched, not time, so the figure is the same on every run.
class WorkCounter {
 public:
  // `reads`: the handler counters summed on MariaDB (HANDLER_READ_RND_NEXT alone counts the rows read by
  // walking a table or a temporary one rather than seeking an index).
  explicit WorkCounter(db::Database& db, bool mysql, const char* reads = "HANDLER_READ%")
      : db_(db), mysql_(mysql), reads_(reads) {}

  void Start() {
    if (mysql_) {
      start_ = Read();
      return;
    }
    steps_ = 0;
    ASSERT_TRUE(db_.WithNativeWriter([&](sqlite3* h) -> core::Status {
                     sqlite3_progress_handler(h, 1, &WorkCounter::OnStep, &steps_);
                     return core::Ok();
                   })
                    .ok());
  }
  int64_t Stop() {
    if (mysql_) return Read() - start_;
    EXPECT_TRUE(db_.WithNativeWriter([&](sqlite3* h) -> core::Status {
                     sqlite3_progress_handler(h, 0, nullptr, nullptr);
                     return core::Ok();
                   })
                    .ok());
    return steps_;
  }

 private:
  static int OnStep(void* n) {
    ++*static_cast<int64_t*>(n);
    return 0;
  }
  int64_t Read() {
    auto n = db_.Get<double>(
        "SELECT SUM(VARIABLE_VALUE) FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME LIKE :v",
        {{"v", reads_}});
    EXPECT_TRUE(n.ok()) << (n.ok() ? "" : n.error().Text());
    return n.ok() ? static_cast<int64_t>(*n) : 0;
  }

  db::Database& db_;
  bool mysql_;
  const char* reads_;
  int64_t steps_ = 0;
  int64_t start_ = 0;
};

}  // namespace norla::testing
