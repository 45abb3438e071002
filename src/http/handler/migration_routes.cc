#include "http/handler/migration_routes.h"

#include <memory>
#include <string_view>

#include "core/error.h"
#include "core/perm.h"
#include "http/body.h"
#include "http/handler/migration_handler.h"
#include "service/migration/export.h"
#include "service/migration/import.h"
#include "service/migration/session.h"

namespace norla::http::handler {

namespace {
// A whole tenant's document as JSON: far past the default body limit. Bodies past 1 MiB spill to a
// file and are read from there as a stream.
constexpr size_t kDocumentBodyLimit = size_t{512} << 20;
// The backup file may be 200 MiB; the form around it adds a little.
constexpr size_t kRestoreBodyLimit = (size_t{200} << 20) + (size_t{1} << 20);
}  // namespace

void RegisterMigrationRoutes(RouteGroup& g, const repo::Repos& repos) {
  namespace mig = service::migration;
  auto h = std::make_shared<MigrationHandler>(std::make_shared<mig::ExportService>(repos),
                                              std::make_shared<mig::ImportService>(repos),
                                              std::make_shared<mig::SessionManager>(repos), DefaultTempDir());
  auto bind = [h](void (MigrationHandler::*fn)(Context&)) -> HandlerFunc {
    return [h, fn](Context& c) { ((*h).*fn)(c); };
  };
  using H = MigrationHandler;
  const BodyLimit document{kDocumentBodyLimit, errcode::ErrBadRequest.code(), "数据格式错误: 数据超过 512MB"};
  const BodyLimit backup{kRestoreBodyLimit, errcode::ErrBadRequest.code(), "备份文件超过 200MB"};
  struct Row {
    std::string_view method, path;
    HandlerFunc handler;
    BodyLimit body;
  };
  const Row routes[] = {
      {"GET", "/migrate/export", bind(&H::Export), {}},
      {"POST", "/migrate/import", bind(&H::Import), document},
      {"POST", "/migrate/session", bind(&H::CreateSession), {}},
      {"GET", "/migrate/session/:id", bind(&H::GetSession), {}},
      {"POST", "/migrate/session/:id/phase", bind(&H::RunPhase), document},
      {"GET", "/backup/export", bind(&H::BackupExport), {}},
      {"POST", "/backup/restore", bind(&H::BackupRestore), backup},
  };
  for (const auto& r : routes) g.Handle(r.method, r.path, {}, r.handler, core::perm::SystemBackup, r.body);
}

}  // namespace norla::http::handler
