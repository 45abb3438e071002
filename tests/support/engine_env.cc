// Linked into every test program: a run for the MySQL engine without a server skips every test with
// a message, instead of failing on the first fixture.

#include <gtest/gtest.h>

#include "temp_db.h"

namespace {

class EngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (norla::testing::TestDriver() == "mysql" && norla::testing::TestMysqlDsn().empty()) {
      GTEST_SKIP() << "NORLA_TEST_DRIVER=mysql but no MariaDB/MySQL server: NORLA_TEST_MYSQL_DSN is not set "
                      "(scripts/test.sh starts one with scripts/mariadb-test-server.sh)";
    }
  }
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

}  // namespace
