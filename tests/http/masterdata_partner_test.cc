// Partners with their categories, contacts and addresses over HTTP.
#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "http/handler/masterdata_routes.h"
#include "support/api_server.h"

namespace norla {
namespace {

using core::Json;

// Exercises partners and their child rows through HTTP requests sent by one signed-in user of
// tenant 1. Each test gets a new fixture with its own server, so the exact row counts in the tests
// depend only on what that test creates. SetUp registers the routes, starts the server and then
// signs in; the helpers need that token. Most tests change a row through one route and then read
// the partner again, because contacts and addresses can copy their values onto the partner row.
class MasterDataPartnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::handler::RegisterMasterDataRoutes(api_.tenant(), api_.repos());
    api_.Start();
    // User 7 holds both partner codes, so no request here fails on permissions. The number returns
    // later as the text "7" in updated_by.
    token_ = api_.SignIn(1, 7, {"PartnerView", "PartnerManage"});
  }

  // Reports a failed create without stopping, since a function that returns a value cannot use
  // ASSERT. The identifier is returned as text for building paths.
  std::string CreatePartner(const Json& body) {
    auto r = api_.Post("/api/v1/partners", body, token_);
    EXPECT_EQ(r.code(), 0) << r.body.dump();
    return r.data()["id"].get<std::string>();
  }
  // Returns the detail object, not the bare row: the partner's fields sit under "partner" and its
  // contacts under "contacts".
  Json Partner(const std::string& id) { return api_.Get("/api/v1/partners/" + id, token_).data(); }

  testing::ApiServer api_;
  std::string token_;
};

TEST_F(MasterDataPartnerTest, CreateBindsAndDefaults) {
  struct Case {
    const char* name;
    Json body;
    int code;
    Json want;
  };
  // The field want lists just the fields worth comparing. A category identifier may come as number
  // 12 or text "12" and is answered as text either way. Null means no category, whereas empty or
  // non-numeric text is an error. No category 12 is created in this test, so creating a partner
  // does not require the category to exist.
  const Case cases[] = {
      {"type defaults to customer",
       {{"partner_name", "甲公司"}},
       0,
       {{"partner_type", "customer"},
        {"pinyin_name", "jgs"},
        {"category_id", nullptr},
        {"short_name", nullptr}}},
      {"any type text is kept",
       {{"partner_name", "b"}, {"partner_type", "both"}},
       0,
       {{"partner_type", "both"}}},
      {"category id as number", {{"partner_name", "c"}, {"category_id", 12}}, 0, {{"category_id", "12"}}},
      {"category id as text", {{"partner_name", "d"}, {"category_id", "12"}}, 0, {{"category_id", "12"}}},
      {"category id null", {{"partner_name", "e"}, {"category_id", nullptr}}, 0, {{"category_id", nullptr}}},
      {"category id empty text", {{"partner_name", "f"}, {"category_id", ""}}, 10001, {}},
      {"category id not a number", {{"partner_name", "g"}, {"category_id", "abc"}}, 10001, {}},
      {"name missing", {{"partner_type", "supplier"}}, 10001, {}},
      {"name empty", {{"partner_name", ""}}, 10001, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = api_.Post("/api/v1/partners", tc.body, token_);
    EXPECT_EQ(r.code(), tc.code) << r.body.dump();
    // For the refused cases want is empty, so this loop does not run and only the code counts.
    for (const auto& [k, v] : tc.want.items()) EXPECT_EQ(r.data()[k], v) << k;
  }
  // PostRaw sends the text as it stands, which allows an empty body and a body whose root is an
  // array. Both are bad input, not an empty partner.
  EXPECT_EQ(api_.PostRaw("/api/v1/partners", "", token_).code(), 10001);
  EXPECT_EQ(api_.PostRaw("/api/v1/partners", "[1]", token_).code(), 10001);
}

TEST_F(MasterDataPartnerTest, UpdateReplacesOrKeepsFields) {
  // Fills the optional fields first, since clearing can only be seen on fields that held a value.
  const Json full = {{"partner_name", "老名"}, {"partner_type", "supplier"}, {"short_name", "s"},
                     {"category_id", 3},       {"category_name", "cat"},     {"credit_code", "cc"},
                     {"license_no", "ln"},     {"business_scope", "bs"},     {"remark", "r"}};
  // Each body gets a partner of its own, because the first update already wipes the optional
  // fields and would leave the second nothing to clear.
  for (const Json& body : {Json{{"partner_name", "新名"}}, Json::object()}) {
    SCOPED_TRACE(body.dump());
    const std::string id = CreatePartner(full);
    auto r = api_.Put("/api/v1/partners/" + id, body, token_);
    ASSERT_EQ(r.code(), 0) << r.body.dump();
    const Json stored = Partner(id)["partner"];
    // An update replaces these fields as a group: leaving one out stores null. A client that wants
    // to keep a remark has to send it again.
    for (const char* cleared : {"short_name", "category_id", "category_name", "credit_code", "license_no",
                                "business_scope", "remark"}) {
      EXPECT_TRUE(stored[cleared].is_null()) << cleared;
    }
    // Type and name follow the opposite rule and keep their stored value when absent.
    EXPECT_EQ(stored["partner_type"], "supplier");
    EXPECT_EQ(stored["partner_name"], body.empty() ? "老名" : "新名");
    // The pinyin initials follow the stored name: 老名 gives "lm", and after the rename 新名 gives
    // "xm".
    EXPECT_EQ(stored["pinyin_name"], body.empty() ? "lm" : "xm");
    EXPECT_EQ(stored["updated_by"], "7");
  }
  EXPECT_EQ(api_.Put("/api/v1/partners/424242", Json::object(), token_).code(), 10004);

  // A deleted partner is gone for get, update and search; deleting twice is no error.
  const std::string id = CreatePartner({{"partner_name", "gone"}});
  ASSERT_EQ(api_.Delete("/api/v1/partners/" + id, token_).code(), 0);
  EXPECT_EQ(api_.Delete("/api/v1/partners/" + id, token_).code(), 0);
  EXPECT_EQ(api_.Get("/api/v1/partners/" + id, token_).code(), 10004);
  EXPECT_EQ(api_.Put("/api/v1/partners/" + id, Json::object(), token_).code(), 10004);
  // A search without hits answers null data, not an empty array.
  EXPECT_TRUE(api_.Get("/api/v1/partners/search?keyword=gone", token_).data().is_null());
}

TEST_F(MasterDataPartnerTest, DefaultContactThenDefaultAddressCopyOntoThePartner) {
  // The steps below build on one another: each one relies on the defaults left by the step before,
  // so they cannot be reordered.
  const std::string id = CreatePartner({{"partner_name", "客户"}});
  const std::string contacts = "/api/v1/partners/" + id + "/contacts";
  const std::string addresses = "/api/v1/partners/" + id + "/addresses";

  auto first =
      api_.Post(contacts, Json{{"contact_name", "张三"}, {"phone", "111"}, {"is_default", 1}}, token_);
  ASSERT_EQ(first.code(), 0);
  Json p = Partner(id)["partner"];
  EXPECT_EQ(p["default_contact"], "张三");
  EXPECT_EQ(p["default_phone"], "111");

  // A new default without a phone takes over; the old one is no longer marked.
  auto second = api_.Post(contacts, Json{{"contact_name", "李四"}, {"is_default", 1}}, token_);
  ASSERT_EQ(second.code(), 0);
  const std::string second_id = second.data()["id"].get<std::string>();
  Json detail = Partner(id);
  EXPECT_EQ(detail["partner"]["default_contact"], "李四");
  // The new default has no phone, so the copied 111 is replaced by null. Keeping it would pair the
  // new contact's name with the old contact's number.
  EXPECT_TRUE(detail["partner"]["default_phone"].is_null());
  ASSERT_EQ(detail["contacts"].size(), 2u);
  // The new default stands first in the list although it was added last, and the earlier contact
  // has dropped to 0.
  EXPECT_EQ(detail["contacts"][0]["id"], second_id);
  EXPECT_EQ(detail["contacts"][0]["is_default"], 1);
  EXPECT_EQ(detail["contacts"][1]["is_default"], 0);

  // is_default 2 is stored and clears nothing.
  auto odd = api_.Post(contacts, Json{{"contact_name", "王五"}, {"is_default", 2}}, token_);
  // Only the value 1 makes a contact the default. With 2 the row keeps the number it was sent, and
  // the partner still shows the earlier contact.
  EXPECT_EQ(odd.data()["is_default"], 2);
  EXPECT_EQ(Partner(id)["partner"]["default_contact"], "李四");

  // A default address decides default_phone and default_contact from its own fields.
  auto addr =
      api_.Post(addresses, Json{{"address", "北京路 1 号"}, {"phone", "222"}, {"is_default", 1}}, token_);
  ASSERT_EQ(addr.code(), 0);
  p = Partner(id)["partner"];
  EXPECT_EQ(p["default_address"], "北京路 1 号");
  EXPECT_EQ(p["default_phone"], "222");
  // The address was sent with a phone but no contact name, so 222 is copied and the contact name
  // becomes null, even though a default contact still exists.
  EXPECT_TRUE(p["default_contact"].is_null());

  // Changing the default contact without is_default copies nothing; sending it again copies.
  const std::string second_path = contacts + "/" + second_id;
  // This stores 333 on the contact alone. The copy depends on is_default being in the request, not
  // on the mark already stored.
  ASSERT_EQ(api_.Put(second_path, Json{{"phone", "333"}}, token_).code(), 0);
  EXPECT_EQ(Partner(id)["partner"]["default_phone"], "222");
  auto again = api_.Put(second_path, Json{{"phone", "444"}, {"is_default", 1}}, token_);
  ASSERT_EQ(again.code(), 0);
  // Unlike a partner update, a contact update leaves the name alone when it is absent, as only the
  // phone and the mark were sent.
  EXPECT_EQ(again.data()["contact_name"], "李四");
  EXPECT_TRUE(again.data()["email"].is_null());
  p = Partner(id)["partner"];
  EXPECT_EQ(p["default_contact"], "李四");
  EXPECT_EQ(p["default_phone"], "444");
  // A contact copies its name and phone but has no address to give, so the default address
  // survives.
  EXPECT_EQ(p["default_address"], "北京路 1 号");

  // Deleting the default leaves the copied fields.
  ASSERT_EQ(api_.Delete(second_path, token_).code(), 0);
  EXPECT_EQ(Partner(id)["partner"]["default_contact"], "李四");
  // A repeated delete under the right partner succeeds. The next test shows that the same kind of
  // request through a wrong partner answers 10004.
  EXPECT_EQ(api_.Delete(second_path, token_).code(), 0);
}

TEST_F(MasterDataPartnerTest, RowsOfAnotherPartnerAreNotReachedThroughItsPath) {
  const std::string owner = CreatePartner({{"partner_name", "owner"}});
  const std::string other = CreatePartner({{"partner_name", "other"}});
  // Both child rows are defaults, so the owner carries copied values that a stray update would
  // overwrite.
  auto ct = api_.Post("/api/v1/partners/" + owner + "/contacts",
                      Json{{"contact_name", "c"}, {"phone", "1"}, {"is_default", 1}}, token_);
  auto ad = api_.Post("/api/v1/partners/" + owner + "/addresses",
                      Json{{"address", "a"}, {"phone", "2"}, {"is_default", 1}}, token_);
  ASSERT_EQ(ct.code(), 0);
  ASSERT_EQ(ad.code(), 0);
  const std::string cid = ct.data()["id"].get<std::string>();
  const std::string aid = ad.data()["id"].get<std::string>();
  // Keeps the full detail of the owner, so one comparison at the end covers the partner row and
  // the contacts listed with it.
  const Json before = Partner(owner);

  struct Case {
    const char* method;
    std::string path;
    Json body;
  };
  // The child identifiers are real and belong to the same tenant; only the partner in the path is
  // wrong. Refusal therefore has to come from matching the child to its partner.
  const std::string via = "/api/v1/partners/" + other;
  const Case cases[] = {
      {"PUT", via + "/contacts/" + cid, {{"contact_name", "x"}, {"is_default", 1}}},
      {"DELETE", via + "/contacts/" + cid, nullptr},
      {"PUT", via + "/addresses/" + aid, {{"address", "x"}, {"is_default", 1}}},
      {"DELETE", via + "/addresses/" + aid, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.path);
    auto r = api_.Send(tc.method, tc.path, tc.body.is_null() ? "" : tc.body.dump(), token_);
    EXPECT_EQ(r.code(), 10004);
  }
  EXPECT_EQ(Partner(owner), before);
  // The updates carried is_default 1, so they could also have copied values onto the partner named
  // in the path. It has to stay blank too.
  EXPECT_TRUE(Partner(other)["partner"]["default_contact"].is_null());
  // An identifier that is not a number is bad input, 10001, and not a missing row, 10004.
  EXPECT_EQ(api_.Put("/api/v1/partners/" + owner + "/contacts/abc", Json::object(), token_).code(), 10001);
}

TEST_F(MasterDataPartnerTest, CategoriesAndSearch) {
  auto made =
      api_.Post("/api/v1/partner-categories", Json{{"category_name", "批发"}, {"sort_order", 5}}, token_);
  ASSERT_EQ(made.code(), 0);
  const std::string path = "/api/v1/partner-categories/" + made.data()["id"].get<std::string>();
  // The empty name keeps 批发 and the absent sort_order keeps 5. The next update sends 0 explicitly
  // and it is stored, so zero is a value and not a sign of absence.
  auto kept = api_.Put(path, Json{{"category_name", ""}}, token_);
  EXPECT_EQ(kept.data()["category_name"], "批发");
  EXPECT_EQ(kept.data()["sort_order"], 5);
  EXPECT_EQ(api_.Put(path, Json{{"sort_order", 0}}, token_).data()["sort_order"], 0);
  EXPECT_EQ(api_.Get("/api/v1/partner-categories", token_).data().size(), 1u);
  ASSERT_EQ(api_.Delete(path, token_).code(), 0);
  EXPECT_TRUE(api_.Get("/api/v1/partner-categories", token_).data().is_null());
  EXPECT_EQ(api_.Put(path, Json::object(), token_).code(), 10004);

  // Creates 25 suppliers, and the partner of type "both" makes 26. That is more than the default
  // search limit of 20, so the limit becomes visible.
  for (int i = 0; i < 25; ++i)
    CreatePartner({{"partner_name", "s" + std::to_string(i)}, {"partner_type", "supplier"}});
  CreatePartner({{"partner_name", "both one"}, {"partner_type", "both"}});
  // An unreadable limit falls back to 20 instead of failing. A limit of 500 is accepted and
  // returns all 26 rows.
  EXPECT_EQ(api_.Get("/api/v1/partners/search?limit=abc", token_).data().size(), 20u);
  EXPECT_EQ(api_.Get("/api/v1/partners/search?limit=500", token_).data().size(), 26u);
  // The type filter compares the text exactly: the partner of type "both" is not counted among the
  // 25 suppliers.
  EXPECT_EQ(api_.Get("/api/v1/partners/search?partner_type=supplier&limit=100", token_).data().size(), 25u);
  auto page = api_.Get("/api/v1/partners?page=0&page_size=1000", token_);
  // Paging values out of range are corrected, not refused: page 0 becomes 1 and a size of 1000
  // becomes 100. The total still counts all 26 rows.
  EXPECT_EQ(page.data()["page"], 1);
  EXPECT_EQ(page.data()["page_size"], 100);
  EXPECT_EQ(page.data()["total"], 26);
}

}  // namespace
}  // namespace norla
