/*
 * Checks how the name of a download becomes a Content-Disposition header. The name is sent twice,
 * as a plain ASCII filename for clients that read only that, and as a percent-encoded UTF-8
 * filename* that keeps the full text. The two conversions are tested alone first, then joined in
 * the header.
 */
#include "core/download.h"

#include <gtest/gtest.h>

namespace norla::core {
namespace {

// The plain name is never empty and always keeps the extension, so that no client saves a file
// called "download" that nothing opens.
TEST(DownloadNameTest, ASCIIFallback) {
  // Non-ASCII characters are dropped, spaces and tabs turn into underscores, and separators left
  // at the ends are trimmed: 收银日报_2020-01-01_至_2020-01-31.xlsx loses its first underscore but
  // keeps the double one in the middle.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"销售单 SO-2024.xlsx", "SO-2024.xlsx"},
      {"报表.xlsx", "download.xlsx"},
      {"库存.csv", "download.csv"},
      {"收银日报_2020-01-01_至_2020-01-31.xlsx", "2020-01-01__2020-01-31.xlsx"},
      {"数据备份_t1_20250314_093005.json.gz", "t1_20250314_093005.json.gz"},
      {"数据备份.json.gz", "download.json.gz"},
      {"商品列表", "download"},
      {"报表.新", "download"},
      {"a b\tc(1).csv", "a_b_c(1).csv"},
      {"__-.x.-__", "x"},
      {".csv", "csv"},
      {"quote\"semi;colon\r\nx.csv", "quotesemicolonx.csv"},
      {"", "download"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToASCIIFallback(c.in), c.want) << c.in;
}

TEST(DownloadNameTest, PathEscape) {
  EXPECT_EQ(PathEscape("a b"), "a%20b");
  EXPECT_EQ(PathEscape("AZaz09-._~$&+:=@"), "AZaz09-._~$&+:=@");
  EXPECT_EQ(PathEscape("/?#%;,\"'"), "%2F%3F%23%25%3B%2C%22%27");
  EXPECT_EQ(PathEscape("库存.csv"), "%E5%BA%93%E5%AD%98.csv");
}

TEST(DownloadNameTest, ContentDispositionValue) {
  EXPECT_EQ(AttachmentDisposition("库存.csv"),
            "attachment; filename=\"download.csv\"; filename*=UTF-8''%E5%BA%93%E5%AD%98.csv");
  EXPECT_EQ(AttachmentDisposition("库存"),
            "attachment; filename=\"download\"; filename*=UTF-8''%E5%BA%93%E5%AD%98");
  EXPECT_EQ(
      AttachmentDisposition("销售单 SO-2024.xlsx"),
      "attachment; filename=\"SO-2024.xlsx\"; filename*=UTF-8''%E9%94%80%E5%94%AE%E5%8D%95%20SO-2024.xlsx");
  // A name can never break out of the header value.
  std::string v = AttachmentDisposition("x\"\r\nSet-Cookie: a=b.csv");
  EXPECT_EQ(v.find('\r'), std::string::npos);
  EXPECT_EQ(v.find('\n'), std::string::npos);
  // The quote and the line breaks vanish from the plain form and become %22%0D%0A in the encoded
  // one, so the whole name stays within one header line.
  EXPECT_EQ(v,
            "attachment; filename=\"xSet-Cookie_ab.csv\"; filename*=UTF-8''x%22%0D%0ASet-Cookie:%20a=b.csv");
}

}  // namespace
}  // namespace norla::core
