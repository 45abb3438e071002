/*
 * Moves a tenant's whole data set out and in over HTTP. Exports are written to a temporary file in
 * full, closed and only then served, so a failure on the way can still be answered as an error.
 * Whole imports spool the request into a document, check its version and hand it to the importer.
 * The phased path checks its session first, runs one phase and then reads the session again for
 * the answer. The exporter and importer may be null, and the endpoints that need them then answer
 * an error.
 */
#include "http/handler/migration_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <streambuf>

#include "core/download.h"
#include "core/logger.h"
#include "core/text.h"
#include "service/migration/export.h"
#include "service/migration/gzip.h"
#include "service/migration/import.h"
#include "service/migration/reader.h"
#include "service/migration/session.h"

namespace norla::http::handler {

namespace mig = service::migration;
using core::Json;

namespace {

const int kBad = errcode::ErrBadRequest.code();
const int kInternal = errcode::ErrInternal.code();
constexpr uint64_t kMaxBackupFile = 209715200;  // 200 MiB
// A restore inflates as it parses and stops at this much content; only one row of it is in memory at
// a time (service/migration/reader.h), the rest waits in files of the restore's own.
constexpr uint64_t kMaxInflated = 524288000;  // 500 MiB
constexpr char kNoStore[] = "no-store, no-cache, must-revalidate, private";

// A temporary file of this request's, created 0600 under a name no other process can hold at the same
// time, and removed with the object (an answer streaming it keeps its own open handle, so removing the
// name early is fine).
class TempFile {
 public:
  // mkstemps replaces the six X's inside path_ itself and needs the suffix length to find them:
  // with ".json.gz" it skips the last 8 characters. The descriptor is closed at once because the
  // writers open the file again by name.
  TempFile(const std::string& dir, const char* suffix) : path_(dir + "/norla-XXXXXX" + suffix) {
    int fd = ::mkstemps(path_.data(), static_cast<int>(std::strlen(suffix)));
    if (fd >= 0) ::close(fd);  // a name left with its X's fails at its first open, as a missing folder would
  }
  ~TempFile() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A read-only stream over bytes that stay in memory elsewhere.
class ViewBuf : public std::streambuf {
 public:
  // setg takes char*, hence the const_cast; the bytes are only read. The viewed content must
  // outlive the stream, and with no seek override the stream cannot be rewound with seekg.
  explicit ViewBuf(std::string_view s) {
    char* p = const_cast<char*>(s.data());
    setg(p, p, p + s.size());
  }
};

// The import summary: the rows written of the main arrays, and the per-table counts.
Json Summary(const std::string& message, const mig::ImportReport& r) {
  Json out = Json::object();
  out["message"] = message;
  out["products"] = r.Written("products");
  out["partners"] = r.Written("partners");
  out["documents"] = r.Written("doc_headers");
  out["pos_txns"] = r.Written("pos_transactions");
  out["members"] = r.Written("members");
  out["users"] = r.Written("users");
  out["tables"] = r.TablesJson();
  return out;
}

// The request body as a spooled document, from memory or from the file it spilled to.
core::Result<std::unique_ptr<mig::SpooledDocument>> ReadDocument(Context& c,
                                                                 mig::SpooledDocument::Shape shape,
                                                                 const std::string& temp_dir) {
  // A non-empty BodyFile means the body spilled to disk. It is streamed from there, so a large
  // document is not loaded whole.
  if (!c.BodyFile().empty()) {
    std::ifstream in(c.BodyFile(), std::ios::binary);
    if (!in) return core::Error::Internal("open body file");
    return mig::SpooledDocument::Read(in, shape, temp_dir);
  }
  return mig::SpooledDocument::ReadText(c.Body(), shape, temp_dir);
}

// Server-local time as 8 date digits, an underscore and 6 time digits: 15 characters plus the
// terminator, which fits buf. localtime_r fills this call's own tm, where localtime would share
// one between threads.
std::string LocalStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y%m%d_%H%M%S", &tm);
  return buf;
}

// An unknown, expired or foreign session keeps its code and text, but is the caller's miss, not a
// server fault: HTTP 404 rather than the 500 of the code table.
void NoSession(Context& c) { c.FailWithStatus(404, kInternal, "会话不存在或已过期"); }

// Case does not matter: "Backup.JSON" passes, while "a.json.gz" does not. The unsigned char cast
// is needed for UTF-8 names, since tolower is undefined for most negative values.
bool EndsWithJson(std::string_view name) {
  std::string lower(name);
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return lower.size() > 4 && lower.ends_with(".json");
}

}  // namespace

MigrationHandler::MigrationHandler(std::shared_ptr<mig::ExportService> exporter,
                                   std::shared_ptr<mig::ImportService> importer,
                                   std::shared_ptr<mig::SessionManager> sessions, std::string temp_dir)
    : exporter_(std::move(exporter)),
      importer_(std::move(importer)),
      sessions_(std::move(sessions)),
      temp_dir_(std::move(temp_dir)) {}

void MigrationHandler::Export(Context& c) {
  if (!exporter_) return c.FailWithCode(kInternal, "导出服务不可用");
  // The envelope is written to a private file first, so that a failure half-way still answers an
  // error and a large tenant never sits in memory.
  TempFile tmp(temp_dir_, ".json");
  {
    const int fd = ::open(tmp.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "wb");
    if (f == nullptr) {
      if (fd >= 0) ::close(fd);
      log::Warn("migrate: export file could not be created", {{"path", tmp.path()}});
      return c.FailWithCode(kInternal, "内部错误");
    }
    auto sink = [f](std::string_view s) -> core::Status {
      if (std::fwrite(s.data(), 1, s.size(), f) != s.size())
        return core::Error::Internal("write export file");
      return core::Ok();
    };
    // The envelope is written by hand around the exporter's output, which must therefore be
    // exactly one JSON value. With request id r1 the file ends in ,"request_id":"r1"} and with
    // none in a bare }.
    core::Status st = sink("{\"code\":0,\"message\":\"success\",\"data\":");
    if (st.ok()) {
      auto counts = exporter_->Write(c.TenantID(), sink);
      if (!counts.ok()) st = counts.error();
    }
    if (st.ok()) {
      st = sink(c.RequestID().empty() ? std::string("}")
                                      : ",\"request_id\":" + mig::QuoteJson(c.RequestID()) + "}");
    }
    // fclose stands first in the condition so that the file is closed after a failure too. It also
    // flushes the buffer, so a full disk may show only here; an earlier error is kept over this
    // one.
    if (std::fclose(f) != 0 && st.ok()) st = core::Error::Internal("close export file");
    if (!st.ok()) {
      log::Warn("migrate: export failed", {log::Err(st.error()), {"tenant", c.TenantID()}});
      return c.FailWithCode(kInternal, "内部错误");
    }
  }
  c.SetHeader("Cache-Control", kNoStore);
  if (!c.ServeFile(tmp.path(), kJSONContentType)) c.FailWithCode(kInternal, "内部错误");
}

// Nothing reaches the importer until the body is spooled and its version checked. Malformed input
// answers kBad with the parser's message, other read errors go out as they are, and an importer
// failure is logged and answered as kInternal.
void MigrationHandler::Import(Context& c) {
  if (!importer_) return c.FailWithCode(kInternal, "导入服务不可用");
  auto doc = ReadDocument(c, mig::SpooledDocument::Shape::kDocument, temp_dir_);
  if (!doc.ok()) {
    if (mig::IsBadInput(doc.error())) return c.FailWithCode(kBad, "数据格式错误: " + doc.error().message());
    return c.Fail(doc.error());
  }
  if ((*doc)->version() != 1) return c.FailWithCode(kBad, "不支持的数据版本");
  auto report = importer_->Import(c.TenantID(), **doc);
  if (!report.ok()) {
    log::Warn("migrate: import failed", {log::Err(report.error()), {"tenant", c.TenantID()}});
    return c.FailWithCode(kInternal, "导入失败: " + core::SystemWords(report.error()));
  }
  c.OKWithMessage("数据迁移成功", Summary("数据迁移成功", *report));
}

void MigrationHandler::CreateSession(Context& c) {
  auto s = sessions_->Create(c.TenantID());
  if (!s.ok()) return c.Fail(s.error());
  Json phases = Json::array();
  for (auto p : mig::kPhaseOrder) phases.push_back(std::string(p));
  c.OK(Json{{"session_id", s->id}, {"phases", phases}, {"total_phases", mig::kPhaseCount}});
}

void MigrationHandler::GetSession(Context& c) {
  auto s = sessions_->Get(c.TenantID(), std::string(c.Param("id")));
  if (!s.ok()) return c.Fail(s.error());
  // An error above is a failed lookup; an empty value inside a good result means there is no such
  // session for this tenant.
  if (!*s) return NoSession(c);
  c.OK((*s)->Status());
}

// The session is looked up before the body is parsed, so a dead id costs no spooling. The importer
// gets the session manager's clock and may still find the session gone. The status sent back is
// read afresh, since the first copy predates the run.
void MigrationHandler::RunPhase(Context& c) {
  if (!importer_) return c.FailWithCode(kInternal, "导入服务不可用");
  const std::string id(c.Param("id"));
  auto s = sessions_->Get(c.TenantID(), id);
  if (!s.ok()) return c.Fail(s.error());
  if (!*s) return NoSession(c);
  auto doc = ReadDocument(c, mig::SpooledDocument::Shape::kPhase, temp_dir_);
  if (!doc.ok()) {
    if (mig::IsBadInput(doc.error())) return c.FailWithCode(kBad, "数据格式错误: " + doc.error().message());
    return c.Fail(doc.error());
  }
  const std::string phase = (*doc)->phase();
  // Filled in by the importer. Table counts join the answer only when it is true; otherwise the
  // client gets the session status alone.
  bool ran = false;
  auto report = importer_->RunPhase(c.TenantID(), id, phase, **doc, sessions_->NowMillis(), &ran);
  if (!report.ok()) {
    // Expired (or swept) while its document was read.
    if (report.error().IsNoRows()) return NoSession(c);
    log::Warn("migrate: phase failed", {log::Err(report.error()), {"tenant", c.TenantID()}});
    const std::string words = core::SystemWords(report.error());
    // Recording the text is best effort: if that fails too, it is logged and the client still gets
    // the phase's own error.
    if (auto st = sessions_->SetError(c.TenantID(), id, words); !st.ok()) {
      log::Warn("migrate: session error not recorded", {log::Err(st.error()), {"tenant", c.TenantID()}});
    }
    return c.FailWithCode(kInternal, "阶段 " + core::Excerpt(phase) + " 失败: " + words);
  }
  auto after = sessions_->Get(c.TenantID(), id);
  if (!after.ok()) return c.Fail(after.error());
  if (!*after) return NoSession(c);
  Json status = (*after)->Status();
  if (ran) status["tables"] = report->TablesJson();
  c.OK(status);
}

void MigrationHandler::BackupExport(Context& c) {
  if (!exporter_) return c.FailWithCode(kInternal, "导出服务不可用");
  const int64_t tenant = c.TenantID();
  TempFile tmp(temp_dir_, ".json.gz");
  mig::GzipFileWriter gz(tmp.path());
  // Starts as an error, so a writer that failed to open reaches the shared failure branch below
  // with a cause to log.
  core::Result<mig::ExportCounts> counts = core::Error::Internal("gzip file could not be created");
  if (gz.ok()) {
    counts = exporter_->Write(
        tenant, [&gz](std::string_view s) { return gz.Write(s); },
        mig::WriteOptions{.indent = true, .escape_html = true});
  }
  // Close runs even when the export failed, and before the file is served, since a gzip stream is
  // complete only with its trailer. When both fail, the export's error is the one logged.
  core::Status closed = gz.ok() ? gz.Close() : core::Status(core::Error::Internal("gzip file not open"));
  if (!counts.ok() || !closed.ok()) {
    log::Warn("backup: export failed",
              {log::Err(counts.ok() ? closed.error() : counts.error()), {"tenant", tenant}});
    return c.FailWithCode(kInternal, "服务器内部错误");
  }
  const std::string name = "数据备份_t" + std::to_string(tenant) + "_" + LocalStamp() + ".json.gz";
  c.SetHeader("Cache-Control", kNoStore);
  c.SetHeader(core::kContentDisposition, core::AttachmentDisposition(name));
  if (!c.ServeFile(tmp.path(), "application/gzip")) return c.FailWithCode(kInternal, "服务器内部错误");
  log::Info("backup: export done", {{"tenant", tenant},
                                    {"products", counts->products},
                                    {"partners", counts->partners},
                                    {"documents", counts->documents}});
}

// Takes the upload from disk or memory, tells gzip by the first two bytes, spools the JSON and
// imports it. Content goes before name: a gzip file called backup.json is inflated, while a file
// that is not gzip needs a name ending in .json.
void MigrationHandler::BackupRestore(Context& c) {
  if (!importer_) return c.FailWithCode(kInternal, "导入服务不可用");
  const int64_t tenant = c.TenantID();
  auto file = c.File("file");
  if (!file) return c.FailWithCode(kBad, "未上传备份文件");
  // Strictly greater, so exactly 209715200 bytes pass. This bounds the file as uploaded; inflated
  // content has its own limit.
  if (file->size > kMaxBackupFile) return c.FailWithCode(kBad, "备份文件超过 200MB");

  std::ifstream disk;
  ViewBuf memory(file->content);
  std::istream mem_stream(&memory);
  std::istream* src = &mem_stream;
  char magic[2] = {0, 0};
  size_t magic_len = 0;
  if (!file->path.empty()) {
    disk.open(std::string(file->path), std::ios::binary);
    if (!disk) return c.FailWithCode(kInternal, "服务器内部错误");
    disk.read(magic, 2);
    magic_len = static_cast<size_t>(disk.gcount());
    // A file shorter than two bytes leaves eof and fail set, and seekg does not move a failed
    // stream. Clear first, then rewind, so that the reader sees the two bytes as well.
    disk.clear();
    disk.seekg(0);
    src = &disk;
  } else {
    // Copied from the content and not read through mem_stream, which ViewBuf could not rewind.
    magic_len = std::min<size_t>(2, file->content.size());
    std::copy_n(file->content.data(), magic_len, magic);
  }
  // Compared as unsigned char: where char is signed, the byte 0x8b reads as -117 and would never
  // match.
  const bool gzip = magic_len == 2 && static_cast<unsigned char>(magic[0]) == 0x1f &&
                    static_cast<unsigned char>(magic[1]) == 0x8b;

  core::Result<std::unique_ptr<mig::SpooledDocument>> doc = core::Error::Internal("not read");
  if (gzip) {
    mig::GzipReadBuf inflater(*src, kMaxInflated);
    std::istream in(&inflater);
    doc = mig::SpooledDocument::Read(in, mig::SpooledDocument::Shape::kDocument, temp_dir_);
    // The inflater's failures are checked before doc, because the parser sees little more than a
    // stream that ends early and would blame the JSON. In the size message, kMaxInflated >> 20
    // gives 500.
    if (inflater.failure() == mig::GzipReadBuf::Failure::kHeader) {
      return c.FailWithCode(kBad, "gzip 解压失败: " + inflater.message());
    }
    if (inflater.failure() == mig::GzipReadBuf::Failure::kRead) {
      return c.FailWithCode(kBad, "gzip 读取失败: " + inflater.message());
    }
    if (inflater.failure() == mig::GzipReadBuf::Failure::kTooLarge) {
      return c.FailWithCode(kBad, "备份文件解压后超过 " + std::to_string(kMaxInflated >> 20) + "MB");
    }
  } else {
    if (!EndsWithJson(file->filename)) return c.FailWithCode(kBad, "仅支持 .json 或 .json.gz 文件");
    doc = mig::SpooledDocument::Read(*src, mig::SpooledDocument::Shape::kDocument, temp_dir_);
  }
  if (!doc.ok()) {
    // The order matters for an error that satisfies both tests: it is reported as a bad record. An
    // error that matches neither is logged with its cause, and the client gets only a general
    // message.
    if (mig::IsBadRecord(doc.error())) return c.FailWithCode(kBad, "数据格式错误: " + doc.error().message());
    if (mig::IsBadInput(doc.error())) return c.FailWithCode(kBad, "JSON 解析失败: " + doc.error().message());
    log::Warn("backup: restore failed", {log::Err(doc.error()), {"tenant", tenant}});
    return c.FailWithCode(kInternal, "服务器内部错误");
  }
  if ((*doc)->version() != 1) {
    return c.FailWithCode(kBad, "不支持的备份版本 v" + std::to_string((*doc)->version()));
  }
  auto report = importer_->Import(tenant, **doc);
  if (!report.ok()) {
    log::Warn("backup: restore failed", {log::Err(report.error()), {"tenant", tenant}});
    return c.FailWithCode(kInternal, "还原失败: " + core::SystemWords(report.error()));
  }
  log::Info("backup: restore done", {{"tenant", tenant},
                                     {"products", report->Written("products")},
                                     {"partners", report->Written("partners")},
                                     {"documents", report->Written("doc_headers")}});
  c.OKWithMessage("还原完成", Summary("还原完成", *report));
}

}  // namespace norla::http::handler
