// Linked into every test program. In a run for the MySQL engine that names no server, each test is
// marked skipped as it starts, with the reason: GoogleTest then counts it as skipped and prints
// "[  SKIPPED ]" for it, which is what ctest counts as a skip (gtest_discover_tests sets that pattern).
// A skip of the whole program in a global environment would run no test and still end with PASSED,
// which ctest counts as passed. GoogleTest builds a test's fixture before it looks whether the test is
// skipped, so in such a run TempDb builds the fixture's database on SQLite (temp_db.h).

#include <gtest/gtest.h>

#include "temp_db.h"

namespace {

class SkipMysqlRunWithoutServer : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo& /*test*/) override {
    if (norla::testing::MysqlRunWithoutServer()) {
      GTEST_SKIP() << "a MariaDB/MySQL run (NORLA_TEST_DRIVER=mysql) without a server: NORLA_TEST_MYSQL_DSN "
                      "is not set (scripts/mariadb-test-server.sh starts one)";
    }
  }
};

// After the default printer, which then prints the test's start before the skip.
const bool kListening = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SkipMysqlRunWithoutServer);
  return true;
}();

}  // namespace
