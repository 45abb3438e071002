#pragma once

#include <memory>
#include <string>

#include "http/context.h"

namespace norla::service::migration {
class ExportService;
class ImportService;
class SessionManager;
}  // namespace norla::service::migration

namespace norla::http::handler {

// The migration document as JSON, its whole-tenant import, the phased import through sessions, and
// the gzip backup with its restore. Every endpoint works on the caller's tenant.
class MigrationHandler {
 public:
  MigrationHandler(std::shared_ptr<service::migration::ExportService> exporter,
                   std::shared_ptr<service::migration::ImportService> importer,
                   std::shared_ptr<service::migration::SessionManager> sessions, std::string temp_dir);

  void Export(Context& c);
  void Import(Context& c);
  void CreateSession(Context& c);
  void GetSession(Context& c);
  void RunPhase(Context& c);
  void BackupExport(Context& c);
  void BackupRestore(Context& c);

 private:
  std::shared_ptr<service::migration::ExportService> exporter_;
  std::shared_ptr<service::migration::ImportService> importer_;
  std::shared_ptr<service::migration::SessionManager> sessions_;
  std::string temp_dir_;
};

}  // namespace norla::http::handler
