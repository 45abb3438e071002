#include <gtest/gtest.h>

#include "doc_fixture.h"

namespace norla::testing {
namespace {

using service::docno::Service;

TEST(DocNumberFormat, PadsToFourDigitsAndGrowsBeyond) {
  struct Case {
    int64_t seq;
    const char* want;
  } cases[] = {
      {1, "CR2026011300010001"},
      {42, "CR2026011300010042"},
      {9999, "CR2026011300019999"},
      {10000, "CR20260113000110000"},
  };
  for (const auto& c : cases) EXPECT_EQ(Service::Format("CR", "20260113", "0001", c.seq), c.want) << c.seq;
}

TEST(DocNumbering, PreviewShowsWithoutUsingUp) {
  DocFixture f;
  auto p1 = f.docno->Preview(1, "CR");
  auto p2 = f.docno->Preview(1, "CR");
  auto c = f.docno->Confirm(1, "CR");
  auto p3 = f.docno->Preview(1, "CR");
  ASSERT_TRUE(p1.ok() && p2.ok() && c.ok() && p3.ok());
  EXPECT_EQ(*p1, "CR2026011300010001");
  EXPECT_EQ(*p2, *p1);
  EXPECT_EQ(*c, *p1);
  EXPECT_EQ(*p3, "CR2026011300010002");
}

TEST(DocNumbering, TenantsTypesAndLocalDaysCountApart) {
  DocFixture f;
  EXPECT_EQ(*f.docno->Confirm(1, "CR"), "CR2026011300010001");
  EXPECT_EQ(*f.docno->Confirm(1, "CR"), "CR2026011300010002");
  EXPECT_EQ(*f.docno->Confirm(1, "CT"), "CT2026011300010001");
  EXPECT_EQ(*f.docno->Confirm(2, "CR"), "CR2026011300010001");
  // 23:59:59 local is still the 13th; one second later the counter starts again on the 14th.
  core::TimePoint t;
  ASSERT_TRUE(core::ParseLocal("2026-01-13 23:59:59", t));
  f.clock.Set(t);
  EXPECT_EQ(*f.docno->Confirm(1, "CR"), "CR2026011300010003");
  f.clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(*f.docno->Preview(1, "CR"), "CR2026011400010001");
  EXPECT_EQ(*f.docno->Confirm(1, "CR"), "CR2026011400010001");
}

class FailingSeq : public repo::DocSequenceRepo {
 public:
  core::Result<int64_t> CurrentSeq(int64_t, std::string_view, std::string_view, std::string_view) override {
    return core::Error::Internal("database is closed");
  }
  core::Result<int64_t> NextSeq(int64_t, std::string_view, std::string_view, std::string_view) override {
    return core::Error::Busy("database is locked");
  }
  core::Result<int64_t> NextSeq(db::Executor&, int64_t, std::string_view, std::string_view,
                                std::string_view) override {
    return core::Error::Busy("database is locked");
  }
};

TEST(DocNumbering, StoreFailureIsWrappedAndGivesNoNumber) {
  Service svc(std::make_shared<FailingSeq>(), "0001");
  auto c = svc.Confirm(1, "CR");
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Text().starts_with("next seq: ")) << c.error().Text();
  EXPECT_EQ(c.error().kind(), core::ErrorKind::kBusy);
  auto p = svc.Preview(1, "CR");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Text(), "database is closed");
}

}  // namespace
}  // namespace norla::testing
