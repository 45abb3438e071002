// Linked into the test programs whose in-process servers answer API requests. While recording is on,
// every answer any http::Server of the process sends (every status, error answers included; not those
// of a Router driven directly) is appended as one JSON line to answers-<pid>.jsonl in the recording
// folder:
//
//   {"test": "Suite.Case", "engine": "sqlite", "method": "GET", "path": "/api/v1/products/7",
//    "pattern": "/api/v1/products/:id", "status": 200, "type": "application/json; charset=utf-8",
//    "size": 345, "body": {...}, "request": {...}}
//
// "body" is the parsed answer when its type is JSON ("text" holds it when it does not parse);
// "request" is the JSON request body the route read, when it was an object; "bound" the schemas of the
// request records the route bound it into (http/request_schema.h). tests/http/check_answers.mjs
// holds these records against the served API description, and tools/api_shapes.py makes the answer
// shapes of that description from them.
//
// Recording is on when NORLA_API_ANSWERS names a folder, or when the build's recording folder holds the
// file "recording" (the ctest fixture api_answers puts it there for the length of a test run).
//
// Whether or not it records, every answer is held to one rule of its own: it carries no database's
// own error text (a unique-key message, an engine's error number); the case whose request met one
// fails, naming the route and an excerpt of the answer.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>

#include "core/json.h"
#include "http/server.h"
#include "support/answer_recorder.h"
#include "support/temp_db.h"

namespace {

using norla::core::Json;

std::string RecordingFolder() {
  if (const char* dir = std::getenv("NORLA_API_ANSWERS"); dir && *dir) return dir;
#ifdef NORLA_API_ANSWERS_DIR
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::path(NORLA_API_ANSWERS_DIR) / "recording", ec))
    return NORLA_API_ANSWERS_DIR;
#endif
  return "";
}

struct Recorder {
  std::mutex mu;
  std::string file;
  std::string engine;
};

Recorder& TheRecorder() {
  static Recorder r;
  return r;
}

bool IsJSONType(std::string_view type) { return type.substr(0, 16) == "application/json"; }

// What SQLite and MariaDB say in their own words; none of it is this system's.
bool HasDatabaseText(std::string_view body) {
  static const std::regex kDatabaseText(
      "constraint failed|Duplicate entry|SQLITE_|database is locked|no such (table|column)|"
      "Error 1[0-9]{3}|Deadlock found|Lock wait timeout|Incorrect (string|integer|decimal) value|"
      "Data too long|Out of range value|You have an error in your SQL syntax");
  return std::regex_search(body.begin(), body.end(), kDatabaseText);
}

void CheckAnswer(const norla::http::AnswerRecord& a) {
  if (a.body.empty() || !HasDatabaseText(a.body)) return;
  ADD_FAILURE() << "an answer carries database error text: " << a.method << " " << a.path << " -> "
                << a.status << ": " << a.body.substr(0, 300);
}

void Record(const norla::http::AnswerRecord& a) {
  CheckAnswer(a);
  Recorder& r = TheRecorder();
  if (r.file.empty()) return;
  Json rec = {{"engine", r.engine}, {"method", a.method},     {"path", a.path},       {"pattern", a.pattern},
              {"status", a.status}, {"type", a.content_type}, {"size", a.body.size()}};
  // The case whose request this answers: it waits for the answer, so it is still the current one.
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
    rec["test"] = std::string(info->test_suite_name()) + "." + info->name();
  if (IsJSONType(a.content_type)) {
    Json body = Json::parse(a.body, nullptr, false);
    if (body.is_discarded()) {
      rec["text"] = std::string(a.body);
    } else {
      rec["body"] = std::move(body);
    }
  }
  if (!a.request_body.empty()) {
    Json request = Json::parse(a.request_body, nullptr, false);
    if (request.is_object()) rec["request"] = std::move(request);
  }
  if (a.bound && !a.bound->empty()) rec["bound"] = *a.bound;
  const std::string line = rec.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::lock_guard lock(r.mu);
  if (std::FILE* f = std::fopen(r.file.c_str(), "a")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

const bool kInstalled = [] {
  const std::string folder = RecordingFolder();
  Recorder& r = TheRecorder();
  if (!folder.empty()) r.file = folder + "/answers-" + std::to_string(getpid()) + ".jsonl";
  // A MySQL run without a server builds its skipped tests' fixtures on SQLite.
  r.engine = norla::testing::MysqlRunWithoutServer() ? "sqlite" : norla::testing::TestDriver();
  norla::http::SetAnswerObserver(&Record);
  return true;
}();

}  // namespace

namespace norla::testing {

void RecordReceivedAnswer(const http::AnswerRecord& answer) {
  if (kInstalled) Record(answer);
}

}  // namespace norla::testing
