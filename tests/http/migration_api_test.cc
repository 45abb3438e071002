/*
 * End-to-end tests of the backup and migration endpoints: a server started in the test process is
 * driven over HTTP, and its database is then queried directly. Tenant 21 holds a small linked set
 * of rows that is exported and brought into tenant 22, either as a gzip file through
 * backup/restore or as JSON through migrate/import and migrate sessions. Other cases send refused
 * input and check that the reply is short, that no product rows stay and, where the system allows
 * it, that peak memory stays bounded. Server and test share one process, so the tests' own buffers
 * count in the measured memory, and readings must be taken after large inputs are built.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/bounds.h"
#include "core/json.h"
#include "db/columns.h"
#include "db/migrate.h"
#include "http/body_budget.h"
#include "http/handler/migration_routes.h"
#include "service/migration/tables.h"
#include "support/api_server.h"
#include "support/attachment.h"
#include "support/gzip_pieces.h"

namespace norla::testing {
namespace {

using core::Json;

// Packs text into one gzip member; adding 16 to the window bits makes zlib write the gzip header
// and trailer instead of its own. A single deflate call with Z_FINISH is enough because the output
// buffer is sized from deflateBound, and total_out then gives the true length.
std::string Gzip(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Unpacks one gzip member in 32 KiB pieces. A cut stream ends the loop with Z_BUF_ERROR once no
// progress is possible, and a damaged one with a data error; both yield an empty string, so
// callers check for empty before parsing. An empty payload gives the same result.
std::string Gunzip(const std::string& data) {
  z_stream z{};
  inflateInit2(&z, 16 + MAX_WBITS);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[1 << 15];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof(buf);
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string();
}

constexpr size_t kMiB = size_t{1} << 20;

// The largest text `limit` takes, of `alphabet`'s characters in turn: as many characters as a VARCHAR(n)
// holds; for a text counted in bytes, characters while the next one fits and then ASCII to the last byte.
std::string Fill(core::TextLimit limit, const std::vector<std::string>& alphabet) {
  std::string out;
  size_t chars = 0;
  for (size_t i = 0;; ++i) {
    const std::string& ch = alphabet[i % alphabet.size()];
    // The two limits count differently: bytes ask whether the next character still fits whole,
    // characters ask whether the number is reached. With a byte limit of 10 and characters of 4
    // and 3 bytes in turn, the text stops at 7 bytes, since another 4 would make 11. The alphabet
    // must not be empty, because its size is the divisor above.
    if (limit.bytes ? out.size() + ch.size() > limit.max : chars == limit.max) break;
    out += ch;
    ++chars;
  }
  // Tops up what the last wide character could not fill: 7 of 10 bytes gain three x, so the text
  // ends exactly on the limit without splitting a character.
  if (limit.bytes) out.append(limit.max - out.size(), 'x');
  return out;
}

// A line of /proc/self/status in bytes ("VmHWM", "VmRSS"); -1 when it cannot be read.
int64_t StatusBytes(const std::string& key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // The colon ties the match to the whole key. For a line such as "VmRSS:  2048 kB", stoll skips
    // the blanks and stops at the unit, and 2048 times 1024 gives 2097152 bytes.
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1)) * 1024;
  }
  return -1;
}

// Under a sanitizer the resident size holds its shadow memory and its quarantine of freed blocks, which
// are not the program's: the memory bound is not measured there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Starts the peak (VmHWM) anew from the present resident size.
bool ResetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  // The write is pushed out before the stream is tested; while it sat in the buffer, a refusal by
  // the kernel would not show in the result. A file that cannot be opened also gives false.
  f.flush();
  return static_cast<bool>(f);
}

// Gives each test its own server, a linked data set in tenant 21, and a signed-in SystemBackup
// user in tenants 21 and 22. Tenant 22 starts without any of these rows, which is what lets the
// tests count what an import wrote there.
class MigrationApiTest : public ::testing::Test {
 protected:
  // Routes are registered before the server starts, and the client is made last because it needs
  // the port. A failed insert is fatal, and googletest then does not run the test body, so no test
  // meets a null client_.
  void SetUp() override {
    http::handler::RegisterMigrationRoutes(api_.tenant(), api_.repos());
    api_.Start();
    const char* const rows[] = {
        "INSERT INTO md_category (id, tenant_id, category_name, parent_id) VALUES (2101, 21, '水果', 0)",
        "INSERT INTO md_warehouse (id, tenant_id, warehouse_code, warehouse_name) VALUES (2102, 21, 'W21', "
        "'仓')",
        "INSERT INTO md_product (id, tenant_id, product_code, product_name, category_id) VALUES "
        "(2103, 21, 'A', '苹果 <红> & 甜', 2101)",
        "INSERT INTO md_partner (id, tenant_id, partner_name, partner_type) VALUES (2104, 21, '甲', "
        "'supplier')",
        "INSERT INTO biz_doc_header (id, tenant_id, doc_no, doc_type, doc_date, partner_id, warehouse_id) "
        "VALUES "
        "(2105, 21, 'PO-1', 'PO', '2025-03-14', 2104, 2102)",
        "INSERT INTO biz_doc_line (id, tenant_id, doc_no, line_no, product_id, qty) VALUES "
        "(2106, 21, 'PO-1', 1, 2103, 3)",
    };
    for (const char* sql : rows) ASSERT_TRUE(api_.db().Exec(sql).ok()) << sql;
    boss21_ = api_.SignIn(21, 2190, {"SystemBackup"});
    boss22_ = api_.SignIn(22, 2290, {"SystemBackup"});
    client_ = std::make_unique<httplib::Client>("127.0.0.1", api_.port());
    // The large cases make the server unpack and parse hundreds of MiB, which can outlast the
    // client's default read timeout.
    client_->set_read_timeout(std::chrono::minutes(5));
  }

  httplib::Headers Auth(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

  // Uploads content as a multipart file and returns the parsed reply. The field name can be
  // changed to produce a request that lacks the expected "file" part.
  ApiServer::Reply Restore(const std::string& token, const std::string& filename, const std::string& content,
                           const char* field = "file") {
    httplib::MultipartFormDataItems items = {{field, content, filename, "application/octet-stream"}};
    auto r = client_->Post("/api/v1/backup/restore", Auth(token), items);
    ApiServer::Reply out;
    // Without an answer from the server the default Reply goes back, and the caller's own checks
    // report it.
    if (!r) return out;
    out.status = r->status;
    // Parsing without exceptions turns a body that is not JSON into a discarded value instead of
    // ending the test by a throw.
    out.body = Json::parse(r->body, nullptr, false);
    return out;
  }

  // Returns -1 when the query fails, so a broken query cannot pass for an expected count of 0.
  int64_t Count(const std::string& sql) {
    auto n = api_.db().Get<int64_t>(sql);
    return n.ok() ? *n : -1;
  }

  // Declared before client_ and therefore destroyed after it: the client's connection closes while
  // the server object still exists.
  ApiServer api_{"saas"};
  std::string boss21_, boss22_;
  std::unique_ptr<httplib::Client> client_;
};

// Follows one backup file through three restores: into an empty tenant, into the same tenant
// again, and into the tenant it came from. The last two must fail without leaving a trace.
TEST_F(MigrationApiTest, BackupDownloadsAndRestoresIntoAnotherTenant) {
  auto r = client_->Get("/api/v1/backup/export", Auth(boss21_));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/gzip");
  EXPECT_NE(r->get_header_value("Cache-Control").find("no-store"), std::string::npos);
  const std::string disposition = r->get_header_value("Content-Disposition");
  EXPECT_NE(disposition.find("filename=\"t21_"), std::string::npos) << disposition;
  EXPECT_TRUE(norla::testing::NamesBoth(disposition, "数据备份_t21_", ".json.gz"));
  const std::string text = Gunzip(r->body);
  ASSERT_FALSE(text.empty());
  // Looked for in the raw text, since after parsing an escaped character and a plain one are the
  // same. The seeded product name holds all three characters.
  EXPECT_NE(text.find("\\u003c红\\u003e \\u0026"), std::string::npos);
  const Json doc = Json::parse(text);
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["products"].size(), 1u);

  auto restored = Restore(boss22_, "backup.json.gz", r->body);
  ASSERT_EQ(restored.code(), 0) << restored.body.dump();
  EXPECT_EQ(restored.message(), "还原完成");
  EXPECT_EQ(restored.data()["products"], 1);
  EXPECT_EQ(restored.data()["documents"], 1);
  EXPECT_EQ(restored.data()["tables"]["doc_lines"]["written"], 1);
  // The joins demand that the restored line, its product, its header and its warehouse all belong
  // to tenant 22. A line that kept the source's product id 2103 would find no product there, and
  // the count would be 0.
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM biz_doc_line l JOIN md_product p ON p.id=l.product_id AND p.tenant_id=22 "
            "JOIN biz_doc_header h ON h.doc_no=l.doc_no AND h.tenant_id=22 JOIN md_warehouse w ON "
            "w.id=h.warehouse_id AND w.tenant_id=22 WHERE l.tenant_id=22"),
      1);

  // The same file again: warehouses match, the product code collides and nothing of the second run stays.
  auto again = Restore(boss22_, "backup.json.gz", r->body);
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.code(), 10005);
  EXPECT_EQ(again.message(), "还原失败: import product \"苹果 <红> & 甜\": 商品编码已存在");
  // The category is the witness for the rollback: had the failed run kept its own copy, there
  // would be two.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM md_category WHERE tenant_id=22"), 1);

  // Into the tenant it came from: its warehouse is matched, its product code is taken, and nothing
  // changes.
  auto own = Restore(boss21_, "backup.json.gz", r->body);
  EXPECT_EQ(own.status, 500);
  EXPECT_EQ(own.code(), 10005);
  EXPECT_EQ(own.message(), "还原失败: import product \"苹果 <红> & 甜\": 商品编码已存在");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM md_category WHERE tenant_id=21"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM md_product WHERE tenant_id=21"), 1);
}

// Runs uploads that differ in name, content or form field through the restore route. Two accepted
// cases stand among the refusals to mark the border: an upper-case extension, and gzip data under
// a plain .json name. Both carry the same brand, so restoring it a second time must succeed too.
TEST_F(MigrationApiTest, RestoreRefusals) {
  const std::string good = R"({"version":1,"brands":[{"id":"1","brand_name":"b22"}]})";
  const std::string gz = Gzip(good);
  struct Case {
    const char* name;
    std::string filename;
    std::string content;
    const char* field;
    // The expected code of the reply's envelope; 0 means the file was restored.
    int code;
    std::string message;
  } cases[] = {
      {"no file", "x.json", good, "other", 10001, "未上传备份文件"},
      {"plain JSON under a gzip name", "backup.json.gz", good, "file", 10001,
       "仅支持 .json 或 .json.gz 文件"},
      {"unknown extension", "backup.txt", good, "file", 10001, "仅支持 .json 或 .json.gz 文件"},
      {"upper-case name", "BACKUP.JSON", good, "file", 0, "还原完成"},
      {"gzip found by its content", "data.json", gz, "file", 0, "还原完成"},
      {"no version", "a.json", R"({"brands":null})", "file", 10001, "不支持的备份版本 v0"},
      {"version 2", "a.json", R"({"version":2})", "file", 10001, "不支持的备份版本 v2"},
      {"not JSON", "a.json", "{\"version\":1,", "file", 10001, "JSON 解析失败: "},
      {"bad gzip header", "a.json.gz", std::string("\x1f\x8b\x00\x00garbage", 11), "file", 10001,
       "gzip 解压失败: "},
      {"cut gzip", "a.json.gz", gz.substr(0, gz.size() - 12), "file", 10001, "gzip 读取失败: "},
  };
  for (const auto& c : cases) {
    auto r = Restore(boss22_, c.filename, c.content, c.field);
    EXPECT_EQ(r.code(), c.code) << c.name << ": " << r.body.dump();
    // Compares the start of the message, because the parser's or zlib's own detail may follow the
    // fixed part. The "bad gzip header" and "cut gzip" cases differ in that fixed part: the first
    // fails on the header, while the second has a good header but has lost its 8-byte trailer and
    // 4 bytes before it.
    EXPECT_EQ(r.message().rfind(c.message, 0), 0u) << c.name << ": " << r.message();
  }
}

// Crafted files that would unpack or parse into far more memory than they take on the wire: each is
// refused with 10001 and a short answer, after the server held at most one value of it in memory
// (kPeakBound above what the process held before: the in-process server shares the test's memory).
TEST_F(MigrationApiTest, BombsAreRefusedWithinAMemoryBound) {
  // Measured: 94 MiB at most (texts of 31 MiB: the parser holds one as read and as decoded, each in a
  // buffer that doubles as it grows).
  constexpr int64_t kPeakBound = 144 * kMiB;
  // Large contents are built by repeating these 1 MiB blocks, so the gzip cases need no buffer of
  // the unpacked size in the test process, where it would weigh on the memory readings.
  const std::string mib_a(kMiB, 'a');
  const std::string mib_space(kMiB, ' ');
  struct Case {
    const char* name;
    std::string path;  // backup/restore takes the content as a file; the others as the body
    std::string content;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"a gzip backup of one 600 MiB text", "/api/v1/backup/restore",
                   GzipPieces()
                       .Add(R"({"version":1,"products":[{"product_code":"A","product_name":")")
                       .Add(mib_a, 600)
                       .Add(R"("}]})")
                       .Finish(),
                   "JSON 解析失败: 单个值 超过 32MB"});
  // White space is no value of its own, yet a long run of it has to meet the same limit as a long
  // text.
  cases.push_back({"a gzip backup of 600 MiB of white space", "/api/v1/backup/restore",
                   GzipPieces().Add(R"({"version":1,)").Add(mib_space, 600).Add("}").Finish(),
                   "JSON 解析失败: 单个值 超过 32MB"});
  {
    // Each text of 31 MiB stays under the 32 MB limit for one value, so it is the sum, 20 times 31
    // or 620 MiB, that must trip the 500MB limit on the unpacked file.
    GzipPieces many;
    many.Add(R"({"version":1)");
    for (int i = 0; i < 20; ++i) many.Add(R"(,"x":")").Add(mib_a, 31).Add("\"");
    cases.push_back({"a gzip backup of 620 MiB in texts of 31 MiB", "/api/v1/backup/restore",
                     many.Add("}").Finish(), "备份文件解压后超过 500MB"});
  }
  {
    // The opposite split: no text is longer than 1 MiB, but forty of them in one brand make a row
    // of over 40 MiB. The message names the row, brands[0], rather than a single value.
    GzipPieces wide;
    wide.Add(R"({"version":1,"brands":[{"brand_name":"b")");
    for (int i = 0; i < 40; ++i) wide.Add(",\"k" + std::to_string(i) + "\":\"").Add(mib_a).Add("\"");
    cases.push_back({"a gzip backup with a row of 40 MiB", "/api/v1/backup/restore", wide.Add("}]}").Finish(),
                     "JSON 解析失败: brands[0] 超过 32MB"});
  }
  // The brackets are never closed. The nesting message shows that the parser gave up at the depth
  // limit and not at the missing end.
  cases.push_back({"a gzip backup nested a million deep", "/api/v1/backup/restore",
                   GzipPieces().Add(R"({"version":1,"x":)").Add(std::string(kMiB, '[')).Finish(),
                   "JSON 解析失败: 嵌套超过 64 层"});
  cases.push_back({"a migration document with a 40 MiB text", "/api/v1/migrate/import",
                   R"({"version":1,"products":[{"product_name":")" + std::string(40 * kMiB, 'a') + R"("}]})",
                   "数据格式错误: 单个值 超过 32MB"});
  // At 20 MiB the text is under the value limit, so the refusal has to come from the input ending
  // inside it.
  cases.push_back({"a migration document cut inside a 20 MiB text", "/api/v1/migrate/import",
                   R"({"version":1,"products":[{"product_name":")" + std::string(20 * kMiB, 'a'),
                   "数据格式错误: syntax error: unexpected end of input"});
  // The phase route needs a live session. It is opened here, ahead of the first memory reading,
  // with the same user that sends the cases.
  const std::string session =
      api_.Post("/api/v1/migrate/session", Json::object(), boss22_).data()["session_id"];
  cases.push_back({"a migration phase with 40 MiB of white space",
                   "/api/v1/migrate/session/" + session + "/phase",
                   R"({"phase":"products","data":{"version":1,)" + std::string(40 * kMiB, ' ') + "}}",
                   "数据格式错误: 单个值 超过 32MB"});

  // Measuring needs three things: no sanitizer, a peak that can be reset and a readable VmHWM. If
  // one is missing, the requests still run and their answers are still checked.
  const bool measured = !kSanitized && ResetPeak() && StatusBytes("VmHWM") > 0;
  for (const auto& c : cases) {
    // The resident size is read with every case's content already built, so those buffers are part
    // of the baseline. The peak is then reset for each case; otherwise a case would inherit the
    // highest mark of the one before it.
    const int64_t before = StatusBytes("VmRSS");
    ASSERT_TRUE(!measured || ResetPeak());
    httplib::Result r =
        c.path == "/api/v1/backup/restore"
            ? client_->Post(
                  c.path, Auth(boss22_),
                  httplib::MultipartFormDataItems{{"file", c.content, "b.json.gz", "application/gzip"}})
            // Sent from the case's own text: the client's copies of it would count as the server's.
            : client_->Post(
                  c.path, Auth(boss22_), c.content.size(),
                  [&c](size_t offset, size_t length, httplib::DataSink& sink) {
                    // Hands over at most 1 MiB per call; the client calls again with a higher
                    // offset until the announced size is sent.
                    return sink.write(c.content.data() + offset, std::min<size_t>(length, kMiB));
                  },
                  "application/json");
    // Read straight after the reply, before the test parses the body and adds memory of its own.
    const int64_t peak = StatusBytes("VmHWM");
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 400) << c.name;
    EXPECT_LT(r->body.size(), 4096u) << c.name;
    const Json body = Json::parse(r->body, nullptr, false);
    EXPECT_EQ(body["code"], 10001) << c.name << ": " << r->body.substr(0, 300);
    EXPECT_EQ(body["message"], c.message) << c.name;
    if (measured) {
      // Compares the growth, not the absolute peak: 200 MiB before and 290 MiB at the peak count
      // as 90 MiB, within the bound of 144.
      EXPECT_LT(peak - before, kPeakBound)
          << c.name << ": peak " << (peak >> 20) << " MiB, before " << (before >> 20) << " MiB";
      std::printf("%s: peak %lld MiB above %lld MiB\n", c.name, static_cast<long long>((peak - before) >> 20),
                  static_cast<long long>(before >> 20));
    }
  }
  // A refusal must also leave the tables alone: products and brands are what the crafted documents
  // name.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM md_product WHERE tenant_id=22"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM md_brand WHERE tenant_id=22"), 0);
  // Placed after the other checks, so a machine that cannot measure still runs them and reports
  // the test as skipped instead of silently passed.
  if (!measured) {
    GTEST_SKIP() << (kSanitized ? "a sanitizer's own memory counts in the peak here"
                                : "peak memory cannot be reset here (/proc/self/clear_refs)")
                 << "; answers and rows checked";
  }
}

// Imports sent at once take their turns: together they stay within the bound of one, where each
// worker parsing its own would have held it several times over.
TEST_F(MigrationApiTest, ImportsAtOnceStayWithinTheBoundOfOne) {
  constexpr int64_t kPeakBound = 144 * kMiB;
  constexpr int kAtOnce = 4;
  // Their turns may come late on a busy machine: a long wait is not what is checked here.
  const auto saved =
      http::BodyBudget::Files().Configure({http::kBodyBudgetBytes, std::chrono::minutes(10), 8});
  // One text serves all senders and exists before the baseline is read, so its 40 MiB do not count
  // as growth.
  const std::string content =
      R"({"version":1,"products":[{"product_name":")" + std::string(40 * kMiB, 'a') + R"("}]})";
  const bool measured = !kSanitized && ResetPeak() && StatusBytes("VmHWM") > 0;
  const int64_t before = StatusBytes("VmRSS");
  ASSERT_TRUE(!measured || ResetPeak());
  // Sized before the threads start. Each thread writes its own element and the vector never grows,
  // so no lock is needed; the answers are judged after the joins.
  std::vector<std::string> answers(kAtOnce);
  std::vector<std::thread> senders;
  for (int i = 0; i < kAtOnce; ++i) {
    senders.emplace_back([&, i] {
      // A client per thread, because requests through one shared client would wait for each other
      // and the server would not see them at once.
      httplib::Client client("127.0.0.1", api_.port());
      client.set_read_timeout(std::chrono::minutes(10));
      // Sent from the one text: the client's copies of it would count as the server's.
      auto r = client.Post(
          "/api/v1/migrate/import", Auth(boss22_), content.size(),
          [&content](size_t offset, size_t length, httplib::DataSink& sink) {
            return sink.write(content.data() + offset, std::min<size_t>(length, kMiB));
          },
          "application/json");
      // Status and body are kept as one string, such as "400 {...}", and split again at the first
      // blank below. The body is cut at 200 bytes and later parsed as JSON, so the expected
      // refusal must stay shorter than that.
      answers[i] = r ? std::to_string(r->status) + " " + r->body.substr(0, 200) : "no answer";
    });
  }
  for (auto& t : senders) t.join();
  const int64_t peak = StatusBytes("VmHWM");
  // The budget belongs to the whole process, so the former settings are put back before the
  // checks, as soon as the senders are done and the peak is read.
  http::BodyBudget::Files().Configure(saved);
  for (const auto& a : answers) {
    const Json body = Json::parse(a.substr(a.find(' ') + 1), nullptr, false);
    EXPECT_EQ(a.substr(0, 3), "400") << a;
    EXPECT_EQ(body.value("message", std::string()), "数据格式错误: 单个值 超过 32MB") << a;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM md_product WHERE tenant_id=22"), 0);
  if (!measured) {
    GTEST_SKIP() << (kSanitized ? "a sanitizer's own memory counts in the peak here"
                                : "peak memory cannot be reset here (/proc/self/clear_refs)")
                 << "; answers and rows checked";
  }
  // Four parsers each holding a value near the 32 MB limit at the same time would add up well past
  // this bound, which is the same as for a single import.
  EXPECT_LT(peak - before, kPeakBound)
      << "peak " << (peak >> 20) << " MiB, before " << (before >> 20) << " MiB";
  std::printf("%d imports at once: peak %lld MiB above %lld MiB\n", kAtOnce,
              static_cast<long long>((peak - before) >> 20), static_cast<long long>(before >> 20));
}

// Takes the whole-document route: the permission check, the export, two refused imports, a good
// one and finally a large chunked one.
TEST_F(MigrationApiTest, ExportAndImportThroughTheEnvelope) {
  // Without SystemBackup, nothing of it.
  const std::string clerk = api_.SignIn(21, 2191, {"SystemConfigManage"});
  // The clerk is signed in and has another permission, so the refusal is about the missing one and
  // not about a missing login.
  EXPECT_EQ(api_.Get("/api/v1/migrate/export", clerk).code(), 30003);
  EXPECT_EQ(api_.Post("/api/v1/migrate/session", Json::object(), clerk).code(), 30003);

  auto r = client_->Get("/api/v1/migrate/export", Auth(boss21_));
  ASSERT_TRUE(r);
  EXPECT_NE(r->get_header_value("Cache-Control").find("no-store"), std::string::npos);
  const Json env = Json::parse(r->body);
  EXPECT_EQ(env["code"], 0);
  EXPECT_EQ(env["data"]["version"], 1);
  EXPECT_EQ(env["data"]["products"][0]["product_name"], "苹果 <红> & 甜");

  // The id is a number here, while the accepted documents carry ids as strings. Only the start of
  // the message is compared, as the rest is detail.
  EXPECT_EQ(api_.PostRaw("/api/v1/migrate/import", "{\"version\":1,\"brands\":[{\"id\":7}]}", boss22_)
                .message()
                .rfind("数据格式错误: ", 0),
            0u);
  EXPECT_EQ(api_.Post("/api/v1/migrate/import", Json{{"version", 2}}, boss22_).message(), "不支持的数据版本");
  // The export's data member goes back unchanged as the import body: what one route writes, the
  // other must read without conversion.
  auto ok = api_.Post("/api/v1/migrate/import", env["data"], boss22_);
  EXPECT_EQ(ok.message(), "数据迁移成功");
  EXPECT_EQ(ok.data()["products"], 1);
  EXPECT_EQ(ok.data()["tables"]["warehouses"]["written"], 1);

  // A body past the spill size, sent without a Content-Length.
  Json big = {{"version", 1}, {"products", Json::array()}};
  // Codes are numbered so that none collides with another or with the seeded product A; a single
  // collision would fail the import.
  for (int i = 0; i < 10000; ++i) {
    big["products"].push_back(
        {{"id", std::to_string(500000 + i)},
         {"product_code", "BIG-" + std::to_string(i)},
         {"product_name", "一个名字足够长的商品，好让请求体超过一兆字节 " + std::to_string(i)}});
  }
  const std::string body = big.dump();
  // Guards the premise: if the rows were made shorter, the body could fall below 1 MiB and the
  // test would pass without reaching the spill.
  ASSERT_GT(body.size(), size_t{1} << 20);
  auto chunked = client_->Post(
      "/api/v1/migrate/import", Auth(boss21_),
      [&](size_t offset, httplib::DataSink& sink) {
        // Pieces of 64 KiB, the last one shorter. As no length was given, the client sends them
        // chunked and relies on done() to mark the end; without it the provider would be asked for
        // more.
        const size_t n = std::min<size_t>(64 << 10, body.size() - offset);
        sink.write(body.data() + offset, n);
        if (offset + n == body.size()) sink.done();
        return true;
      },
      "application/json");
  ASSERT_TRUE(chunked);
  const Json answer = Json::parse(chunked->body);
  EXPECT_EQ(answer["code"], 0) << chunked->body.substr(0, 300);
  EXPECT_EQ(answer["data"]["products"], 10000);
}

// Drives an import through a session, one request per phase, and checks who can see the session,
// how it records a failed phase, and that references hold across requests.
TEST_F(MigrationApiTest, PhasedImportThroughSessions) {
  const Json doc = Json::parse(client_->Get("/api/v1/migrate/export", Auth(boss21_))->body)["data"];
  auto created = api_.Post("/api/v1/migrate/session", Json::object(), boss22_);
  ASSERT_EQ(created.code(), 0);
  const std::string id = created.data()["session_id"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(created.data()["total_phases"], 10);
  EXPECT_EQ(created.data()["phases"][9], "member_logs");

  // Another tenant's session reads exactly as an unknown one.
  const std::string other = api_.SignIn(23, 2390, {"SystemBackup"});
  auto foreign = api_.Get("/api/v1/migrate/session/" + id, other);
  auto unknown = api_.Get("/api/v1/migrate/session/0123456789abcdef0123456789abcdef", other);
  EXPECT_EQ(foreign.code(), 10005);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(foreign.message(), "会话不存在或已过期");
  EXPECT_EQ(unknown.message(), foreign.message());
  // Writing to another tenant's session is turned away with the same words as reading it, so
  // neither request tells whether the id exists.
  EXPECT_EQ(api_.Post("/api/v1/migrate/session/" + id + "/phase", Json{{"phase", "users"}}, other).message(),
            "会话不存在或已过期");

  // A failed phase must not end the session. The same id is used for the real phases below, and
  // this error is still in the status when they are done.
  auto bad = api_.Post("/api/v1/migrate/session/" + id + "/phase",
                       Json{{"phase", "stocktake"}, {"data", doc}}, boss22_);
  EXPECT_EQ(bad.code(), 10005);
  EXPECT_EQ(bad.message(), "阶段 stocktake 失败: unknown phase: stocktake");
  EXPECT_EQ(api_.PostRaw("/api/v1/migrate/session/" + id + "/phase", "{\"phase\":", boss22_).code(), 10001);

  Json status;
  // Phases are run in the order the session lists them, each with the whole document; the phase
  // name selects the part to import.
  for (const auto& phase : created.data()["phases"]) {
    auto r =
        api_.Post("/api/v1/migrate/session/" + id + "/phase", Json{{"phase", phase}, {"data", doc}}, boss22_);
    ASSERT_EQ(r.code(), 0) << phase << ": " << r.message();
    status = r.data();
  }
  EXPECT_EQ(status["completed_count"], 10);
  EXPECT_EQ(status["done"], true);
  EXPECT_EQ(status["error"], "unknown phase: stocktake");
  // Product and document line arrive in different requests. The join finds them together only if
  // the new product id was remembered between phases and put into the line.
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM biz_doc_line l JOIN md_product p ON p.id=l.product_id AND p.tenant_id=22 "
            "WHERE l.tenant_id=22"),
      1);
  auto get = api_.Get("/api/v1/migrate/session/" + id, boss22_);
  EXPECT_EQ(get.data()["phases"]["documents"], true);
}

// Every text column of every table the backup and the migration carry, filled to the most it takes (wide
// characters: 4-byte ones and CJK, to tell characters from bytes; or characters JSON writes as six bytes,
// the most a text grows by in a file), comes back whole from a backup restored into another tenant and
// from the migration export taken through every phase into a cloud tenant. The columns and their limits
// come from the schema; a text column the document does not carry fails the case.
TEST_F(MigrationApiTest, EveryTextColumnAtItsLimitComesBackWhole) {
  namespace mig = service::migration;
  const db::TextColumns schema = db::ParseTextColumns(db::EmbeddedMysqlMigrations());
  // texts_of returns a reference, so a table without text columns needs an empty value that
  // outlives the call.
  const db::TextColumns::mapped_type no_texts;
  auto texts_of = [&](std::string_view table) -> const auto& {
    auto it = schema.find(table);
    return it == schema.end() ? no_texts : it->second;
  };
  struct Run {
    const char* name;
    std::vector<std::string> alphabet;
    int64_t source, restored, migrated;
  } runs[] = {
      {"wide characters", {"\xF0\x9D\x84\x9E", "中", "\xF0\x9F\x98\x80", "\"", "文", "\\"}, 31, 32, 33},
      {"escaped characters", {"<", "\x01", "&", ">", "\x1f"}, 41, 42, 43},
  };
  // Each run has three tenants of its own: the source, the target of the restore and the target of
  // the phased import. Rows of one run therefore cannot satisfy the checks of the other.
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    const std::string source = api_.SignIn(run.source, run.source * 100, {"SystemBackup"});
    const std::string restored = api_.SignIn(run.restored, run.restored * 100, {"SystemBackup"});
    const std::string migrated = api_.SignIn(run.migrated, run.migrated * 100, {"SystemBackup"});

    // One row of each table, its references pointing at the other tables' rows.
    const auto& tables = mig::DocumentTables();
    // Ids follow from the table's position: for source 31 the first table gets 31000 and the next
    // 31001. A reference can thus be filled in before the row it points at is inserted.
    auto id_of = [&](size_t i) { return run.source * 1000 + static_cast<int64_t>(i); };
    // A text that decides where a reference points holds the value of the table's first such reference
    // rather than the filled text (the row would point nowhere and be left out).
    auto chooser = [](const mig::Table& t, std::string_view column) -> std::optional<std::string> {
      for (const mig::Ref& ref : t.refs)
        if (ref.when_column == column) return std::string(ref.when_value);
      return std::nullopt;
    };
    auto text_of = [&](const mig::Table& t, const std::string& column, core::TextLimit limit) {
      // Used both when inserting and when checking, so the expected text is by construction the
      // one that was written.
      return chooser(t, column).value_or(Fill(limit, run.alphabet));
    };
    for (size_t i = 0; i < tables.size(); ++i) {
      const mig::Table& t = tables[i];
      // Column names, placeholders and parameters are extended side by side below; a column added
      // to one must be added to the others, unless its value is a literal.
      std::string names = "id, tenant_id", values = ":id, :t";
      db::Params params;
      params.Add("id", id_of(i)).Add("t", run.source);
      for (const auto& [column, type_limit] : texts_of(t.table)) {
        const core::TextLimit limit = *db::TextColumnLimit(t.table, column);
        const bool carried = std::any_of(t.columns.begin(), t.columns.end(),
                                         [&](const mig::Column& c) { return c.Name() == column; });
        // Not fatal, so one run reports every text column the document lacks instead of stopping
        // at the first.
        EXPECT_TRUE(carried) << t.table << "." << column << " is not in the document";
        names += ", " + column;
        values += ", :" + column;
        params.Add(column, text_of(t, column, limit));
      }
      std::vector<std::string_view> referring;
      for (const mig::Ref& ref : t.refs) {
        // Several references can share one column, chosen between by another column's value.
        // Naming the column twice would break the INSERT, so the first reference wins, in step
        // with chooser.
        if (std::find(referring.begin(), referring.end(), ref.column) != referring.end()) continue;
        referring.push_back(ref.column);
        int64_t target = 0;  // a table's reference to itself: a top-level row
        // The target is the table that fills the map this reference reads. The row's own table is
        // left out, which keeps the target at 0 for a self-reference.
        for (size_t j = 0; j < tables.size(); ++j)
          if (tables[j].fills == ref.map && j != i) target = id_of(j);
        names += ", " + std::string(ref.column);
        values += ", :" + std::string(ref.column);
        params.Add(ref.column, target);
      }
      for (const mig::Column& c : t.columns) {  // identifiers that point at no row of the document
        // Skips the ids already set above: the row's own, the tenant's and those handled as
        // references.
        if (c.kind != mig::Kind::kId || c.key == "id" || c.key == "tenant_id" ||
            std::find(referring.begin(), referring.end(), c.key) != referring.end())
          continue;
        names += ", " + std::string(c.Name());
        values += ", :" + std::string(c.Name());
        // An offset of 500 lies beyond the ids given to rows as long as there are fewer than 500
        // tables: for source 31 the first is 31500.
        params.Add(c.Name(), id_of(i) + 500);
      }
      for (const mig::Column& c : t.columns) {  // figures: zero where a column has no default
        if (c.kind != mig::Kind::kInt && c.kind != mig::Kind::kReal) continue;
        names += ", " + std::string(c.Name());
        values += ", 0";
      }
      auto inserted = api_.db().Exec("INSERT INTO " + std::string(t.table) + " (" + names + ") VALUES (" +
                                         values + ")",
                                     params);
      // Fatal, because a missing row would surface later as a confusing failure of the restore or
      // of the comparison.
      ASSERT_TRUE(inserted.ok()) << t.table << ": " << inserted.error().Text();
    }

    // First way out and in: the gzip backup, restored in one request.
    auto backup = client_->Get("/api/v1/backup/export", Auth(source));
    ASSERT_TRUE(backup);
    ASSERT_EQ(backup->status, 200);
    auto restore = Restore(restored, "backup.json.gz", backup->body);
    ASSERT_EQ(restore.code(), 0) << restore.message();

    // Second way: the same source as migration JSON, taken phase by phase into the third tenant,
    // so both importers face the same full-length texts.
    auto exported = client_->Get("/api/v1/migrate/export", Auth(source));
    ASSERT_TRUE(exported);
    const Json doc = Json::parse(exported->body)["data"];
    auto session = api_.Post("/api/v1/migrate/session", Json::object(), migrated);
    ASSERT_EQ(session.code(), 0);
    for (const auto& phase : session.data()["phases"]) {
      auto r = api_.Post("/api/v1/migrate/session/" + session.data()["session_id"].get<std::string>() + "/phase",
                         Json{{"phase", phase}, {"data", doc}}, migrated);
      ASSERT_EQ(r.code(), 0) << phase << ": " << r.message();
    }

    // Each written column holds the filled text in the source and in both copies.
    for (const mig::Table& t : tables) {
      for (const auto& [column, type_limit] : texts_of(t.table)) {
        const core::TextLimit limit = *db::TextColumnLimit(t.table, column);
        const auto c = std::find_if(t.columns.begin(), t.columns.end(),
                                    [&](const mig::Column& c) { return c.Name() == column; });
        // Columns the document lacks were reported at the insert, and those not marked as written
        // are not expected to come back.
        if (c == t.columns.end() || !c->written) continue;
        const std::string want = text_of(t, column, limit);
        for (int64_t tenant : {run.source, run.restored, run.migrated}) {
          auto got = api_.db().Select<std::string>(
              "SELECT " + column + " FROM " + std::string(t.table) + " WHERE tenant_id=:t AND " + column +
                  " IS NOT NULL",
              {{"t", tenant}});
          ASSERT_TRUE(got.ok()) << t.table << "." << column << ": " << got.error().Text();
          // Counts exact matches instead of demanding a single row, so other rows of the tenant do
          // no harm. A text cut by one character gives 0, a row imported twice gives 2.
          EXPECT_EQ(std::count(got->begin(), got->end(), want), 1)
              << t.table << "." << column << " in tenant " << tenant << " (" << want.size() << " bytes; "
              << got->size() << " rows of " << [&] {
                   // On failure the lengths are printed rather than the texts, which can be very
                   // long; a length below the expected one points to truncation.
                   std::string sizes;
                   for (const auto& g : *got) sizes += std::to_string(g.size()) + " ";
                   return sizes;
                 }() << "bytes)";
        }
      }
    }
  }
}

}  // namespace
}  // namespace norla::testing
