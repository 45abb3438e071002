/*
 * Pins how values pass between C++ and JSON, and how list requests become page numbers and ORDER
 * BY text. The wrapper types are tested alone first, then together in a record declared through
 * NORLA_FIELDS, which is read, written as a document and written directly as text. Failed reads
 * are checked for what they leave behind as well as for the error. The last tests fix the syncable
 * table list and the permission catalogue, where position matters too.
 */
#include "core/types.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/json.h"
#include "core/perm.h"

namespace norla::core {
namespace {

// Json::parse throws on malformed text, so every case must be well-formed JSON; the refusals
// tested here come from FromJson.
template <class T>
Status Decode(const char* text, T& out) {
  return FromJson(Json::parse(text), out);
}

TEST(NullStringJsonTest, WriteAndRead) {
  EXPECT_EQ(ToJson(NullString("")).dump(), R"("")");
  EXPECT_EQ(ToJson(NullString("店")).dump(), R"("店")");
  EXPECT_EQ(ToJson(NullString::Null()).dump(), "null");

  NullString s("kept");
  ASSERT_TRUE(Decode("null", s).ok());
  EXPECT_FALSE(s.valid);
  EXPECT_EQ(s.value, "kept");  // null does not clear the text held before

  // An empty text is a valid value, distinct from null, and replaces the text held before.
  ASSERT_TRUE(Decode(R"("")", s).ok());
  EXPECT_TRUE(s.valid);
  EXPECT_EQ(s.value, "");

  NullString bad;
  EXPECT_FALSE(Decode("5", bad).ok());
  EXPECT_TRUE(bad.valid);  // the flag is set before the value fails to decode
}

// Numbers and decimal text are both accepted over the full int64_t range. Starting from a valid 77
// shows the difference between null, which clears only the flag, and a failure, which changes
// nothing.
TEST(NullInt64JsonTest, Read) {
  struct Case {
    const char* json;
    bool ok;
    bool valid;
    int64_t value;
  } cases[] = {
      {"123", true, true, 123},
      {R"("123")", true, true, 123},
      {"0", true, true, 0},
      {R"("0")", true, true, 0},
      {"-42", true, true, -42},
      {R"("+5")", true, true, 5},
      {R"("9223372036854775807")", true, true, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", true, true, std::numeric_limits<int64_t>::min()},
      {"null", true, false, 77},  // not valid, number not cleared
      // Failures leave the value as it was (valid 77).
      {R"("")", false, true, 77},
      {R"("abc")", false, true, 77},
      {R"(" 1")", false, true, 77},
      {R"("+-5")", false, true, 77},
      {"1.5", false, true, 77},
      {"true", false, true, 77},
      {"[1]", false, true, 77},
      {R"("9223372036854775808")", false, true, 77},
      {"9223372036854775808", false, true, 77},
      {"18446744073709551615", false, true, 77},
  };
  for (const auto& c : cases) {
    NullInt64 n(77);
    Status st = Decode(c.json, n);
    EXPECT_EQ(st.ok(), c.ok) << c.json;
    if (!st.ok()) {
      // Every refusal here carries code 10001, which HTTPStatus answers with 400, so bad input is
      // reported as the client's mistake.
      EXPECT_EQ(st.error().code(), 10001) << c.json;
    }
    EXPECT_EQ(n.valid, c.valid) << c.json;
    EXPECT_EQ(n.value, c.value) << c.json;
  }
}

// Written as text because readers that hold numbers as doubles lose exactness above 2^53; the last
// case, 2^62, is well past that.
TEST(NullInt64JsonTest, WritesDecimalStringOrNull) {
  for (const char* in : {"0", R"("0")"}) {
    NullInt64 n;
    ASSERT_TRUE(Decode(in, n).ok());
    EXPECT_EQ(ToJson(n).dump(), R"("0")") << in;
  }
  NullInt64 n(5);
  // Null leaves the 5 in value, so the writer has to go by the flag and not by the number.
  ASSERT_TRUE(Decode("null", n).ok());
  EXPECT_EQ(ToJson(n).dump(), "null");
  EXPECT_EQ(ToJson(NullInt64(int64_t{1} << 62)).dump(), R"("4611686018427387904")");
}

// Unlike NullInt64, null here stores 0 and the value is written as a bare number. The starting 9
// tells a stored 0 from a refused input.
TEST(FlexInt64JsonTest, ReadAndWrite) {
  struct Case {
    const char* json;
    bool ok;
    int64_t value;
  } cases[] = {
      {"42", true, 42},     {R"("42")", true, 42}, {"null", true, 0},   {R"("")", false, 9},
      {R"("x")", false, 9}, {"4.2", false, 9},     {"false", false, 9},
  };
  for (const auto& c : cases) {
    FlexInt64 f{9};
    EXPECT_EQ(Decode(c.json, f).ok(), c.ok) << c.json;
    EXPECT_EQ(f.Int64(), c.value) << c.json;
  }
  EXPECT_EQ(ToJson(FlexInt64{1234567890123}).dump(), "1234567890123");
}

// Has one member of each kind the JSON code handles. Plain int64_t fields and lists travel as
// text, while FlexInt64 and NumInt64 travel as bare numbers.
struct Account {
  int64_t id = 0;
  int64_t tenant_id = 0;
  std::string username;
  std::string password;
  NullString email;
  NullInt64 created_by;
  FlexInt64 category_id;
  NumInt64 login_count = 0;
  double balance = 0;
  int status = 0;
  int8_t kind = 0;
  bool enabled = false;
  std::vector<int64_t> role_ids;
  // Names listed here are skipped in both directions, even though password is also listed in
  // NORLA_FIELDS below.
  static constexpr std::string_view kJsonHidden[] = {"password"};
};
// The order of this list is the order of the keys in the output, which the round-trip test
// compares literally.
NORLA_FIELDS(Account, id, tenant_id, username, password, email, created_by, category_id, login_count, balance,
             status, kind, enabled, role_ids)

// The direct writer must give the very text the document gives, for every kind of member and text.
TEST(RecordJsonTest, DirectWriterWritesWhatTheDocumentWrites) {
  // The reference text: no indent, non-ASCII characters kept as they are, and broken UTF-8
  // replaced, where the default handler would throw.
  const auto dumped = [](const auto& v) {
    return ToJson(v).dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  const std::string texts[] = {"",
                               "plain",
                               "quote\" back\\ slash/",
                               "\"\\",
                               "\nstarts and ends\x02",
                               "controls \b\f\n\r\t \x01\x1f \x7f",
                               std::string("nul\0inside", 10),
                               "中文 emoji \xF0\x9F\x98\x80",
                               "bad \xC3 tail",
                               "overlong \xC0\xAF and \xE0\x80\x80",
                               "surrogate \xED\xA0\x80",
                               "past range \xF4\x90\x80\x80",
                               "cut \xE4\xB8"};
  // Includes values that are easy to get wrong: negative zero, 2^53, exponents, and infinity and
  // NaN, which JSON cannot express and the document writes as null.
  const double numbers[] = {0,
                            -0.0,
                            1,
                            -1,
                            12.5,
                            0.1,
                            1.0 / 3,
                            1e15,
                            9007199254740992.0,
                            1e21,
                            -2.5e-7,
                            123456789.125,
                            std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN()};
  for (const std::string& t : texts) {
    std::string out;
    AppendJsonString(out, t);
    EXPECT_EQ(out, Json(t).dump(-1, ' ', false, Json::error_handler_t::replace)) << t;
  }
  for (double d : numbers) {
    std::string out;
    AppendJsonDouble(out, d);
    EXPECT_EQ(out, dumped(d)) << d;
  }
  std::vector<Account> list;
  for (size_t i = 0; i < std::size(texts); ++i) {
    Account a;
    a.id = 9007199254740993 + static_cast<int64_t>(i);
    a.tenant_id = -static_cast<int64_t>(i);
    a.username = texts[i];
    a.password = "secret";
    // Steps of 2 and 3 mix set and unset members: record 0 has neither email nor created_by, 1 has
    // both, 2 only created_by, 3 only email.
    if (i % 2) a.email = NullString(texts[i]);
    if (i % 3) a.created_by = NullInt64(static_cast<int64_t>(i) * 1000);
    a.category_id = FlexInt64{static_cast<int64_t>(i)};
    a.login_count = static_cast<NumInt64>(i) << 40;
    a.balance = numbers[i % std::size(numbers)];
    a.status = -static_cast<int>(i);
    // int8_t is a character type in C++, so it must come out as a number. Odd records use the
    // minimum, -128, and even ones count down from 127.
    a.kind = static_cast<int8_t>(i % 2 ? -128 : 127 - static_cast<int>(i));
    a.enabled = i % 2 == 0;
    if (i % 2) a.role_ids = {1, 2, static_cast<int64_t>(i)};
    std::string out;
    AppendJson(out, a);
    EXPECT_EQ(out, dumped(a)) << i;
    list.push_back(a);
  }
  for (const auto& v : {std::vector<Account>{}, list}) {
    std::string out;
    AppendJsonListOrNull(out, v);
    EXPECT_EQ(out, JsonListOrNull(v).dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

TEST(RecordJsonTest, RoundTripKeepsFormsAndHidesSecrets) {
  Account a;
  a.id = 9007199254740993;  // not representable as a double: must travel as text
  a.tenant_id = 1;
  a.username = "admin";
  a.password = "$2b$10$secret";
  a.email = NullString::Null();
  // A valid zero must come out as "0", in contrast to the null email beside it.
  a.created_by = NullInt64(0);
  a.category_id = FlexInt64{12};
  a.login_count = 3;
  a.balance = 12.5;
  a.status = 1;
  a.enabled = true;
  a.role_ids = {1, 2};

  std::string text = ToJson(a).dump();
  EXPECT_EQ(
      text,
      R"({"id":"9007199254740993","tenant_id":"1","username":"admin","email":null,"created_by":"0",)"
      R"("category_id":12,"login_count":3,"balance":12.5,"status":1,"kind":0,"enabled":true,"role_ids":["1","2"]})");
  EXPECT_EQ(text.find("secret"), std::string::npos);

  Account b;
  ASSERT_TRUE(FromJson(Json::parse(text), b).ok());
  EXPECT_EQ(b.id, a.id);
  EXPECT_EQ(b.created_by, a.created_by);
  EXPECT_EQ(b.category_id, a.category_id);
  EXPECT_EQ(b.role_ids, a.role_ids);
  EXPECT_EQ(b.balance, 12.5);
  EXPECT_EQ(b.password, "");
}

// The hidden key is ignored, not refused: decoding succeeds, username is set and the stored
// password stays.
TEST(RecordJsonTest, HiddenFieldIsNeverReadFromClients) {
  Account a;
  a.password = "stored-hash";
  ASSERT_TRUE(Decode(R"({"username":"u","password":"chosen-by-client"})", a).ok());
  EXPECT_EQ(a.username, "u");
  EXPECT_EQ(a.password, "stored-hash");
}

// Plain int64_t fields are stricter than NullInt64 and take only decimal text. The same rule holds
// for each element of role_ids.
TEST(RecordJsonTest, IdentifierFields) {
  struct Case {
    const char* json;
    bool ok;
    int64_t id;
  } cases[] = {
      {R"({"id":"123"})", true, 123},
      {R"({"id":null})", true, 5},  // null leaves the field as it was
      {R"({})", true, 5},
      {R"({"id":123})", false, 5},  // a bare number is refused
      {R"({"id":""})", false, 5},
      {R"({"id":"12a"})", false, 5},
      {R"({"role_ids":[1]})", false, 5},
  };
  for (const auto& c : cases) {
    Account a;
    a.id = 5;
    EXPECT_EQ(Decode(c.json, a).ok(), c.ok) << c.json;
    EXPECT_EQ(a.id, c.id) << c.json;
  }
}

// The differing defaults 1, 2 and 3 show whether a refused value reached any member.
struct Counters {
  int8_t status = 1;
  int count = 2;
  NumInt64 total = 3;
};
NORLA_FIELDS(Counters, status, count, total)

TEST(RecordJsonTest, PlainNumbersOutOfRangeAreRefused) {
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {
      {R"({"status":127,"count":-2147483648,"total":9223372036854775807})", true},
      {R"({"status":128})", false},
      {R"({"status":-129})", false},
      {R"({"count":2147483648})", false},
      {R"({"total":9223372036854775808})", false},
      {R"({"count":"5"})", false},
      {R"({"count":1.5})", false},
  };
  for (const auto& c : cases) {
    Counters v;
    EXPECT_EQ(Decode(c.json, v).ok(), c.ok) << c.json;
    if (!c.ok) {
      EXPECT_EQ(v.status, 1) << c.json;
      EXPECT_EQ(v.count, 2) << c.json;
      EXPECT_EQ(v.total, 3) << c.json;
    }
  }
}

// Unreadable text and numbers that are merely too large part ways: "abc" falls back to page 1,
// while a huge number saturates at the largest int. A page_size below 1 becomes 20, and one above
// 100 becomes 100.
TEST(PageQueryTest, FromParamsClamps) {
  using Params = std::map<std::string, std::string, std::less<>>;
  constexpr int kMax = std::numeric_limits<int>::max();
  struct Case {
    Params params;
    int page;
    int page_size;
  } cases[] = {
      {{}, 1, 20},
      {{{"page", "3"}, {"page_size", "50"}}, 3, 50},
      {{{"page", "-3"}}, 1, 20},
      {{{"page", "0"}, {"page_size", "0"}}, 1, 20},
      {{{"page_size", "-1"}}, 1, 20},
      {{{"page_size", "500"}}, 1, 100},
      {{{"page_size", "100"}}, 1, 100},
      {{{"page", "abc"}, {"page_size", "1x"}}, 1, 20},
      {{{"page", ""}, {"page_size", ""}}, 1, 20},
      {{{"page", "+2"}, {"page_size", "+30"}}, 2, 30},
      {{{"page", "2.5"}}, 1, 20},
      {{{"page", "99999999999999999999999"}, {"page_size", "99999999999999999999999"}}, kMax, 100},
      {{{"page", "+99999999999999999999999"}}, kMax, 20},
      {{{"page", "-99999999999999999999999"}}, 1, 20},
      {{{"page", "3000000000"}}, kMax, 20},
  };
  for (const auto& c : cases) {
    PageQuery q = PageQuery::FromParams(c.params);
    std::string label = c.params.count("page") ? c.params.at("page") : "<none>";
    EXPECT_EQ(q.page, c.page) << label;
    EXPECT_EQ(q.page_size, c.page_size) << label;
  }

  PageQuery q = PageQuery::FromParams({{"keyword", "可乐"}, {"order_by", "qty:desc"}});
  EXPECT_EQ(q.keyword, "可乐");
  EXPECT_EQ(q.order_by, "qty:desc");
}

TEST(PageQueryTest, NormalizeAndOffset) {
  PageQuery q;
  q.page = -1;
  q.page_size = 1000;
  q.Normalize();
  EXPECT_EQ(q.page, 1);
  EXPECT_EQ(q.page_size, 100);
  EXPECT_EQ(q.Offset(), 0);

  q.page = 3;
  q.page_size = 20;
  // The offset counts the rows before the page: (3 - 1) * 20 = 40.
  EXPECT_EQ(q.Offset(), 40);

  q.page = std::numeric_limits<int>::max();
  q.page_size = std::numeric_limits<int>::max();  // unnormalised: must still not overflow
  // The product, 4611686011984936962, fits int64_t but not int, so one factor has to be widened
  // before multiplying.
  EXPECT_EQ(q.Offset(), int64_t{std::numeric_limits<int>::max() - 1} * std::numeric_limits<int>::max());
  EXPECT_GE(q.Offset(), 0);
}

// The request's text never enters the SQL. Its key is looked up with exact case, and the mapped
// column is used with ASC or DESC. Unknown keys return the fallback unchanged, and a direction
// other than "desc" in any case gives ASC.
TEST(SafeOrderByTest, StockListAllowList) {
  const std::map<std::string, std::string, std::less<>> allow = {{"qty", "s.qty"},
                                                                 {"cost_amount", "s.cost_amount"},
                                                                 {"avg_cost", "s.avg_cost"},
                                                                 {"updated_at", "s.updated_at"}};
  const char* fallback = "s.product_id ASC";
  struct Case {
    const char* order_by;
    const char* want;
  } cases[] = {
      {"", "s.product_id ASC"},
      {"qty", "s.qty ASC"},
      {"qty:DESC", "s.qty DESC"},
      {"qty:desc", "s.qty DESC"},
      {"qty:DeSc", "s.qty DESC"},
      {"qty:asc", "s.qty ASC"},
      {"qty:up", "s.qty ASC"},
      {"qty:", "s.qty ASC"},
      {"qty:desc:x", "s.qty ASC"},
      {"price:desc", "s.product_id ASC"},
      {"QTY", "s.product_id ASC"},
      {"qty; DROP TABLE inv_stock", "s.product_id ASC"},
      {"updated_at:desc", "s.updated_at DESC"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeOrderBy(c.order_by, allow, fallback), c.want) << c.order_by;
}

// Fixes three positions as well as membership, so moving those tables fails here. Names must match
// exactly: "md_product " with a trailing space is refused.
TEST(SyncableTablesTest, OrderAndMembership) {
  EXPECT_STREQ(kSyncableTables[0], "md_product");
  EXPECT_STREQ(kSyncableTables[13], "inv_stock");
  EXPECT_STREQ(kSyncableTables[21], "pos_pending_order");
  for (const char* t : kSyncableTables) EXPECT_TRUE(IsSyncableTable(t)) << t;
  for (const char* t : {"sys_user", "event_outbox", "", "md_product "}) EXPECT_FALSE(IsSyncableTable(t)) << t;
}

TEST(PermTest, PlatformOnly) {
  EXPECT_TRUE(perm::IsPlatformOnly("TenantAdmin"));
  for (const char* code : {"SystemUserView", "SyncManage", "tenantadmin", ""})
    EXPECT_FALSE(perm::IsPlatformOnly(code)) << code;
  // The count and the two positions are fixed, so adding, removing or reordering permissions has
  // to be matched here.
  EXPECT_EQ(std::size(perm::kCatalogue), 52u);
  EXPECT_EQ(perm::kCatalogue[47], "TenantAdmin");     // row 48
  EXPECT_EQ(perm::kCatalogue[51], perm::SyncManage);  // row 52
}

}  // namespace
}  // namespace norla::core
