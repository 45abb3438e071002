// The paged reads every list of the stores is built on: a page never stands beside a total that
// could not be counted.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/types.h"
#include "db/db.h"
#include "repo/store/finance_page.h"
#include "repo/store/store_helpers.h"
#include "support/temp_db.h"

namespace norla::repo::store {
namespace {

// The condition names :limit, which only the page's statement binds: the count fails alone, as a
// count that meets a lost connection or a lock-wait time-out does.
TEST(PagedReadTest, AFailedCountFailsTheRead) {
  testing::TempDb tdb;
  ASSERT_TRUE(tdb->Exec("INSERT INTO md_warehouse (id, tenant_id, warehouse_code, warehouse_name) "
                        "VALUES (501, 9, 'W1', 'main'), (502, 9, 'W2', 'side')")
                  .ok());
  struct Case {
    const char* name;
    std::function<core::Result<Paged<int64_t>>(std::string_view from_where, core::PageQuery&)> read;
  };
  const Case cases[] = {
      {"ReadPage",
       [&](std::string_view from_where, core::PageQuery& q) {
         return ReadPage<int64_t>(*tdb, "SELECT id ", from_where, "id", {{"t", int64_t{9}}}, q);
       }},
      {"ReadPageAsGiven",
       [&](std::string_view from_where, core::PageQuery& q) {
         return ReadPageAsGiven<int64_t>(*tdb, from_where, "id", {{"t", int64_t{9}}}, q);
       }},
  };
  for (const auto& c : cases) {
    core::PageQuery q;
    auto whole = c.read("FROM md_warehouse WHERE tenant_id=:t", q);
    ASSERT_TRUE(whole.ok()) << c.name << ": " << whole.error().Text();
    EXPECT_EQ(whole->total, 2) << c.name;
    EXPECT_EQ(whole->items.size(), 2u) << c.name;

    auto uncounted = c.read("FROM md_warehouse WHERE tenant_id=:t AND :limit > 0", q);
    ASSERT_FALSE(uncounted.ok()) << c.name << ": answered " << uncounted->items.size()
                                 << " rows of a total of " << uncounted->total;
    EXPECT_FALSE(uncounted.error().IsBusiness()) << c.name;  // a server fault: 10005 to the client
  }
}

}  // namespace
}  // namespace norla::repo::store
