// Audit rows kept on disk while the database refused them: what a run that ended while keeping one left
// under its temporary name is written like the rows it had finished keeping, on both engines.

#include "service/admin/audit_outbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/json.h"
#include "model/identity.h"
#include "repo/repos.h"
#include "support/temp_db.h"
#include "support/temp_dir.h"

namespace norla::service::admin {
namespace {

namespace fs = std::filesystem;

std::string Name(int64_t id) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%020lld", static_cast<long long>(id));
  return std::string(buf) + ".json";
}

model::AuditLog Row(int64_t id, const std::string& detail) {
  model::AuditLog row;
  row.id = id;
  row.tenant_id = 1;
  row.username = core::NullString(std::string("admin"));
  row.action = "POST";
  row.module = core::NullString(std::string("brands"));
  row.detail = core::NullString(detail);
  row.created_at = "2024-05-01 10:00:00";
  return row;
}

TEST(AuditOutboxTest, RowsAnEndedRunWasKeepingAreWrittenAndPartialOnesSetAside) {
  testing::TempDb tdb;
  auto repos = repo::NewRepos(tdb.driver(), tdb.db());
  ASSERT_TRUE(repos.ok()) << repos.error().Text();
  testing::TempDir dir("norla-audit-outbox");
  const auto text = [](const model::AuditLog& row) { return core::ToJson(row).dump(); };
  const auto put = [&](const std::string& name, const std::string& content) {
    std::ofstream(dir.path() / name, std::ios::binary) << content;
  };

  struct Case {
    const char* name;
    int64_t id;
    std::string file;     // the name the ended run left
    std::string content;  // what it holds
    bool kept_too;        // the kept file was renamed in place already
    bool written;
  };
  const std::string whole = text(Row(7100000000001, "半途牌一"));
  const Case cases[] = {
      {"whole, under its temporary name", 7100000000001, "." + Name(7100000000001) + ".tmp", whole, false,
       true},
      {"cut short", 7100000000002, "." + Name(7100000000002) + ".tmp",
       text(Row(7100000000002, "半途牌二")).substr(0, 40), false, false},
      {"empty", 7100000000003, "." + Name(7100000000003) + ".tmp", "", false, false},
      {"renamed already", 7100000000004, "." + Name(7100000000004) + ".tmp",
       text(Row(7100000000004, "半途牌四")), true, true},
      {"finished keeping", 7100000000005, Name(7100000000005), text(Row(7100000000005, "半途牌五")), false,
       true},
  };
  for (const auto& c : cases) {
    put(c.file, c.content);
    if (c.kept_too) put(Name(c.id), c.content);
  }

  AuditOutbox outbox(dir.path(), repos->audit_log);
  EXPECT_EQ(outbox.RecoverInterrupted(), 1u);
  ASSERT_TRUE(outbox.Replay().ok());
  EXPECT_EQ(outbox.Pending(), 0u);
  for (const auto& c : cases) {
    const int64_t rows =
        *tdb->Get<int64_t>("SELECT COUNT(*) FROM sys_audit_log WHERE id = :id", {{"id", c.id}});
    EXPECT_EQ(rows, c.written ? 1 : 0) << c.name;
    EXPECT_FALSE(fs::exists(dir.path() / c.file) && c.file.ends_with(".tmp")) << c.name;
    // A partial row stays on disk, aside, for whoever looks into what was lost.
    EXPECT_EQ(fs::exists(dir.path() / (c.file.substr(1) + ".bad")), !c.written) << c.name;
  }
  // A second start finds nothing more to take back.
  EXPECT_EQ(outbox.RecoverInterrupted(), 0u);
}

}  // namespace
}  // namespace norla::service::admin
