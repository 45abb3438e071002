// Encodings and validators on the wire: the embedded front-end's build-time gzip forms, its ETags and
// 304 answers, and which JSON answers the server compresses.
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>
#include <vector>

#include "core/embedded.h"
#include "http/router.h"
#include "http/server.h"
#include "http/static_files.h"

namespace norla::http {
namespace {

std::string Gzip(const std::string& plain) {
  std::string out;
  httplib::detail::gzip_compressor gz;
  gz.compress(plain.data(), plain.size(), true, [&](const char* data, size_t n) {
    out.append(data, n);
    return true;
  });
  return out;
}

TEST(AcceptsGzipTest, ReadsTheHeaderAsListed) {
  struct Case {
    const char* header;
    bool want;
  } cases[] = {
      {"", false},    {"gzip", true},       {"gzip, deflate, br", true},   {"br", false},
      {"GZIP", true}, {"gzip;q=0", false},  {"gzip; q=0.000", false},      {"gzip;q=0.5", true},
      {"*", true},    {"br, *;q=0", false}, {"deflate, gzip;q=1.0", true}, {"x-gzip", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptsGzip(c.header), c.want) << c.header;
}

class CompressionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    index_ = "<!doctype html><html><head><script src=\"/assets/app.js\"></script></head><body>" +
             std::string(3000, ' ') + "</body></html>";
    index_gz_ = Gzip(index_);
    app_ = "console.log('" + std::string(5000, 'x') + "');";
    app_gz_ = Gzip(app_);
    files_ = {{"index.html", index_},
              {"index.html.gz", index_gz_},
              {"assets/app.js", app_},
              {"assets/app.js.gz", app_gz_},
              {"favicon.svg", "<svg/>"}};
    router_.NoRoute(FrontendFallback(std::make_shared<EmbeddedFS>(files_)));
    router_.Root().GET("/big",
                       [](Context& c) { c.Data(200, kJSONContentType, "[" + std::string(4000, '1') + "]"); });
    router_.Root().GET("/small", [](Context& c) { c.Data(200, kJSONContentType, R"({"status":"ok"})"); });
    server_ = std::make_unique<Server>(router_);
    auto port = server_->Start("127.0.0.1", 0);
    ASSERT_TRUE(port.ok());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", *port);
    client_->set_decompress(false);  // the bytes as sent
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  httplib::Result Get(const std::string& path, httplib::Headers headers) {
    // An empty Accept-Encoding keeps the client from offering its own.
    if (!headers.count("Accept-Encoding")) headers.emplace("Accept-Encoding", "identity");
    return client_->Get(path, headers);
  }

  std::string index_, index_gz_, app_, app_gz_;
  std::vector<core::EmbeddedFile> files_;
  Router router_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(CompressionTest, EmbeddedFilesGoOutInTheirGzipFormWhenAccepted) {
  struct Case {
    const char* path;
    const char* accept;
    bool gzip;
  } cases[] = {
      {"/", "gzip, deflate, br", true},
      {"/pos/checkout", "gzip", true},  // a front-end route loads index.html
      {"/", "identity", false},
      {"/", "gzip;q=0, br", false},
      {"/assets/app.js", "gzip", true},
      {"/assets/app.js", "identity", false},
      {"/favicon.svg", "gzip", false},  // no gzip form built
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " with " + c.accept);
    auto r = Get(c.path, {{"Accept-Encoding", c.accept}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    const bool js = std::string(c.path) == "/assets/app.js";
    const bool svg = std::string(c.path) == "/favicon.svg";
    const std::string& plain = js ? app_ : index_;
    if (c.gzip) {
      EXPECT_EQ(r->get_header_value("Content-Encoding"), "gzip");
      EXPECT_EQ(r->body, js ? app_gz_ : index_gz_);
    } else {
      EXPECT_FALSE(r->has_header("Content-Encoding"));
      EXPECT_EQ(r->body, svg ? std::string("<svg/>") : plain);
    }
    if (!svg) {
      EXPECT_EQ(r->get_header_value("Vary"), "Accept-Encoding");
    }
    EXPECT_EQ(r->get_header_value("Content-Type"), js    ? "text/javascript; charset=utf-8"
                                                   : svg ? "image/svg+xml"
                                                         : "text/html; charset=utf-8");
  }
}

TEST_F(CompressionTest, AReloadWithTheValidatorIsAnswered304) {
  auto first = Get("/", {});
  ASSERT_TRUE(first);
  const std::string etag = first->get_header_value("ETag");
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ(first->get_header_value("Cache-Control"), "no-cache");

  struct Case {
    const char* path;
    std::string if_none_match;
    int want;
  } cases[] = {
      {"/", etag, 304},        {"/stock/ledger", etag, 304},  // every front-end route is index.html
      {"/", "W/" + etag, 304}, {"/", "\"other\", " + etag, 304}, {"/", "*", 304},
      {"/", "\"other\"", 200}, {"/assets/app.js", etag, 200},  // another file, another validator
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " If-None-Match: " + c.if_none_match);
    auto r = Get(c.path, {{"If-None-Match", c.if_none_match}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.want);
    if (c.want == 304) {
      EXPECT_TRUE(r->body.empty());
      EXPECT_EQ(r->get_header_value("ETag"), etag);
    }
  }
  // The validator follows the bytes: the script has its own, stable across requests.
  auto js1 = Get("/assets/app.js", {});
  auto js2 = Get("/assets/app.js", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(js1 && js2);
  EXPECT_NE(js1->get_header_value("ETag"), etag);
  EXPECT_EQ(js1->get_header_value("ETag"), js2->get_header_value("ETag"));
}

TEST_F(CompressionTest, JsonAnswersAreCompressedInGzipOnlyAboveASmallSize) {
  struct Case {
    const char* path;
    const char* accept;
    const char* encoding;  // "" for none
  } cases[] = {
      {"/big", "gzip, deflate, br", "gzip"},  // gzip even where brotli is offered
      {"/big", "br", ""},
      {"/big", "identity", ""},
      {"/small", "gzip, deflate, br", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " with " + c.accept);
    auto r = Get(c.path, {{"Accept-Encoding", c.accept}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Encoding"), c.encoding);
    if (std::string(c.encoding) == "gzip") {
      EXPECT_LT(r->body.size(), 1000u);
    }
  }
}

}  // namespace
}  // namespace norla::http
