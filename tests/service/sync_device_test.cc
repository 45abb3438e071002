#include "service/sync/device.h"

#include <gtest/gtest.h>

#include "repo/repos.h"
#include "support/lost_lease.h"
#include "support/temp_db.h"

namespace norla::service::sync {
namespace {

constexpr int64_t kTenant = 7;

class DeviceServiceTest : public ::testing::Test {
 protected:
  DeviceServiceTest() : repos_(repo::NewRepos(tdb_.db()->driver(), tdb_.db()).value()), svc_(repos_) {}

  testing::TempDb tdb_;
  repo::Repos repos_;
  DeviceService svc_;
};

// Without an identifier node a device is not registered for now (the request edge answers 503), not
// reported as a fault; once a node is held again it registers.
TEST_F(DeviceServiceTest, WithoutAnIdentifierNodeRegistrationWaits) {
  norla::testing::LostLease lease;
  ASSERT_TRUE(lease.Lose().ok());
  auto refused = svc_.Register(kTenant, {"till", "pc"});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().IsUnavailable()) << refused.error().Text();
  ASSERT_TRUE(lease.Regain().ok());
  EXPECT_TRUE(svc_.List(kTenant)->empty());
  auto registered = svc_.Register(kTenant, {"till", ""});
  ASSERT_TRUE(registered.ok()) << registered.error().Text();
  EXPECT_EQ(registered->device_type, "pc");
  EXPECT_EQ(svc_.List(kTenant)->size(), 1u);
}

}  // namespace
}  // namespace norla::service::sync
