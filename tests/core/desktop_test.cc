#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/desktop_prefs.h"
#include "core/single_instance.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace norla::core {
namespace {

namespace fs = std::filesystem;

using norla::testing::TempDir;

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

// The lock folder is shared by every user of the machine, as /tmp is (world-writable, sticky).
class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(dir_.path().c_str(), 01777);
    ::setenv("NORLA_LOCK_DIR", dir_.path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("NORLA_LOCK_DIR"); }
  std::string LockFile() const { return dir_.File("Global_Morvel-Desktop.lock"); }

  // Acquire in a child process of another user: run as root, the child becomes nobody; otherwise it
  // stays this user, whom the file's owner bits then restrict as they would a stranger. Answers "held",
  // "busy" (another instance holds it) or "error: " and the text.
  static std::string AcquireAsAnotherUser() {
    return testing::InChildNotRoot([] {
             auto lock = InstanceLock::Acquire("Global\\Morvel-Desktop");
             return lock.ok()                   ? std::string("held")
                    : lock.error().IsConflict() ? std::string("busy")
                                                : "error: " + lock.error().Text();
           })
        .text;
  }

  TempDir dir_;
};

TEST_F(InstanceLockTest, SecondAcquireFailsUntilReleased) {
  auto first = InstanceLock::Acquire("Global\\Morvel-Desktop");
  ASSERT_TRUE(first.ok()) << first.error().Text();
  auto second = InstanceLock::Acquire("Global\\Morvel-Desktop");
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().IsConflict());
  EXPECT_EQ(second.error().Text(), "singleinstance: another instance is already running");
  // Another user is refused too, while the lock is held.
  EXPECT_EQ(AcquireAsAnotherUser(), "busy");
  first->Release();
  first->Release();  // a second release does nothing
  EXPECT_TRUE(InstanceLock::Acquire("Global\\Morvel-Desktop").ok());
  InstanceLock never;
  never.Release();
}

// A lock file left behind by whoever ran the program before: a copy started while none runs starts,
// unless the file cannot even be read, which is an error and not another instance.
TEST_F(InstanceLockTest, FileLeftByAnotherUser) {
  struct Case {
    const char* name;
    mode_t mode;  // of the file left behind, owned by this user
    const char* want;
  } cases[] = {
      {"readable by all, as a copy of this program leaves it", 0644, "held"},
      {"readable but not writable", 0444, "held"},
      {"not readable", 0200, "error: singleinstance: cannot open the lock file "},
  };
  for (const auto& c : cases) {
    Write(LockFile(), "");
    ASSERT_EQ(::chmod(LockFile().c_str(), c.mode), 0);
    EXPECT_EQ(AcquireAsAnotherUser().substr(0, std::string(c.want).size()), c.want) << c.name;
    fs::remove(LockFile());
  }
}

TEST_F(InstanceLockTest, NewLockFileIsReadableByEveryoneWhateverTheUmask) {
  const mode_t old = ::umask(077);
  auto lock = InstanceLock::Acquire("Global\\Morvel-Desktop");
  ::umask(old);
  ASSERT_TRUE(lock.ok()) << lock.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(LockFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  lock->Release();
  EXPECT_EQ(AcquireAsAnotherUser(), "held");
}

TEST_F(InstanceLockTest, MissingFolderIsAnErrorNotAnotherInstance) {
  ::setenv("NORLA_LOCK_DIR", dir_.File("missing").c_str(), 1);
  auto lock = InstanceLock::Acquire("Global\\Morvel-Desktop");
  ASSERT_FALSE(lock.ok());
  EXPECT_FALSE(lock.error().IsConflict());
  EXPECT_NE(lock.error().Text().find("cannot open the lock file " + dir_.File("missing")), std::string::npos)
      << lock.error().Text();
}

}  // namespace
}  // namespace norla::core
