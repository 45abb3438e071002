// The process's own temporary folder, and the sweep that removes what ended processes left behind
// without touching a running one's.

#include "core/temp_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace norla::core {
namespace {

namespace fs = std::filesystem;

class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "norla-sweep-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
  }
  void TearDown() override {
    for (int fd : held_) ::close(fd);
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // A process folder with a file in it; `owner`: its lock file exists, `running`: someone holds it.
  fs::path Folder(const std::string& name, bool owner, bool running) {
    const fs::path dir = base_ / name;
    fs::create_directories(dir / "norla-migrate-abc");
    std::ofstream(dir / "norla-body-abc") << "a body on its way in";
    if (owner) {
      std::ofstream(dir / ".owner");
      if (running) {
        // Another open file description: its lock holds against the sweep even within this process.
        const int fd = ::open((dir / ".owner").c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        held_.push_back(fd);
      }
    }
    return dir;
  }

  fs::path base_;
  std::vector<int> held_;
};

TEST_F(TempFolderTest, SweepRemovesOnlyWhatEndedProcessesLeft) {
  struct Case {
    const char* name;
    bool owner, running;
    std::chrono::minutes age;
    bool removed;
  } cases[] = {
      {"norla-scratch-ended", true, false, std::chrono::minutes(0), true},
      {"norla-scratch-running", true, true, std::chrono::minutes(0), false},
      // No lock file yet: a process that is only now making it, unless the folder is old.
      {"norla-scratch-starting", false, false, std::chrono::minutes(0), false},
      {"norla-scratch-never-locked", false, false, std::chrono::minutes(5), true},
      {"norla-other-program", false, false, std::chrono::minutes(5), false},
  };
  for (const auto& c : cases) {
    const fs::path dir = Folder(c.name, c.owner, c.running);
    fs::last_write_time(dir, fs::file_time_type::clock::now() - c.age);
  }
  EXPECT_EQ(temp::SweepEnded(base_.string()), 2u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(base_ / c.name), !c.removed) << c.name;
}

TEST_F(TempFolderTest, OwnFolderIsPrivateAndLockedWhileTheProcessRuns) {
  const std::string& own = temp::Dir();
  ASSERT_TRUE(fs::path(own).filename().string().starts_with("norla-scratch-")) << own;
  EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_all);
  // A sweep of another process finds the lock taken.
  const int fd = ::open((fs::path(own) / ".owner").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

}  // namespace
}  // namespace norla::core
