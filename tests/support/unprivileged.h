#pragma once

// Checks of what file permissions refuse a user. Root reads and writes whatever the mode bits say, and
// CI runs as root: there such a check runs in a forked child that has become the user nobody first,
// so that it runs on every machine instead of skipping wherever the tests run as root.
//
//   testing::AsUnprivilegedUser([] {
//     TempDir dir;  // made by the user the check runs as
//     ...
//     EXPECT_FALSE(Database::Open(...).ok());
//   });

#include <errno.h>
#include <grp.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <string>

#include "support/child.h"

namespace norla::testing {

struct ChildAnswer {
  bool ran = false;         // false: the child could not become nobody, `text` says why
  bool ended_well = false;  // the child returned from the function
  std::string text;         // what the function answered; when the child ended otherwise, how it ended
};

// Runs `fn` in a forked child that is not root (the child of a root process becomes the user nobody;
// any other stays this user) and answers what it answered. Call it on the test's main thread.
inline ChildAnswer InChildNotRoot(const std::function<std::string()>& fn) {
  constexpr int kCannotBecomeNobody = 3;
  // Looked up before the fork: the child only changes users.
  uid_t uid = 65534;
  gid_t gid = 65534;
  if (const passwd* pw = ::getpwnam("nobody")) {
    uid = pw->pw_uid;
    gid = pw->pw_gid;
  }
  ChildAnswer answer;
  int fds[2];
  if (::pipe(fds) != 0) {
    answer.text = std::string("pipe: ") + std::strerror(errno);
    return answer;
  }
  std::fflush(nullptr);  // what this process has buffered must not be written by the child too
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    EndWithParent(parent);
    std::string out;
    int code = 0;
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
      out = std::string("root cannot become the user nobody here: ") + std::strerror(errno);
      code = kCannotBecomeNobody;
    } else {
      try {
        out = fn();
      } catch (const std::exception& e) {
        out = std::string("exception: ") + e.what();
      }
    }
    for (size_t at = 0; at < out.size();) {
      const ssize_t n = ::write(fds[1], out.data() + at, out.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    std::fflush(nullptr);
    ::_exit(code);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    answer.text = std::string("fork: ") + std::strerror(errno);
    return answer;
  }
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) answer.text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  answer.ran = !(WIFEXITED(status) && WEXITSTATUS(status) == kCannotBecomeNobody);
  answer.ended_well = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!answer.ended_well && answer.ran) {
    answer.text += WIFSIGNALED(status)
                       ? "; the child ended by signal " + std::to_string(WTERMSIG(status))
                       : "; the child ended with status " + std::to_string(WEXITSTATUS(status));
  }
  return answer;
}

// Runs `check`, made of GoogleTest assertions, as a user whom file permissions bind: here when this
// process is not root, else in a child that has become nobody, whose failures are reported here at
// their own lines. A root that cannot become nobody (a user namespace that maps no other user) skips
// the test, saying so.
inline void AsUnprivilegedUser(const std::function<void()>& check) {
  if (::geteuid() != 0) {
    check();
    return;
  }
  // The child's results travel as records "kind file NUL line NUL message NUL".
  ChildAnswer answer = InChildNotRoot([&check] {
    ::testing::TestPartResultArray parts;
    std::string out;
    {
      ::testing::ScopedFakeTestPartResultReporter intercept(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &parts);
      try {
        check();
      } catch (const std::exception& e) {
        out += std::string("F") + __FILE__ + '\0' + std::to_string(__LINE__) + '\0' +
               "exception: " + e.what() + '\0';
      }
    }
    for (int i = 0; i < parts.size(); ++i) {
      const ::testing::TestPartResult& p = parts.GetTestPartResult(i);
      if (p.passed()) continue;
      out += std::string(p.skipped() ? "S" : "F") + (p.file_name() ? p.file_name() : "") + '\0' +
             std::to_string(p.line_number()) + '\0' + p.message() + '\0';
    }
    return out;
  });
  if (!answer.ran) GTEST_SKIP() << answer.text;
  if (!answer.ended_well) {
    ADD_FAILURE() << "the check as the user nobody did not finish: " << answer.text;
    return;
  }
  const std::string& t = answer.text;
  for (size_t at = 0; at < t.size();) {
    const size_t file_end = t.find('\0', at);
    const size_t line_end = t.find('\0', file_end + 1);
    const size_t message_end = t.find('\0', line_end + 1);
    if (file_end == std::string::npos || line_end == std::string::npos || message_end == std::string::npos) {
      ADD_FAILURE() << "the check as the user nobody answered garbled results: " << t;
      return;
    }
    const char kind = t[at];
    const std::string file = t.substr(at + 1, file_end - at - 1);
    const int line = std::stoi(t.substr(file_end + 1, line_end - file_end - 1));
    const std::string message = t.substr(line_end + 1, message_end - line_end - 1);
    if (kind == 'S') {
      GTEST_SKIP() << "as the user nobody: " << message;
    }
    ADD_FAILURE_AT(file.c_str(), line) << "as the user nobody: " << message;
    at = message_end + 1;
  }
}

}  // namespace norla::testing
