#pragma once

// A real program of the build run from a temporary folder of its own (the programs keep their data
// beside themselves), stopped by its process id; the folder goes with the object.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.h"
#include "support/child.h"

namespace norla::app {

namespace fs = std::filesystem;

class ProgramProcess {
 public:
  // `program`: the name of the program in the build folder; `args`: its arguments.
  explicit ProgramProcess(std::string program, std::vector<std::string> args = {})
      : program_(std::move(program)), args_(std::move(args)) {
    std::string tmpl = (fs::temp_directory_path() / "norla-program-run-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    // The program sits in the build folder, one level above this test program.
    fs::path exe = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / program_;
    fs::copy_file(exe, fs::path(dir_) / program_);
  }
  ~ProgramProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  // An environment variable the program starts with.
  void SetEnv(std::string name, std::string value) { env_.emplace_back(std::move(name), std::move(value)); }
  // The program's limit of open descriptors: it starts with `soft` and may raise it to `hard`.
  void LimitDescriptors(rlim_t soft, rlim_t hard) { nofile_ = {soft, hard}; }

  // `lock_dir` empty: the program's own folder.
  pid_t Spawn(const std::string& lock_dir = "") {
    const pid_t test = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
      norla::testing::EndWithParent(test);
      ::chdir(dir_.c_str());
      // No display: the program must serve headless even when it was built with its window.
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      ::setenv("NORLA_LOCK_DIR", lock_dir.empty() ? dir_.c_str() : lock_dir.c_str(), 1);
      ::setenv("NORLA_LOG_CONSOLE", "false", 1);
      for (const auto& [name, value] : env_) ::setenv(name.c_str(), value.c_str(), 1);
      if (nofile_.rlim_max != 0) ::setrlimit(RLIMIT_NOFILE, &nofile_);
      std::string out = dir_ + "/stdout.log";
      std::freopen(out.c_str(), "a", stdout);
      std::freopen(out.c_str(), "a", stderr);
      const std::string path = dir_ + "/" + program_;
      std::vector<char*> argv{const_cast<char*>(program_.c_str())};
      for (auto& a : args_) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(path.c_str(), argv.data());
      ::_exit(127);
    }
    return pid;
  }
  void Start() { pid_ = Spawn(); }

  // The log is how the port is found.
  std::string WaitForURL() {
    for (int i = 0; i < 300; ++i) {
      for (const auto& entry : fs::directory_iterator(fs::path(dir_) / "logs", ec_)) {
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
          auto j = core::Json::parse(line, nullptr, false);
          if (!j.is_discarded() && j.value("message", "") == "local HTTP server for desktop")
            return j.value("url", "");
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
  }

  std::string Logs() {
    std::stringstream ss;
    for (const auto& entry : fs::directory_iterator(fs::path(dir_) / "logs", ec_))
      ss << std::ifstream(entry.path()).rdbuf();
    return ss.str();
  }

  int StopAndWait() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Ends the program as a crash would, with no chance to clean up.
  void KillAndWait() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  const std::string& dir() const { return dir_; }
  pid_t pid() const { return pid_; }

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::string dir_;
  pid_t pid_ = -1;
  std::vector<std::pair<std::string, std::string>> env_;
  rlimit nofile_{0, 0};
  std::error_code ec_;
};

}  // namespace norla::app
