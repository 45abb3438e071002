#include "desktop/web_policy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace norla::desktop {
namespace {

namespace fs = std::filesystem;

TEST(WebPolicyTest, OnlyTheLocalServerStaysInTheWindow) {
  const std::string local = "http://127.0.0.1:5000";
  struct Case {
    const char* uri;
    bool outside;
  } cases[] = {
      {"http://127.0.0.1:5000", false},
      {"http://127.0.0.1:5000/", false},
      {"http://127.0.0.1:5000/login?next=/pos", false},
      {"http://127.0.0.1:5000#top", false},
      {"about:blank", false},
      {"blob:http://127.0.0.1:5000/1b2c", false},
      {"data:text/html,x", false},
      {"http://127.0.0.1:50001/", true},
      {"http://127.0.0.1:5000.evil.example/", true},
      {"http://127.0.0.1:5000@evil.example/", true},
      {"https://cloud.example.com/download/app.exe", true},
      {"http://localhost:5000/", true},
      {"mailto:shop@example.com", true},
      {"file:///etc/passwd", true},
  };
  for (const auto& c : cases) EXPECT_EQ(OpensOutside(c.uri, local), c.outside) << c.uri;
}

TEST(WebPolicyTest, DownloadNamesStayInsideTheDownloadFolder) {
  struct Case {
    const char* suggested;
    const char* want;
  } cases[] = {
      {"库存流水.xlsx", "库存流水.xlsx"},
      {"../../.bashrc", "bashrc"},
      {"/etc/cron.d/job", "job"},
      {"..\\..\\evil.bat", "evil.bat"},
      {"..", "download"},
      {"", "download"},
      {"a\nb\tc.csv", "abc.csv"},
      {"  report.xlsx  ", "report.xlsx"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeDownloadName(c.suggested), c.want) << c.suggested;
}

TEST(WebPolicyTest, DownloadsNeverOverwriteAFile) {
  std::string tmpl = (fs::temp_directory_path() / "norla-downloads-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  EXPECT_EQ(UniqueDownloadPath(dir.string(), "r.xlsx"), (dir / "r.xlsx").string());
  std::ofstream(dir / "r.xlsx") << "1";
  EXPECT_EQ(UniqueDownloadPath(dir.string(), "r.xlsx"), (dir / "r (1).xlsx").string());
  std::ofstream(dir / "r (1).xlsx") << "2";
  EXPECT_EQ(UniqueDownloadPath(dir.string(), "r.xlsx"), (dir / "r (2).xlsx").string());
  std::ofstream(dir / "notes") << "3";
  EXPECT_EQ(UniqueDownloadPath(dir.string(), "notes"), (dir / "notes (1)").string());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace norla::desktop
