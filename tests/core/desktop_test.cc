#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/desktop_prefs.h"
#include "core/single_instance.h"

namespace norla::core {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "norla-desktop-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string File(const std::string& name) const { return (fs::path(path_) / name).string(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void Write(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DesktopPrefsTest, LoadCases) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    bool want;
  } cases[] = {
      {"no file", nullptr, true},
      {"empty object", "{}", false},
      {"null", "null", false},
      {"true", R"({"minimize_on_close": true})", true},
      {"false", R"({"minimize_on_close": false})", false},
      {"not json", "{oops", true},
      {"text value", R"({"minimize_on_close": "no"})", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ASSERT_TRUE(desktop::SaveTo(dir.File("reset.json"), true).ok());  // current value back to true
    std::string path = dir.File("desktop-prefs.json");
    if (c.content != nullptr) Write(path, c.content);
    desktop::LoadFrom(path);
    EXPECT_EQ(desktop::Get().minimize_on_close, c.want) << c.name;
  }
}

TEST(DesktopPrefsTest, SaveWritesIndentedFileAndFailedSaveKeepsValue) {
  TempDir dir;
  std::string path = dir.File("desktop-prefs.json");
  ASSERT_TRUE(desktop::SaveTo(path, false).ok());
  EXPECT_FALSE(desktop::Get().minimize_on_close);
  EXPECT_EQ(Read(path), "{\n  \"minimize_on_close\": false\n}");
  // A path whose parent is a regular file cannot be written.
  Write(dir.File("blocker"), "x");
  EXPECT_FALSE(desktop::SaveTo(dir.File("blocker") + "/desktop-prefs.json", true).ok());
  EXPECT_FALSE(desktop::Get().minimize_on_close);
}

TEST(JWTSecretTest, Cases) {
  const std::string hex64(64, 'a');
  std::string non_hex(63, 'a');
  non_hex.push_back('g');
  std::string non_ascii(62, 'a');
  non_ascii.append("\xc3\xa9");
  struct Case {
    const char* name;
    std::string content;  // empty: no file
    bool kept;
    std::string want;
  } cases[] = {
      {"64 hex with line feed", hex64 + "\n", true, hex64},
      {"128 hex", std::string(128, 'F'), true, std::string(128, 'F')},
      {"63 chars", std::string(63, 'a'), false, ""},
      {"one non-hex", non_hex, false, ""},
      {"non-ascii", non_ascii, false, ""},
      {"no file", "", false, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.File("jwt.secret");
    if (!c.content.empty()) Write(path, c.content);
    auto r = desktop::LoadOrCreateJWTSecretAt(path);
    ASSERT_TRUE(r.ok()) << c.name;
    if (c.kept) {
      EXPECT_EQ(*r, c.want) << c.name;
      continue;
    }
    EXPECT_EQ(r->size(), 64u) << c.name;
    EXPECT_EQ(r->find_first_not_of("0123456789abcdef"), std::string::npos) << c.name;
    EXPECT_EQ(Read(path), *r) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    EXPECT_FALSE(fs::exists(path + ".tmp")) << c.name;
  }
}

TEST(InstanceLockTest, SecondAcquireFailsUntilReleased) {
  TempDir dir;
  ::setenv("NORLA_LOCK_DIR", dir.path().c_str(), 1);
  auto first = InstanceLock::Acquire("Global\\Morvel-Desktop");
  ASSERT_TRUE(first.ok()) << first.error().Text();
  auto second = InstanceLock::Acquire("Global\\Morvel-Desktop");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Text(), "singleinstance: another instance is already running");
  first->Release();
  first->Release();  // a second release does nothing
  EXPECT_TRUE(InstanceLock::Acquire("Global\\Morvel-Desktop").ok());
  InstanceLock never;
  never.Release();
  ::unsetenv("NORLA_LOCK_DIR");
}

}  // namespace
}  // namespace norla::core
