// Scale frames by protocol, price rounding, and the readings kept per tenant.
#include "service/scale/scale.h"

#include <gtest/gtest.h>

#include <string>

namespace norla::service::scale {
namespace {

// One frame and the answer expected from SimulateWeight. A row with an error text is compared by
// that text alone, so its weight, unit and stable values are fillers.
struct FrameCase {
  int64_t protocol;  // 0: none configured
  std::string frame;
  double weight;
  std::string unit;
  bool stable;
  std::string error;  // empty when the frame reads
};

TEST(ScaleTest, FramesByProtocol) {
  // With no protocol the first word is the number and the second the unit, so "1e3 g extra" reads
  // as 1000 g. "ST,GS,1.0kg" has no spaces, so all of it is tried as the number and refused.
  // Protocols 1 and 2 take the third comma field instead: "+001.250kg" splits into 1.25 and kg,
  // and a missing unit becomes kg. There the sign is dropped, and stable needs an exact upper-case
  // "ST".
  const FrameCase cases[] = {
      {0, "1.234 KG", 1.234, "kg", true, ""},
      {0, "  -0.2  ", -0.2, "kg", true, ""},
      {0, "abc 1", 0, "", false, "invalid weight: abc"},
      {0, "   ", 0, "", false, "empty scale data"},
      {0, "ST,GS,1.0kg", 0, "", false, "invalid weight: ST,GS,1.0kg"},
      {3, "ST,GS,1.0kg", 0, "", false, "invalid weight: ST,GS,1.0kg"},
      {0, "1e3 g extra", 1000, "g", true, ""},
      {0, "inf", 0, "", false, "invalid weight: inf"},
      {0, "0x10", 0, "", false, "invalid weight: 0x10"},
      {1, "ST,GS,+001.250kg", 1.25, "kg", true, ""},
      {1, "US,GS,-0.5 lb", 0.5, "lb", false, ""},
      {1, "ST,NT,500g", 500, "g", true, ""},
      {1, "ST,GS,1.5", 1.5, "kg", true, ""},
      {1, "ST,GS, 1.5 KG", 1.5, "kg", true, ""},
      {1, "st,GS,1", 1, "kg", false, ""},
      {2, "ST,GS,2oz,extra", 2, "oz", true, ""},
      {1, "ST,GS", 0, "", false, "invalid CAS data: ST,GS"},
      {1, "ST,GS,kg", 0, "", false, "invalid CAS weight: kg"},
  };
  for (const auto& c : cases) {
    // A new service per row keeps a protocol configured by one row from reaching the next, which
    // may rely on having none.
    Service svc;
    if (c.protocol != 0) svc.Configure(1, Config{"COM1", 9600, c.protocol});
    auto r = svc.SimulateWeight(1, c.frame);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.frame;
      EXPECT_EQ(r.error().Text(), c.error) << c.frame;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.frame << ": " << r.error().Text();
    EXPECT_DOUBLE_EQ(r->weight, c.weight) << c.frame;
    EXPECT_EQ(r->unit, c.unit) << c.frame;
    EXPECT_EQ(r->stable, c.stable) << c.frame;
  }
}

TEST(ScaleTest, PriceRoundsToCentsHalvesUp) {
  struct Case {
    double weight, unit_price, price;
    // 1.255 x 12.8 is 16.064 and drops to 16.06, while 0.5 x 9.99 is 4.995 and rises to 5.00. A
    // zero weight is refused like a negative one.
    std::string error;
  } cases[] = {
      {1.255, 12.8, 16.06, ""},
      {0.5, 9.99, 5.00, ""},
      {0.35, 10, 3.5, ""},
      {2, 0.125, 0.25, ""},
      {0, 10, 0, "invalid weight: 0.000"},
      {-0.5, 10, 0, "invalid weight: -0.500"},
      {1, -1, 0, "invalid unit price: -1.00"},
  };
  for (const auto& c : cases) {
    auto p = CalculatePrice(c.weight, c.unit_price);
    if (!c.error.empty()) {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(p.ok());
    EXPECT_DOUBLE_EQ(*p, c.price) << c.weight << " x " << c.unit_price;
  }
}

TEST(ScaleTest, ReadingsAreKeptPerTenantAndSurviveFailedFrames) {
  Service svc;
  EXPECT_FALSE(svc.GetLastReading(1).has_value());
  EXPECT_FALSE(svc.IsConnected(1));
  svc.Configure(1, Config{"", 0, kCAS});
  ASSERT_TRUE(svc.SimulateWeight(1, "ST,GS,0.350kg").ok());
  // The short frame fails under the configured protocol and must leave the earlier 0.35 in place.
  EXPECT_FALSE(svc.SimulateWeight(1, "ST,GS").ok());
  ASSERT_TRUE(svc.GetLastReading(1).has_value());
  EXPECT_DOUBLE_EQ(svc.GetLastReading(1)->weight, 0.35);
  // Another shop neither sees that reading nor shares the protocol.
  EXPECT_FALSE(svc.GetLastReading(2).has_value());
  EXPECT_FALSE(svc.SimulateWeight(2, "ST,GS,1kg").ok());
  ASSERT_TRUE(svc.SimulateWeight(2, "2.5").ok());
  EXPECT_DOUBLE_EQ(svc.GetLastReading(1)->weight, 0.35);
}

}  // namespace
}  // namespace norla::service::scale
